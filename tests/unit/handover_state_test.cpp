// STATE as one server writes it and the next one reads it: every record comes
// back as it was, a screen is rebuilt cell for cell with its history, and a
// state this ruk does not read is refused with the reason.
#include "server/handover_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/server.h"
#include "sys/sys.h"
#include "test_support.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;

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
    ~Fixture() { server.core.events->close(); }
};

Window& add_window(Server& server, WindowId id, uint32_t number, int rows, int cols) {
    auto window = std::make_unique<Window>();
    window->id = id;
    window->number = number;
    window->screen = Screen(rows, cols);
    server.local.windows.push_back(std::move(window));
    return *server.local.windows.back();
}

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
    s.remote.machines.push_back(std::move(machine));

    // A shell with history and colour, scrolled back; an agent on the
    // alternate screen with a message waiting.
    Window& shell = add_window(s, 4, 0, 10, 30);
    for (int i = 1; i <= 60; ++i) shell.screen.feed("line " + std::to_string(i) + " \x1b[31mred\x1b[0m\r\n");
    shell.screen.feed("\x1b[1;4mbold\x1b[?2004h");
    shell.screen.set_scrollback_offset(5);
    Window& agent = add_window(s, 7, 1, 8, 20);
    agent.name = "proj-claude";
    agent.name_is_default = true;
    agent.agent = Agent{Runtime::Claude, 77, 12345, AgentState::NeedsInput,
                        false,           1,  "/p",  protocol::Location{"/p", "main"}};
    agent.queue = {QueuedMessage{"hello\nthere", "agent '0'", std::chrono::steady_clock::now() - 5s}};
    agent.next_delivery_tick = 44;
    agent.screen.feed(
        "\x1b]2;working on it\x07"
        "before\r\n\x1b[?1049h\x1b[5;3Hasking?\x1b[2;2H");

    std::vector<int> fds;
    const std::string text = write_state(s, from.lock.get(), "/run/ruk/upgrade.sock", fds);
    auto parsed = read_state(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->handover_socket, "/run/ruk/upgrade.sock");
    ASSERT_EQ(parsed->descriptors, fds.size());
    std::vector<Fd> received;
    for (int fd : fds) received.push_back(std::move(*sys::duplicate(fd)));

    Fixture to;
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

    ASSERT_EQ(t.local.windows.size(), 2u);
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
