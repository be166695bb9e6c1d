// The viewing side of a remote machine, driven through the loop's handlers.
// A fake ssh (named by RUK_SSH) saves its arguments and everything the
// server writes to it, so the tests read the frames another machine would
// get; what that machine says back is handed to the handlers directly.
#include "remote/remote_links.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "core/layout.h"
#include "frontend/remote_view.h"
#include "frontend/view.h"
#include "hosts/hosts_file.h"
#include "loop/status.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "remote/link.h"
#include "remote/references.h"
#include "remote/remote.h"
#include "server/handlers.h"
#include "server/server.h"
#include "server/tick.h"
#include "server_fixture.h"
#include "test_support.h"
#include "windows/registry.h"

namespace ruk {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

// The client messages in a byte string, as far as they are whole.
std::vector<ClientMessage> frames_in(const std::string& bytes) {
    std::vector<ClientMessage> out;
    size_t at = 0;
    // The scan stops once fewer bytes than a frame head remain, so a frame the fake ssh is still
    // writing is left for a later read and does not count as an error.
    while (bytes.size() - at >= FRAME_HEAD) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        // The head is one type byte, then a big-endian 32-bit body length: head bytes 07 00 00 01
        // 02 give type 7 and a body of 258 bytes.
        const uint32_t length = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
        // A body not yet fully in the file ends the scan, so callers that poll simply see fewer
        // messages until the rest is written.
        if (bytes.size() - at - FRAME_HEAD < length) break;
        auto message = decode_client_message(
            Frame{p[0], std::vector<uint8_t>(p + FRAME_HEAD, p + FRAME_HEAD + length)});
        // A frame that does not decode fails the test and stops the scan, since later offsets
        // depend on reading this one right.
        if (!message) {
            ADD_FAILURE() << message.error().message;
            break;
        }
        out.push_back(std::move(*message));
        at += FRAME_HEAD + length;
    }
    return out;
}

// Only client::Peer messages are kept; other kinds such as PeerKeys are skipped, so tests can
// compare the requests alone.
std::vector<PeerRequest> requests_in(const std::vector<ClientMessage>& messages) {
    std::vector<PeerRequest> out;
    for (const auto& m : messages)
        if (auto* peer = std::get_if<client::Peer>(&m)) out.push_back(peer->request);
    return out;
}

// One end of a command connection that waits for a reply.
struct Requester {
    // `ours` is handed to the server as the place to send its reply; the test reads from `theirs`.
    Fd ours, theirs;
    Requester() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The ten second receive timeout bounds reply(), so a reply that never comes fails the
        // check instead of hanging the test.
        timeval timeout{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ours = Fd(fds[0]);
        theirs = Fd(fds[1]);
    }
    std::optional<server::Reply> reply() {
        FrameReader reader(theirs.get());
        auto m = read_server_message(reader);
        // A failed read, an empty result or any message other than a Reply all give nullopt, which
        // never equals an expected Reply.
        if (!m || !*m || !std::holds_alternative<server::Reply>(**m)) return std::nullopt;
        return std::get<server::Reply>(**m);
    }
};

class RemoteTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // XDG_CONFIG_HOME points into the temporary directory, so configuration paths built from it
    // land there.
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir / "cfg"};
    // RUK_SSH names the fake script, which is what ssh_program() returns while it is set.
    test::ScopedEnv ssh{"RUK_SSH", dir / "ssh"};
    Server server;
    EventSender events = std::make_shared<EventChannel>();
    int links = 0;

    // The instance and host name set here are what every hello sent to a far machine carries.
    RemoteTest() {
        server.core.instance = "aaaaaaaaaaaaaaaa";
        server.core.host_name = "laptop";
        server.core.events = events;
        // A far side that keeps the link open and saves what it is sent.
        fake_ssh("exec cat > \"$DIR/input\"");
    }
    // Machines and windows are dropped while the event channel is still open, and the channel is
    // closed last.
    ~RemoteTest() override {
        server.remote.machines.clear();
        server.local.windows.clear();
        events->close();
    }

    // The script first writes each of its arguments on its own line to `args`, then runs `body`;
    // each new run overwrites `args`, and a body that redirects into `input` starts that file
    // afresh.
    void fake_ssh(const std::string& body) {
        test::write_file(dir / "ssh",
                         "#!/bin/sh\nDIR='" + dir.path() + "'\nprintf '%s\\n' \"$@\" > \"$DIR/args\"\n" + body + "\n");
        ::chmod((dir / "ssh").c_str(), 0755);
    }
    // The whole input file is read again on each call, so the result is every whole request
    // written so far, the hello first.
    std::vector<PeerRequest> sent_requests() { return requests_in(frames_in(test::read_file(dir / "input"))); }
    // Waits up to ten seconds for at least `count` requests; more than `count` also passes.
    bool sent(size_t count) {
        return test::wait_for([&] { return sent_requests().size() >= count; }, 10s);
    }

    // find_machine's result is dereferenced unchecked, so `id` must name a machine that exists.
    Machine& machine(MachineId id) { return *find_machine(server.remote, id); }
    // The message is tagged with the machine's current link_id, so the handlers take it as coming
    // over the live link rather than an older one.
    void from_machine(MachineId id, ServerMessage message) {
        (void)handle_event(server, event::RemoteMessage{machine(id).link_id, id, std::move(message)});
    }
    // The default instance differs from the server's own; passing the server's instance makes the
    // far side look like this very server.
    void welcome(MachineId id, uint32_t version = PROTOCOL_VERSION, std::string instance = "bbbbbbbbbbbbbbbb") {
        from_machine(id, server::Peer{peer_event::Welcome{.version = version,
                                                          .instance = std::move(instance),
                                                          .features = {"new-agent", "move-window"},
                                                          .build = 9,
                                                          .release = "0.1.4"}});
    }
    // Each call hands over the machine's whole window list, replacing the last one.
    void windows(MachineId id, std::vector<WindowInfo> list) {
        from_machine(id, server::Peer{peer_event::Windows{std::move(list)}});
    }
    void link_closed(MachineId id) { (void)handle_event(server, event::RemoteClosed{machine(id).link_id, id}); }
    // Handles events as the loop would until the condition holds.
    bool run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (auto e = events->recv_until(std::chrono::steady_clock::now() + 20ms))
                (void)handle_event(server, std::move(*e));
        }
        return true;
    }
};

