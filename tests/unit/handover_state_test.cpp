// STATE as one server writes it and the next one reads it: every record comes
// back as it was, a screen is rebuilt cell for cell with its history, and a
// state this ruk does not read is refused with the reason.
#include "server/handover_state.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loop/connections.h"
#include "protocol/messages.h"
#include "remote/link.h"
#include "server/server.h"
#include "sys/sys.h"
#include "test_support.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// A minimal server to write state from or restore into. It has its own temporary directory, a
// fresh EventChannel, a listening Unix socket, and a lock descriptor opened on /dev/null for
// write_state to take.
struct Fixture {
    test::TempDir dir;
    Server server;
    Fd listener, lock;
    Fixture() {
        server.core.events = std::make_shared<EventChannel>();
        listener = std::move(*sys::listen_unix(dir / "s.sock"));
        lock = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        server.core.listener = listener.get();
    }
    // Closing the channel wakes any receiver with nothing and makes later sends fail.
    ~Fixture() { server.core.events->close(); }
};

// The Window lives behind a unique_ptr, so the returned reference stays valid when later windows
// are pushed; the test relies on this for the shell.
Window& add_window(Server& server, WindowId id, uint32_t number, int rows, int cols) {
    auto window = std::make_unique<Window>();
    window->id = id;
    window->number = number;
    window->screen = Screen(rows, cols);
    server.local.windows.push_back(std::move(window));
    return *server.local.windows.back();
}

// Sizes are asserted first so the row loop never reads past a smaller screen. A failed ASSERT
// returns from this helper only, not from the calling test.
void expect_same_screen(const Screen& got, const Screen& want) {
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    EXPECT_EQ(got.cursor(), want.cursor());
    EXPECT_EQ(got.alternate_screen(), want.alternate_screen());
    EXPECT_EQ(got.title(), want.title());
    EXPECT_EQ(got.bracketed_paste(), want.bracketed_paste());
    EXPECT_EQ(got.history_lines(), want.history_lines());
    EXPECT_EQ(got.scrollback_offset(), want.scrollback_offset());
    for (int r = 0; r < want.rows(); ++r) EXPECT_EQ(got.row_cells(r), want.row_cells(r)) << "row " << r;
}