// An agent window whose process and kind are both claude, with no location, nothing queued and not
// overdue.
WindowInfo agent_window(uint32_t id, uint32_t index, std::string state,
                        std::optional<std::string> name = std::nullopt) {
    return {.id = id,
            .index = index,
            .name = std::move(name),
            .process = "claude",
            .agent = AgentInfo{
                .kind = "claude", .state = std::move(state), .location = std::nullopt, .queued = 0, .overdue = false}};
}

// Turns text into the byte vector used for keys and output.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A new-agent request for the pi agent with the given arguments and the last two fields empty.
NewAgent pi_agent(std::vector<std::string> args = {}) { return {"pi", std::move(args), std::nullopt, std::nullopt}; }

// A plain shell window with no name and no agent.
WindowInfo shell_window(uint32_t id, uint32_t index) {
    return {.id = id, .index = index, .name = std::nullopt, .process = "bash", .agent = std::nullopt};
}

TEST_F(RemoteTest, SshGetsExactlyItsArgumentsAndOnlyAHello) {
    {
        // With RUK_SSH unset the program falls back to plain ssh.
        test::ScopedEnv unset("RUK_SSH", std::nullopt);
        EXPECT_EQ(ssh_program(), "ssh");
    }
    EXPECT_EQ(ssh_program(), dir / "ssh");
    // The remote command keeps its space inside one argument, and the far side is asked to run it
    // with `bridge` added.
    const MachineId id = add_machine(server, "me@box", "/opt/ruk dev/ruk --quiet");
    EXPECT_EQ(machine(id).status, "connecting…");
    ASSERT_TRUE(sent(1));
    // Options come first and `--` stands before the destination, so the host cannot be read as an
    // option; the command is the last argument.
    EXPECT_EQ(test::read_file(dir / "args"),
              "-T\n-o\nBatchMode=yes\n-o\nServerAliveInterval=15\n-o\nServerAliveCountMax=3\n--\nme@box\n"
              "/opt/ruk dev/ruk --quiet bridge\n");
    const peer_request::Hello hello{.version = 2,
                                    .instance = server.core.instance,
                                    .host = server.core.host_name,
                                    .features = {"heartbeat", "request-ids", "send", "bell"}};
    // Only the hello has gone out, with version 2 and the feature list this side offers.
    EXPECT_EQ(sent_requests(), (std::vector<PeerRequest>{hello}));
    // Nothing else goes out before the welcome, not even what the user asks for.
    EXPECT_FALSE(request_new_window(server, id, pane_size(server.frontend.size)));
    EXPECT_EQ(machine(id).colour, 75);
    EXPECT_EQ(machine(add_machine(server, "other", "ruk")).colour, 176);
}

TEST_F(RemoteTest, AProgramThatCannotRunIsRetriedWithBackOff) {
    test::ScopedEnv missing("RUK_SSH", dir / "no-such-ssh");
    const MachineId id = add_machine(server, "box", "ruk");
    // When the program cannot start, the status holds its path and the system's error text.
    EXPECT_EQ(machine(id).status, "can't run " + dir / "no-such-ssh" + ": No such file or directory");
    std::vector<uint64_t> waits;
    // Each round records how far off the retry is, checks that one tick early changes nothing,
    // then fires on the due tick and schedules the next.
    for (int attempt = 0; attempt < 8; ++attempt) {
        waits.push_back(machine(id).next_retry - server.core.tick);
        const uint64_t due = machine(id).next_retry;
        server.core.tick = due - 1;
        reconnect_machines(server);
        EXPECT_EQ(machine(id).next_retry, due) << "not before its time";
        server.core.tick = due;
        reconnect_machines(server);
    }
    // In ticks of half a second: 1, 2, 4, 8, 16, 32 seconds, then once a minute.
    EXPECT_EQ(waits, (std::vector<uint64_t>{2, 4, 8, 16, 32, 64, 120, 120}));
    // The program never starts, so no link exists after any of the attempts.
    EXPECT_FALSE(machine(id).link);
}

TEST_F(RemoteTest, TheReasonShownForALostLink) {
    const MachineId id = add_machine(server, "box", "ruk");
    // A link that ends before any welcome is blamed on ruk being missing at the far end.
    link_closed(id);
    EXPECT_EQ(machine(id).status, "no answer from ruk on box; is `ruk` installed there?");
    EXPECT_FALSE(machine(id).link);

    // Reconnecting only happens once the tick reaches next_retry.
    server.core.tick = machine(id).next_retry;
    reconnect_machines(server);
    ASSERT_TRUE(machine(id).link);
    welcome(id);
    EXPECT_TRUE(machine(id).connected);
    EXPECT_EQ(machine(id).status, std::nullopt);
    EXPECT_EQ(machine(id).release, "0.1.4");
    // The current link's id is kept so a close from this older link can be replayed after the next
    // one is up.
    const uint64_t stale = machine(id).link_id;
    link_closed(id);
    EXPECT_EQ(machine(id).status, "connection closed");
    // The back-off restarts at its first step, 2 ticks, since the welcome came in.
    EXPECT_EQ(machine(id).next_retry, server.core.tick + 2) << "a welcome resets the back-off";

    server.core.tick = machine(id).next_retry;
    reconnect_machines(server);
    welcome(id);
    (void)handle_event(server, event::RemoteClosed{stale, id});
    EXPECT_TRUE(machine(id).connected) << "the end of an older link changes nothing";
    // A Detach reason becomes the status once the link closes, with its escape byte shown as '?'.
    from_machine(id, server::Detach{"server killed\x1b[2J"});
    link_closed(id);
    EXPECT_EQ(machine(id).status, "server killed?[2J");

    // A reason given by the handler beats the far side's own.
    server.core.tick = machine(id).next_retry;
    reconnect_machines(server);
    from_machine(id, server::Detach{"exited"});
    // A welcome with protocol 3 is refused with a message naming both versions, overriding the
    // earlier Detach reason; the link is dropped but retries stay scheduled.
    welcome(id, 3);
    EXPECT_EQ(machine(id).status, "ruk there speaks protocol 3, this ruk speaks 2; install the same version on both");
    EXPECT_FALSE(machine(id).link);
    EXPECT_NE(machine(id).next_retry, RETRY_NEVER);
}

TEST_F(RemoteTest, SshsLastErrorLineIsTheReason) {
    // ssh writes a debug line and then an error line padded with spaces and ending in a carriage
    // return and an empty line, and exits with 255.
    fake_ssh(
        "echo 'debug1: trying' >&2; printf '  ssh: Could not resolve hostname nowhere: Name or service not known \\r\\n\\n' >&2; exit 255");
    const MachineId id = add_machine(server, "nowhere", "ruk");
    // The link's end comes through the event channel, so events are handled until the link is
    // gone.
    ASSERT_TRUE(run_until([&] { return !machine(id).link; }));
    // The last line with text is taken, with the spaces around it and the carriage return removed.
    EXPECT_EQ(machine(id).status, "ssh: Could not resolve hostname nowhere: Name or service not known");
}

TEST_F(RemoteTest, ReachingThisVeryServerParksTheMachine) {
    const MachineId id = add_machine(server, "localhost", "ruk");
    // A welcome carrying this server's own instance means ssh reached the machine ruk runs on.
    welcome(id, PROTOCOL_VERSION, server.core.instance);
    EXPECT_EQ(machine(id).status, "this is the machine ruk is running on");
    EXPECT_FALSE(machine(id).connected);
    server.core.tick = 1000000;
    // Even a million ticks on, reconnect_machines does not try this machine again.
    reconnect_machines(server);
    EXPECT_FALSE(machine(id).link) << "never tried again";
}

TEST_F(RemoteTest, MergingAListKeepsDoneMarksAndCleansTexts) {
    // A local window in view gives the view somewhere to fall back to.
    test::add_window(server, 0);
    switch_view(server, 0, 0);
    const MachineId id = add_machine(server, "box", "ruk");
    welcome(id);
    WindowInfo odd = shell_window(2, 1);
    // A name with a space is dropped, as the check below shows.
    odd.name = "a b";
    odd.process = "vim\x1b[2J";
    WindowInfo branch = agent_window(3, 3, "working");
    // Both the escape byte and the bell byte of the branch are shown as '?'.
    branch.agent->location = Location{"/src/x", "fix\x1b]0;pwned\x07"};
    windows(id, {agent_window(1, 5, "working"), odd, branch});

    const Machine& m = machine(id);
    ASSERT_EQ(m.windows.size(), 3u);
    // The list comes in as indexes 5, 1 and 3 and is sorted by index to 1, 3, 5, which puts the
    // ids in the order 2, 3, 1.
    EXPECT_EQ((std::vector<uint32_t>{m.windows[0].id, m.windows[1].id, m.windows[2].id}),
              (std::vector<uint32_t>{2, 3, 1}))
        << "kept in number order";
    EXPECT_EQ(m.windows[0].name, std::nullopt) << "a name no window could have";
    EXPECT_EQ(m.windows[0].process, "vim?[2J");
    EXPECT_EQ(m.windows[1].agent->location->branch, "fix?]0;pwned?");

    // Window 3 is viewed when both agents finish: only window 1 is marked.
    switch_view(server, id, 3);
    // Window 1 goes from working to idle out of view and is marked; window 3 does the same while
    // viewed and is not.
    windows(id, {agent_window(1, 5, "idle"), shell_window(2, 1), agent_window(3, 3, "idle")});
    EXPECT_EQ(m.done, (std::set<WindowId>{1}));
    switch_view(server, 0, 0);
    windows(id, {agent_window(1, 5, "idle"), shell_window(2, 1), agent_window(3, 3, "idle")});
    EXPECT_EQ(m.done, (std::set<WindowId>{1})) << "the mark stays while it stays idle";
    // Needing input clears the done mark.
    windows(id, {agent_window(1, 5, "needs_input"), shell_window(2, 1), agent_window(3, 3, "idle")});
    EXPECT_TRUE(m.done.empty());
    // Working again and then idle marks the window once more.
    windows(id, {agent_window(1, 5, "working"), shell_window(2, 1), agent_window(3, 3, "idle")});
    windows(id, {agent_window(1, 5, "idle"), shell_window(2, 1), agent_window(3, 3, "idle")});
    EXPECT_EQ(m.done, (std::set<WindowId>{1}));
    switch_view(server, id, 1);
    EXPECT_TRUE(m.done.empty()) << "viewing it clears the mark";

    // The viewed window leaves: the view goes to the machine's first window,
    // then, with none left there, to the first local one.
    windows(id, {shell_window(2, 1), agent_window(3, 3, "idle")});
    EXPECT_EQ(server.frontend.view, (View{id, 2}));
    windows(id, {});
    // The machine has no windows left, so the view goes to local window 0.
    EXPECT_EQ(server.frontend.view, (View{0, 0}));
}