// Fills every part of a server that write_state carries, writes and reads the text, restores it
// into a second server and compares the two field by field.
TEST(HandoverState, EveryRecordAndScreenComesBack) {
    Fixture from;
    Server& s = from.server;
    s.core.instance = "0123456789abcdef";
    s.core.tick = 42;
    s.local.next_window_id = 9;
    s.frontend.view = View{1, 3};
    s.frontend.view_history = {View{0, 4}, View{0, 7}};
    s.frontend.prompt = PromptState{PromptState::Kind::Rename, "new-name", View{0, 4}, std::nullopt};
    s.core.status_message = StatusMessage{"saved", 48};
    s.alerts.last_state[{1, 3}] = AgentState::Working;
    s.alerts.last_alert[{0, 4, AlertBook::Kind::Done}] = 40;

    Machine machine;
    machine.id = 1;
    machine.host = "me@far";
    machine.colour = 33;
    machine.windows = {protocol::WindowInfo{
        3, 0, "agent", "claude", protocol::AgentInfo{"claude", "working", protocol::Location{"/p", "main"}, 1, false}}};
    machine.done = {3};
    machine.keys_in_doubt = 41;
    machine.late = {LateRequest{.id = 5, .what = "the new pi agent"}};
    s.remote.machines.push_back(std::move(machine));
    // A message to a far agent waits for its answer, to be sent again over
    // the next link if this one is lost; a viewing server's request was
    // answered once and must be answered, not done, if it comes again.
    Fd requester(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The requester is an open descriptor, so it can only come back through the descriptors handed
    // over with the text.
    s.remote.pending_remote_requests.push_back(
        PendingRemoteRequest{.id = 6,
                             .machine = 1,
                             .deadline = 100,
                             .requester = std::move(requester),
                             .resend = protocol::peer_request::Send{"agent", "hi", std::nullopt, 6},
                             .what = "the message to agent"});
    s.remote.answered["fedcba9876543210"].emplace_back(4, protocol::peer_event::Done{4, "renamed"});
    s.remote.keys_typed["fedcba9876543210"] = 40;

    // A shell with history and colour, scrolled back; an agent on the
    // alternate screen with a message waiting.
    Window& shell = add_window(s, 4, 0, 10, 30);
    // Sixty lines on a ten-row screen push most of them into history, so history_lines and the
    // scrolled-back offset of 5 have real values to compare.
    for (int i = 1; i <= 60; ++i) shell.screen.feed("line " + std::to_string(i) + " \x1b[31mred\x1b[0m\r\n");
    // Ends without a newline, so a cursor left mid-line must come back too.
    shell.screen.feed("\x1b[1;4mbold\x1b[?2004h");
    shell.screen.set_scrollback_offset(5);
    Window& agent = add_window(s, 7, 1, 8, 20);
    agent.name = "proj-claude";
    agent.name_is_default = true;
    agent.agent = Agent{Runtime::Claude, 77, 12345, AgentState::NeedsInput,
                        false,           1,  "/p",  protocol::Location{"/p", "main"}};
    // queued_at is five seconds back, so the age that must survive is not zero.
    agent.queue = {QueuedMessage{"hello\nthere", "agent '0'", std::chrono::steady_clock::now() - 5s}};
    agent.next_delivery_tick = 44;
    agent.screen.feed(
        "\x1b]2;working on it\x07"
        "before\r\n\x1b[?1049h\x1b[5;3Hasking?\x1b[2;2H");

    std::vector<int> fds;
    // Descriptors to pass on are appended to fds. The text records how many, which is checked
    // against fds below.
    const std::string text = write_state(s, from.lock.get(), "/run/ruk/upgrade.sock", fds);
    auto parsed = read_state(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->handover_socket, "/run/ruk/upgrade.sock");
    ASSERT_EQ(parsed->descriptors, fds.size());
    std::vector<Fd> received;
    // Duplicates give the restoring side descriptors of its own, as received_copies does for the
    // next test.
    for (int fd : fds) received.push_back(std::move(*sys::duplicate(fd)));

    Fixture to;
    // restore_state returns the lock on success; a failure carries a message, printed here.
    auto lock = restore_state(to.server, *parsed, received);
    ASSERT_TRUE(lock) << lock.error().message;
    const Server& t = to.server;
    EXPECT_EQ(t.core.instance, s.core.instance);
    EXPECT_EQ(t.core.tick, 42u);
    EXPECT_EQ(t.local.next_window_id, 9u);
    EXPECT_EQ(t.frontend.view, s.frontend.view);
    EXPECT_EQ(t.frontend.view_history, s.frontend.view_history);
    ASSERT_TRUE(t.frontend.prompt);
    EXPECT_EQ(t.frontend.prompt->kind, PromptState::Kind::Rename);
    EXPECT_EQ(t.frontend.prompt->input, "new-name");
    EXPECT_EQ(t.frontend.prompt->target, (View{0, 4}));
    ASSERT_TRUE(t.core.status_message);
    EXPECT_EQ(t.core.status_message->text, "saved");
    EXPECT_EQ(t.alerts.last_state, s.alerts.last_state);
    EXPECT_EQ(t.alerts.last_alert, s.alerts.last_alert);
    ASSERT_EQ(t.remote.machines.size(), 1u);
    EXPECT_EQ(t.remote.machines[0].host, "me@far");
    EXPECT_EQ(t.remote.machines[0].windows, s.remote.machines[0].windows);
    EXPECT_EQ(t.remote.machines[0].done, s.remote.machines[0].done);
    ASSERT_EQ(t.remote.pending_remote_requests.size(), 1u);
    EXPECT_EQ(t.remote.pending_remote_requests[0].id, 6u);
    EXPECT_EQ(t.remote.pending_remote_requests[0].deadline, 100u);
    // The requester was a descriptor, so it must come back open through the received ones.
    EXPECT_TRUE(t.remote.pending_remote_requests[0].requester) << "the command that asked still gets the answer";
    EXPECT_EQ(t.remote.pending_remote_requests[0].resend, s.remote.pending_remote_requests[0].resend);
    EXPECT_EQ(t.remote.answered, s.remote.answered);
    // Keys and requests whose fate is still to be told keep their ids.
    EXPECT_EQ(t.remote.keys_typed, s.remote.keys_typed);
    EXPECT_EQ(t.remote.machines[0].keys_in_doubt, 41u);
    ASSERT_EQ(t.remote.machines[0].late.size(), 1u);
    EXPECT_EQ(t.remote.machines[0].late[0].what, "the new pi agent");

    ASSERT_EQ(t.local.windows.size(), 2u);
    // windows[1] is the agent, which was added second, so the restore keeps the windows' order.
    const Window& got = *t.local.windows[1];
    EXPECT_EQ(got.id, 7u);
    EXPECT_EQ(got.number, 1u);
    EXPECT_EQ(got.name, "proj-claude");
    EXPECT_TRUE(got.name_is_default);
    ASSERT_TRUE(got.agent);
    EXPECT_EQ(got.agent->state, AgentState::NeedsInput);
    EXPECT_EQ(got.agent->location, agent.agent->location);
    ASSERT_EQ(got.queue.size(), 1u);
    EXPECT_EQ(got.queue[0].text, "hello\nthere");
    EXPECT_EQ(got.queue[0].sender, "agent '0'");
    // Compared exactly: the time is carried over, not reset at the restore.
    EXPECT_EQ(got.queue[0].queued_at, agent.queue[0].queued_at) << "the message's age is kept";
    EXPECT_EQ(got.next_delivery_tick, 44u);
    {
        SCOPED_TRACE("shell");
        expect_same_screen(t.local.windows[0]->screen, shell.screen);
    }
    {
        SCOPED_TRACE("agent");
        expect_same_screen(got.screen, agent.screen);
    }
}

// Output cut anywhere by the switch: a screen rebuilt from what the old one
// saved and fed the rest shows exactly what one fed everything shows, even
// when the cut falls inside an escape sequence, a string or a character.
TEST(HandoverState, AScreenRebuiltMidStreamGoesOnAsIfNothingHappened) {
    // Builds one stream and, for every cut point, saves a screen fed the first part, restores it
    // and feeds it the rest. The result must match a screen fed the whole stream.
    std::string stream = "\x1b]2;first title\x07";
    for (int i = 0; i < 8; ++i)
        stream += "line " + std::to_string(i) + " \x1b[1;38;2;10;20;30mrgb\x1b[0m \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 " +
                  "\x1b]8;id=x;http://a.example/\x1b\\link\x1b]8;;\x1b\\\r\n";
    stream += "\x1b(0lqk\x1b(B \x1b[4:3;48;5;33munder\x1b]2;second\x1b\\\x1b[2;5H\x1b[?2004h\xc3\xa9";
    const auto fed = [&](size_t from, size_t to, Screen& screen) {
        screen.feed(std::string_view(stream).substr(from, to - from));
    };
    Screen whole(5, 30);
    fed(0, stream.size(), whole);
    // cut runs up to stream.size() inclusive, so both an empty first part and an empty rest are
    // tried.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Screen before(5, 30);
        fed(0, cut, before);
        auto after = Screen::restore(before.saved());
        ASSERT_TRUE(after) << after.error().message;
        fed(cut, stream.size(), *after);
        expect_same_screen(*after, whole);
        EXPECT_EQ(after->state_formatted(), whole.state_formatted()) << "the pen, modes and character sets";
        EXPECT_EQ(after->history_formatted(100), whole.history_formatted(100));
        // Stops at the first cut that fails, so one fault is not reported once per byte of the
        // stream.
        if (HasFailure()) break;
    }
    const std::string saved = whole.saved();
    // A truncated save, from empty to one byte short, must be refused, not rebuilt into a partial
    // screen.
    for (const size_t length : {size_t(0), size_t(1), saved.size() / 2, saved.size() - 1}) {
        auto cut = Screen::restore(saved.substr(0, length));
        ASSERT_FALSE(cut) << length;
    }
}