// A far window's bell marks it unless it is viewed (its output brought the
// bell) or not listed; the mark goes when it is viewed or leaves the list.
TEST_F(RemoteTest, BellsMarkFarWindowsOutOfView) {
    test::add_window(server, 0);
    switch_view(server, 0, 0);
    const MachineId id = add_machine(server, "box", "ruk");
    welcome(id);
    windows(id, {shell_window(1, 0), shell_window(2, 1)});
    switch_view(server, id, 1);
    auto bell = [&](uint32_t window) { from_machine(id, server::Peer{peer_event::Bell{window}}); };
    // Window 1 is viewed, so its bell is not marked, and window 9 is not listed, so its bell is
    // ignored; only window 2 is marked.
    bell(1);
    bell(2);
    bell(9);
    const Machine& m = machine(id);
    EXPECT_EQ(m.bells, (std::set<WindowId>{2}));
    switch_view(server, id, 2);
    EXPECT_TRUE(m.bells.empty());
    bell(1);
    EXPECT_EQ(m.bells, (std::set<WindowId>{1}));
    // The list without window 1 takes its mark away.
    windows(id, {shell_window(2, 1)});
    EXPECT_TRUE(m.bells.empty());
}

TEST_F(RemoteTest, WaitingRequestsGetOneAnswerEach) {
    const MachineId id = add_machine(server, "me@box", "ruk");
    Requester early;
    // Before a welcome the request is answered at once, with a refusal.
    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(early.ours));
    EXPECT_EQ(early.reply(), (server::Reply{false, "me@box is not connected"})) << "not welcomed yet";

    welcome(id);
    Requester started, slow, lost;
    request_remote_agent(server, id, pi_agent({"-c"}), 20, 60, std::move(started.ours));
    ASSERT_TRUE(sent(2));
    const auto asked = sent_requests().back();
    // The first request over the link gets id 1 and carries the size and agent asked for.
    EXPECT_EQ(asked, (PeerRequest{peer_request::NewWindow{
                         .near = std::nullopt, .rows = 20, .cols = 60, .agent = pi_agent({"-c"}), .request = 1}}));
    from_machine(id, server::Peer{peer_event::Created{.window = 7, .request = 1, .name = "proj-pi"}});
    // The Created event carrying request 1 answers this requester with the new window's name.
    EXPECT_EQ(started.reply(), (server::Reply{true, "started proj-pi on box"}));

    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(slow.ours));
    // One tick before REMOTE_REQUEST_TICKS the request is still pending; on the tick itself it
    // fails.
    server.core.tick += REMOTE_REQUEST_TICKS - 1;
    expire_remote_requests(server);
    EXPECT_EQ(server.remote.pending_remote_requests.size(), 1u);
    ++server.core.tick;
    expire_remote_requests(server);
    EXPECT_EQ(slow.reply(), (server::Reply{false, "me@box: no answer; is it busy?"}));
    // Its late answer goes nowhere.
    from_machine(id, server::Peer{peer_event::Error{.message = "too late", .request = 2}});
    EXPECT_TRUE(server.remote.pending_remote_requests.empty());

    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(lost.ours));
    // The Detach reason is carried into the reply of a request lost with the link.
    from_machine(id, server::Detach{"server killed"});
    link_closed(id);
    EXPECT_EQ(lost.reply(), (server::Reply{false, "me@box: server killed"}));

    server.core.tick = machine(id).next_retry;
    reconnect_machines(server);
    welcome(id);
    Requester refused, dropped;
    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(refused.ours));
    // Ids keep counting across links: 1, 2 and 3 were used, so this request is 4.
    from_machine(id, server::Peer{peer_event::Error{.message = "name 'x' is already taken", .request = 4}});
    EXPECT_EQ(refused.reply(), (server::Reply{false, "name 'x' is already taken"}));
    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(dropped.ours));
    // Disconnecting fails whatever is still waiting on the machine.
    ASSERT_TRUE(disconnect_machine(server, "me@box"));
    EXPECT_EQ(dropped.reply(), (server::Reply{false, "me@box: disconnected"}));
}

// A far side with heartbeats and request ids but without input-ids or cancel.
const std::vector<std::string> THIS_BUILD = {"new-agent", "move-window", "heartbeat", "request-ids", "send"};

TEST_F(RemoteTest, ASilentLinkIsGivenUpAndItsRequestsGoAgainOverTheNext) {
    const MachineId id = add_machine(server, "box", "ruk");
    from_machine(
        id, server::Peer{peer_event::Welcome{
                .version = 2, .instance = "bbbbbbbbbbbbbbbb", .features = THIS_BUILD, .build = 9, .release = "0.1.4"}});
    ASSERT_TRUE(machine(id).connected);
    // After HEARTBEAT_TICKS with nothing sent, watch_links sends a heartbeat.
    server.core.tick += HEARTBEAT_TICKS;
    watch_links(server);
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(sent_requests().back(), PeerRequest{peer_request::Heartbeat{}});

    Requester waiting;
    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(waiting.ours));
    // Anything from the machine counts as a sign of life.
    server.core.tick += SILENCE_TICKS - 1;
    from_machine(id, server::Peer{peer_event::Heartbeat{}});
    // The machine was last heard from on the tick above; it counts as quiet QUIET_TICKS after
    // that, not one tick before.
    server.core.tick += QUIET_TICKS - 1;
    EXPECT_FALSE(machine_quiet(server, machine(id))) << "heard from lately";
    ++server.core.tick;
    EXPECT_TRUE(machine_quiet(server, machine(id))) << "keys wait no more";
    // Silence is measured from the same heartbeat: connected at SILENCE_TICKS less one, dropped at
    // SILENCE_TICKS.
    server.core.tick += SILENCE_TICKS - QUIET_TICKS - 1;
    watch_links(server);
    EXPECT_TRUE(machine(id).connected);
    ++server.core.tick;
    watch_links(server);
    EXPECT_FALSE(machine(id).link);
    EXPECT_EQ(machine(id).status, "no answer for 15 s");
    // The far side has no cancel feature, so the pending request waits for the next link instead
    // of failing.
    ASSERT_EQ(server.remote.pending_remote_requests.size(), 1u) << "kept for the next link, not failed";

    // The next link carries it again with the same id; one answer, one reply.
    server.core.tick = machine(id).next_retry;
    reconnect_machines(server);
    // While connecting, the last reason is shown in brackets after the connecting text.
    EXPECT_EQ(machine_reason(machine(id)), "connecting… (no answer for 15 s)") << "the reason stays in view";
    from_machine(
        id, server::Peer{peer_event::Welcome{
                .version = 2, .instance = "bbbbbbbbbbbbbbbb", .features = THIS_BUILD, .build = 9, .release = "0.1.4"}});
    // The new link's ssh writes a fresh file: its hello, then the request.
    ASSERT_TRUE(test::wait_for(
        [&] {
            const auto now = sent_requests();
            return now.size() >= 2 && std::holds_alternative<peer_request::NewWindow>(now.back());
        },
        10s));
    const auto again = sent_requests().back();
    ASSERT_TRUE(std::holds_alternative<peer_request::NewWindow>(again));
    // The request is sent again with its old id, so the answer is matched to the first requester.
    const uint64_t request = *std::get<peer_request::NewWindow>(again).request;
    from_machine(id, server::Peer{peer_event::Created{.window = 3, .request = request, .name = "pi"}});
    EXPECT_EQ(waiting.reply(), (server::Reply{true, "started pi on box"}));
    EXPECT_TRUE(server.remote.pending_remote_requests.empty());

    // Never answered over any link: given up after a minute. A server that
    // cannot cancel may still carry it out, and the reply says so.
    Requester given_up;
    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(given_up.ours));
    link_closed(id);
    // 120 ticks after the link closed, the request is given up: still pending at 119, answered at
    // 120.
    server.core.tick += 119;
    expire_remote_requests(server);
    EXPECT_EQ(server.remote.pending_remote_requests.size(), 1u);
    ++server.core.tick;
    expire_remote_requests(server);
    EXPECT_EQ(given_up.reply(),
              (server::Reply{false, "box: no answer for 60 s; you will be told if it is carried out"}));
}

// Like THIS_BUILD, plus the input-ids and cancel features.
const std::vector<std::string> WITH_CANCEL = {"new-agent", "move-window", "heartbeat", "request-ids",
                                              "send",      "input-ids",   "cancel"};