// Another process's fds, as the hand-over socket would deliver them.
std::vector<Fd> received_copies(const std::vector<int>& fds) {
    // Each duplicate is a new descriptor owned by the returned Fd, so it stays open whatever
    // happens to the sender's copy.
    std::vector<Fd> out;
    for (int fd : fds) out.push_back(std::move(*sys::duplicate(fd)));
    return out;
}

// Lets the loop's readers run until `done`.
bool read_until(EventChannel& events, std::vector<ServerEvent>& got, const std::function<bool()>& done) {
    // Each pass waits at most 20 ms for one event and then asks done, so done is checked often
    // while the readers keep running. The result is what test::wait_for returns.
    return test::wait_for([&] {
        if (auto event = events.recv_until(std::chrono::steady_clock::now() + 20ms)) got.push_back(std::move(*event));
        return done();
    });
}

// A frame the old server had read half of when it handed over goes on in
// the new server, on the attached client's connection and on a machine's
// link alike; the link is the same process, not a new one.
TEST(HandoverState, AFrameCutInTwoBySwitchIsCompletedByTheNewServer) {
    Fixture from;
    Server& s = from.server;
    s.core.connections = std::make_shared<ConnectionTable>();

    // The client: half of an Input frame has arrived.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd client_end(pair[1]);
    const ConnId conn = 5;
    // The channel now reads pair[0] as connection 5, so bytes written at client_end collect in the
    // connection table's unread buffer until a whole frame is there.
    ASSERT_TRUE(watch_connection(*s.core.events, s.core.connections, conn, std::nullopt, Fd(pair[0]), {}));
    s.frontend.client.emplace();
    s.frontend.client->conn = conn;
    // The outbound queue writes through its own duplicate of pair[0], not through the descriptor
    // the channel watches.
    s.frontend.client->queue = std::make_unique<protocol::OutboundQueue>(std::move(*sys::duplicate(pair[0])),
                                                                         protocol::OutboundQueue::Waiter());
    const auto typed = protocol::encode_client_message(protocol::client::Input{{'k', 'e', 'y', 's'}});
    // All but the last two bytes, so no whole Input frame has arrived.
    const size_t half = typed.size() - 2;
    ASSERT_TRUE(sys::write_all(client_end.get(), std::span(typed).first(half)));

    // A machine's link: its "ssh" passes on what the test writes into a pipe.
    const std::string fifo = from.dir / "far";
    // cat reads this FIFO and writes to the link, so what the test writes at far reaches the link
    // as if it came from the far machine.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Machine machine;
    machine.id = 1;
    machine.host = "far";
    machine.link_id = 3;
    machine.connected = true;
    auto link = RemoteLink::start("cat", {fifo}, machine.link_id, machine.id, s.core.events);
    ASSERT_TRUE(link) << link.error().message;
    machine.link = std::move(*link);
    const pid_t ssh = machine.link->pid();
    s.remote.machines.push_back(std::move(machine));
    // Opening a FIFO for writing blocks until a reader opens it, so this returns only once cat has
    // the FIFO open.
    Fd far(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(far);
    const auto answer = protocol::encode_server_message(protocol::server::Peer{protocol::peer_event::Heartbeat{}});
    // Only three bytes of the heartbeat frame.
    ASSERT_TRUE(sys::write_all(far.get(), std::span(answer).first(3)));

    std::vector<ServerEvent> got;
    // Waits until the old server's readers have taken the partial bytes off both descriptors, so
    // the cut lies inside frames held in memory when the state is written.
    ASSERT_TRUE(read_until(*s.core.events, got, [&] {
        const auto handed = s.remote.machines[0].link->handover();
        return s.core.connections->unread(conn).size() == half && handed && handed->unread.size() == 3;
    }));
    EXPECT_TRUE(got.empty()) << "nothing whole has come yet";

    std::vector<int> fds;
    auto parsed = read_state(write_state(s, from.lock.get(), "/run/ruk/upgrade.sock", fds));
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::vector<Fd> received = received_copies(fds);
    Fixture to;
    to.server.core.connections = std::make_shared<ConnectionTable>();
    auto lock = restore_state(to.server, *parsed, received);
    ASSERT_TRUE(lock) << lock.error().message;
    // The old server lets go of the link without ending ssh.
    s.remote.machines[0].link->release();
    s.remote.machines[0].link.reset();
    s.frontend.client.reset();

    Machine& moved = to.server.remote.machines[0];
    ASSERT_TRUE(moved.link);
    EXPECT_EQ(moved.link->pid(), ssh);
    EXPECT_TRUE(moved.connected);
    // The rest of each frame is written only after the restore, so the new server must join it to
    // the unread bytes it was handed.
    ASSERT_TRUE(sys::write_all(client_end.get(), std::span(typed).subspan(half)));
    ASSERT_TRUE(sys::write_all(far.get(), std::span(answer).subspan(3)));
    std::optional<std::vector<uint8_t>> input;
    bool heartbeat = false;
    // Scans every event so far on each pass. The heartbeat must come on link 3 for machine 1, the
    // ids the old server gave.
    ASSERT_TRUE(read_until(*to.server.core.events, got, [&] {
        for (auto& event : got) {
            if (auto* e = std::get_if<event::Input>(&event); e && e->conn == conn) input = e->bytes;
            if (auto* e = std::get_if<event::RemoteMessage>(&event); e && e->link == 3 && e->machine == 1)
                heartbeat = std::holds_alternative<protocol::server::Peer>(e->message);
        }
        return input && heartbeat;
    }));
    EXPECT_EQ(*input, (std::vector<uint8_t>{'k', 'e', 'y', 's'}));
    to.server.remote.machines.clear();  // ends "ssh"
}

// The cases are a version this ruk does not read, a version it reads with a body that fails to
// parse, a header with no body, and text with no header at all.
TEST(HandoverState, RefusesWhatItDoesNotRead) {
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"ruk-state 99\n/run/ruk/upgrade.sock\n\xa0", "unknown state version 99 (this ruk reads version 1)"},
        {"ruk-state 1\n/run/ruk/upgrade.sock\n\xff\x01", "the state does not read"},
        {"ruk-state 1\n/run/ruk/upgrade.sock", "not a ruk state"},
        {"#!/bin/sh\n", "not a ruk state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read_state(c.text);
        ASSERT_FALSE(got);
        // starts_with is used because a message may go on with detail after the reason.
        EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
    // Whatever the version, the header says where the old server waits.
    auto header = read_state_header(cases[0].text);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 99u);
    EXPECT_EQ(header->handover_socket, "/run/ruk/upgrade.sock");
}

}  // namespace
}  // namespace ruk