TEST_F(RemoteTest, KeysAndRequestsLostWithALinkAreCancelledAndWhatWasDoneIsTold) {
    const MachineId id = add_machine(server, "box", "ruk");
    auto welcome_again = [&](std::string instance = "bbbbbbbbbbbbbbbb") {
        // The tick is raised to at least next_retry so reconnect_machines does not hold the link
        // back.
        server.core.tick = std::max(server.core.tick, machine(id).next_retry);
        // The next ssh writes the file afresh; none of the last one's frames may count.
        if (!machine(id).link) ::unlink((dir / "input").c_str());
        reconnect_machines(server);
        from_machine(id, server::Peer{peer_event::Welcome{
                             .version = 2, .instance = instance, .features = WITH_CANCEL, .build = 9, .release = ""}});
    };
    auto status = [&] {
        // The status text now shown, or an empty string when there is none.
        const std::string* text = current_status_message(server.core);
        return text ? *text : std::string();
    };
    welcome_again();
    // Keys for far window 3; they go out as PeerKeys frames, which requests_in does not count.
    ASSERT_TRUE(send_remote_input(server, id, 3, B("ls\r")));
    ASSERT_TRUE(test::wait_for(
        [&] {
            const auto frames = frames_in(test::read_file(dir / "input"));
            return !frames.empty() && std::holds_alternative<client::PeerKeys>(frames.back());
        },
        10s));
    const auto keys = std::get<client::PeerKeys>(frames_in(test::read_file(dir / "input")).back());
    EXPECT_EQ(keys.window, 3u);
    EXPECT_GT(keys.id, 0u) << "the far side has typed up to 0 before any keys";
    EXPECT_EQ(keys.bytes, B("ls\r"));

    // Confirmed keys leave nothing in doubt.
    from_machine(id, server::Peer{peer_event::Typed{.through = keys.id}});
    link_closed(id);
    welcome_again();
    // With nothing to cancel, the new link sends only its hello.
    ASSERT_TRUE(sent(1));
    EXPECT_EQ(
        sent_requests(),
        (std::vector<PeerRequest>{peer_request::Hello{.version = 2,
                                                      .instance = "aaaaaaaaaaaaaaaa",
                                                      .host = "laptop",
                                                      .features = {"heartbeat", "request-ids", "send", "bell"}}}));

    // Keys lost unconfirmed with the link are cancelled over the next one;
    // the answer says they never arrived, and they never will.
    ASSERT_TRUE(send_remote_input(server, id, 3, B("a")));
    ASSERT_TRUE(send_remote_input(server, id, 3, B("b")));
    link_closed(id);
    welcome_again();
    ASSERT_TRUE(sent(2));
    // Key ids are given out one per send, so "a" and "b" took keys.id + 1 and keys.id + 2.
    const uint64_t last = keys.id + 2;
    // One CancelKeys covers every unconfirmed id up to the last one sent.
    EXPECT_EQ(sent_requests().back(), (PeerRequest{peer_request::CancelKeys{.through = last}}));
    set_status_message(server.core, "");
    // The far side typed only through keys.id, below the cancelled ids, so the lost keys are
    // reported as not sent.
    from_machine(id, server::Peer{peer_event::Typed{.through = keys.id}});
    EXPECT_EQ(status(), "box: the keys typed as its link was lost were not sent");
    // Lost again, typed after all this time.
    ASSERT_TRUE(send_remote_input(server, id, 3, B("c")));
    link_closed(id);
    welcome_again();
    ASSERT_TRUE(sent(2));
    set_status_message(server.core, "");
    // Typed through last + 1 reaches the id of "c", so those keys are reported as having arrived.
    from_machine(id, server::Peer{peer_event::Typed{.through = last + 1}});
    EXPECT_EQ(status(), "box: the keys typed as its link was lost arrived");
    // A server that restarted has nothing to tell about them.
    ASSERT_TRUE(send_remote_input(server, id, 3, B("d")));
    link_closed(id);
    // A different instance means the far server restarted, so nothing is cancelled and no news is
    // given.
    welcome_again("cccccccccccccccc");
    ASSERT_TRUE(sent(1));
    EXPECT_EQ(sent_requests().size(), 1u) << "only the hello";

    // Requests given up at their deadline: the reply does not claim they
    // were not done; the next link cancels them, and one done is told.
    Requester started, refused;
    request_remote_agent(server, id, pi_agent(), 20, 60, std::move(started.ours));
    // A rename is also asked for with a reply descriptor, so it waits for an answer like the agent
    // request.
    ASSERT_TRUE(ask_machine(server, id, peer_request::Rename{.window = 3, .name = "h1", .request = std::nullopt},
                            &refused.ours));
    link_closed(id);
    // Both requests are given up after 120 ticks; since the far side can cancel, the reply says
    // they will be cancelled.
    server.core.tick += 120;
    expire_remote_requests(server);
    const std::string given_up =
        "box: no answer for 60 s; cancelled unless it was carried out already "
        "(you will be told if it was)";
    EXPECT_EQ(started.reply(), (server::Reply{false, given_up}));
    EXPECT_EQ(refused.reply(), (server::Reply{false, given_up}));
    EXPECT_TRUE(server.remote.pending_remote_requests.empty());
    welcome_again("cccccccccccccccc");
    // The same instance comes back, so after the hello the next link sends one cancel for each
    // request given up.
    ASSERT_TRUE(test::wait_for([&] { return sent_requests().size() >= 3; }, 10s));
    auto cancels = sent_requests();
    cancels.erase(cancels.begin());
    ASSERT_EQ(cancels.size(), 2u) << "cancels only, nothing sent again";
    // The cancels come in the order the requests were made: the agent first, the rename second.
    const uint64_t agent_id = std::get<peer_request::Cancel>(cancels[0]).request;
    const uint64_t rename_id = std::get<peer_request::Cancel>(cancels[1]).request;
    set_status_message(server.core, "");
    // An error saying the rename was cancelled is what was asked for, so no status is shown.
    from_machine(id, server::Peer{peer_event::Error{.message = "cancelled", .request = rename_id}});
    EXPECT_EQ(status(), "") << "a cancelled request is not news";
    // The agent was made before the cancel arrived, so the user is told it was carried out after
    // all.
    from_machine(id, server::Peer{peer_event::Created{.window = 5, .request = agent_id, .name = "proj-pi"}});
    EXPECT_EQ(status(), "box: the new pi agent, reported failed, was carried out after all: started proj-pi on box");
    EXPECT_TRUE(machine(id).late.empty());
    // Told once: the same answer again says nothing new.
    set_status_message(server.core, "");
    // The answer was told once and is no longer waited for, so a repeat shows nothing.
    from_machine(id, server::Peer{peer_event::Created{.window = 5, .request = agent_id, .name = "proj-pi"}});
    EXPECT_EQ(status(), "");
}

TEST_F(RemoteTest, ALinkWithoutAWelcomeIsGivenUpAfterThirtySeconds) {
    // The far command sleeps before starting ruk, so no welcome comes.
    const MachineId id = add_machine(server, "box", "sleep 600; ruk");
    server.core.tick += HELLO_TICKS - 1;
    // One tick short of HELLO_TICKS the link stays; on HELLO_TICKS it is dropped.
    watch_links(server);
    EXPECT_TRUE(machine(id).link);
    ++server.core.tick;
    watch_links(server);
    EXPECT_FALSE(machine(id).link);
    EXPECT_EQ(machine(id).status, "no answer from ruk on box within 30 s");
    // The retry comes at the first back-off step, 2 ticks.
    EXPECT_EQ(machine(id).next_retry, server.core.tick + 2) << "retried like any broken link";
}

TEST_F(RemoteTest, ASecondEntryForAConnectedServerIsRefused) {
    const MachineId first = add_machine(server, "rukm1@m1", "ruk");
    const MachineId second = add_machine(server, "root@m1", "ruk");
    welcome(first);
    // Both entries answer with the same instance, so the second to be welcomed is refused and
    // never retried.
    welcome(second);
    EXPECT_TRUE(machine(first).connected);
    EXPECT_FALSE(machine(second).connected);
    EXPECT_EQ(machine(second).status, "same server as rukm1@m1, which is connected already");
    EXPECT_EQ(machine(second).next_retry, RETRY_NEVER);
    // The short name m1 matches both entries and resolves to the connected one.
    EXPECT_EQ(resolve_machine(server, "m1"), first) << "the short name means the connected one";
    EXPECT_NE(machine_display_name(server, first), machine_display_name(server, second));
}

TEST_F(RemoteTest, ErrorsAndNewWindowsWithoutARequest) {
    test::add_window(server, 0);
    switch_view(server, 0, 0);
    const MachineId id = add_machine(server, "box", "ruk");
    welcome(id);
    windows(id, {shell_window(4, 0)});
    switch_view(server, id, 4);
    // The new window goes next to the viewed window 4, sized from the frontend's pane.
    ASSERT_TRUE(request_new_window(server, id, pane_size(server.frontend.size)));
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(sent_requests().back(),
              (PeerRequest{peer_request::NewWindow{
                  .near = 4, .rows = 23, .cols = 55, .agent = std::nullopt, .request = std::nullopt}}));
    windows(id, {shell_window(4, 0), shell_window(5, 1)});
    // A Created with no request id, coming after this side asked for a new window, takes the view
    // to that window.
    from_machine(id, server::Peer{peer_event::Created{.window = 5, .request = std::nullopt, .name = std::nullopt}});
    EXPECT_EQ(server.frontend.view, (View{id, 5})) << "the window asked for becomes the view";
    // A window someone else made over there does not.
    windows(id, {shell_window(4, 0), shell_window(5, 1), shell_window(6, 2)});
    // With no new-window request outstanding, the next Created leaves the view where it is.
    from_machine(id, server::Peer{peer_event::Created{.window = 6, .request = std::nullopt, .name = std::nullopt}});
    EXPECT_EQ(server.frontend.view, (View{id, 5}));

    // An error not tied to a request becomes the status, prefixed with the machine and with its
    // escape byte shown as '?'.
    from_machine(id, server::Peer{peer_event::Error{.message = "window is gone\x1b[H", .request = std::nullopt}});
    ASSERT_TRUE(server.core.status_message);
    EXPECT_EQ(server.core.status_message->text, "box: window is gone?[H");
}

TEST_F(RemoteTest, ConnectAndDisconnectKeepTheHostsFile) {
    // A destination starting with '-' is refused, since ssh would read it as an option.
    EXPECT_EQ(connect_machine(server, "-oProxyCommand=x", "ruk").error().message,
              "'-oProxyCommand=x' is not a valid ssh destination");
    auto connected = connect_machine(server, "me@box", "ruk");
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(*connected, "connecting to me@box; it will reconnect automatically (saved in " + hosts_path() + ")");
    ASSERT_TRUE(connect_machine(server, "build", "~/bin/ruk"));
    // The file holds a header line, then one line per machine; the command follows the host only
    // when it is not plain `ruk`.
    EXPECT_EQ(test::read_file(hosts_path()),
              "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\nme@box\nbuild ~/bin/ruk\n");
    EXPECT_EQ(connect_machine(server, "me@box", "ruk").error().message, "already connected to me@box (see: ruk hosts)");

    const MachineId box = server.remote.machines[0].id;
    welcome(box);
    windows(box, {shell_window(1, 0)});
    switch_view(server, box, 1);
    // The disconnect needs the destination as entered, so `box` does not match `me@box`.
    EXPECT_EQ(disconnect_machine(server, "box").error().message, "not connected to box");
    EXPECT_EQ(*disconnect_machine(server, "me@box"), "disconnected from me@box");
    // No local window exists, so the view is left empty.
    EXPECT_EQ(server.frontend.view, std::nullopt) << "no local window to go back to";
    EXPECT_EQ(test::read_file(hosts_path()),
              "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\nbuild ~/bin/ruk\n");

    // Two lines naming one host make two machines.
    Server fresh;
    fresh.core.events = events;
    // The indented comment line is skipped and each `build` line becomes its own machine, with ids
    // counting from 1.
    test::write_file(hosts_path(), "build\n  # a note\nbuild\n");
    connect_saved_hosts(fresh);
    ASSERT_EQ(fresh.remote.machines.size(), 2u);
    EXPECT_EQ(fresh.remote.machines[1].id, 2u);
    EXPECT_EQ(connect_machine(fresh, "build", "ruk").error().message, "already connected to build (see: ruk hosts)");

    // A server nobody has attached to (started by a bridge or a command) has
    // not loaded the file yet; changing its machines keeps the saved ones.
    for (const bool adding : {true, false}) {
        SCOPED_TRACE(adding ? "connect" : "disconnect");
        Server unattached;
        unattached.core.events = events;
        test::write_file(hosts_path(), "saved\nother\n");
        if (adding) {
            ASSERT_TRUE(connect_machine(unattached, "new", "ruk"));
            EXPECT_EQ(test::read_file(hosts_path()),
                      "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\nsaved\nother\nnew\n");
        } else {
            EXPECT_EQ(*disconnect_machine(unattached, "saved"), "disconnected from saved");
            EXPECT_EQ(test::read_file(hosts_path()), "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\nother\n");
        }
        // The machines are dropped while the shared event channel is still open.
        unattached.remote.machines.clear();
    }
}

// A far window's full screen can be many reads long: it reaches the loop in
// slices of at most one read, the first carrying the size, that make up the
// same bytes; the loop looks at its other descriptors between them.
TEST_F(RemoteTest, AFullScreenFromFarReachesTheLoopInSlices) {
    std::string screen;
    // Lines with bold on and off are added until the text passes 300000 bytes.
    for (int line = 0; screen.size() < 300000; ++line) screen += "\x1b[1m" + std::to_string(line) + "\x1b[0m\r\n";
    const Bytes frame = encode_server_message(server::PeerOutput{4, server::Size{30, 100}, B(screen)});
    test::write_file(dir / "frame", std::string(frame.begin(), frame.end()));
    // The fake ssh first writes the whole frame to its output, then takes in input as the others
    // do.
    fake_ssh("cat \"$DIR/frame\"; exec cat > \"$DIR/input\"");
    // A link is started directly, without a machine, so its events come straight off the channel.
    auto link = RemoteLink::start(dir / "ssh", {}, 7, 1, events);
    ASSERT_TRUE(link) << link.error().message;
    std::string got;
    size_t slices = 0;
    while (got.size() < screen.size()) {
        auto e = events->recv_until(std::chrono::steady_clock::now() + 20s);
        ASSERT_TRUE(e) << "after " << got.size() << " bytes";
        auto& output = std::get<server::PeerOutput>(std::get<event::RemoteMessage>(*e).message);
        EXPECT_EQ(output.window, 4u);
        // Only the first slice carries the window size; the rest carry just bytes.
        EXPECT_EQ(output.size, slices == 0 ? std::optional(server::Size{30, 100}) : std::nullopt) << slices;
        EXPECT_LE(output.bytes.size(), size_t{65536});
        got.append(output.bytes.begin(), output.bytes.end());
        ++slices;
    }
    EXPECT_EQ(got, screen);
    // At most 65536 bytes per slice means 300000 bytes need at least 5 slices.
    EXPECT_GE(slices, 5u);
}

TEST_F(RemoteTest, TheViewedWindowsCopyFollowsTheViewAndThePane) {
    // A client is attached over the socket, and the frontend size is set to 24 by 80.
    Fd far = test::attach_socket_client(server);
    server.frontend.size = {24, 80};
    test::add_window(server, 0);
    const MachineId id = add_machine(server, "box", "ruk");
    welcome(id);
    windows(id, {shell_window(4, 0), shell_window(5, 1)});
    switch_view(server, id, 4);

    // The second call finds nothing changed and sends nothing, so only the hello and one View go
    // out.
    update_remote_views(server);
    update_remote_views(server);
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(sent_requests().back(), (PeerRequest{peer_request::View{.window = 4, .rows = 23, .cols = 55}}));
    ASSERT_TRUE(machine(id).screen);
    // The frontend's remote screen is the machine's own copy for the viewed window.
    EXPECT_EQ(remote_view_screen(server.remote, server.frontend), &machine(id).screen->screen);

    // Output before the first full screen, or of another window, is dropped.
    from_machine(id, server::PeerOutput{4, std::nullopt, {'l', 'o', 's', 't'}});
    from_machine(id, server::PeerOutput{5, server::Size{3, 4}, {'x'}});
    EXPECT_FALSE(machine(id).screen->ready);
    // Output carrying a size starts the copy, and the output after it adds to the same screen.
    from_machine(id, server::PeerOutput{4, server::Size{10, 30}, {'h', 'i'}});
    from_machine(id, server::PeerOutput{4, std::nullopt, {'!'}});
    const Screen* copy = remote_view_screen(server.remote, server.frontend);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->rows(), 10);
    EXPECT_EQ(copy->visible_rows_text().at(0), "hi!");

    // A larger frontend asks for the viewed window again at the new pane size.
    server.frontend.size = {30, 100};
    update_remote_views(server);
    // Going to a local window sends a View with no window and drops the copy.
    switch_view(server, 0, 0);
    update_remote_views(server);
    ASSERT_TRUE(sent(4));
    const auto asked = sent_requests();
    EXPECT_EQ(asked[2], (PeerRequest{peer_request::View{.window = 4, .rows = 29, .cols = 75}}));
    EXPECT_EQ(asked[3], (PeerRequest{peer_request::View{.window = std::nullopt, .rows = 29, .cols = 75}}));
    EXPECT_FALSE(machine(id).screen);
    // Exactly four requests: the hello, the two Views of window 4 and the empty View.
    EXPECT_EQ(asked.size(), 4u);
}

}  // namespace
}  // namespace ruk
