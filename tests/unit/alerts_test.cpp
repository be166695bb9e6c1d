// The alert pass over small Server records (windows without processes, remote
// machines as plain records): which transitions alert, focus and repeat
// suppression, merging, labels and details, and the setting's effect.
#include "server/alerts.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "frontend/panels.h"
#include "protocol/messages.h"
#include "server/server.h"
#include "server/tick.h"
#include "server_fixture.h"
#include "test_support.h"
#include "windows/window.h"

namespace ruk {
namespace {

using S = AgentState;

// Builds a bare agent window: the id is taken from next_window_id and the number copies it, so the
// first window is 0, the next 1, and so on. The default location gives the body "proj (main)". The
// returned reference stays valid while more windows are added, because the vector holds
// unique_ptrs and the Window itself never moves.
Window& add_agent(Server& server, std::string name, Runtime runtime = Runtime::Claude,
                  std::optional<protocol::Location> location = protocol::Location{"/src/proj", "main"}) {
    auto window = std::make_unique<Window>();
    window->id = server.local.next_window_id++;
    window->number = window->id;
    window->name = std::move(name);
    window->agent = Agent{};
    window->agent->runtime = runtime;
    window->agent->location = std::move(location);
    server.local.windows.push_back(std::move(window));
    return *server.local.windows.back();
}

// Sets the clock, then runs one collection over the agents in sidebar order. It returns the merged
// notification for that tick, or nullopt when nothing alerts.
std::optional<Notification> step(Server& server, uint64_t tick) {
    server.core.tick = tick;
    return collect_alerts(server, sidebar_agents(server));
}

// One local agent through a sequence of ticks; `looking` means an attached,
// focused client views it.
struct Step {
    // Ticks in a script rise. Judging by the scripts, ten seconds span twenty ticks: a repeat 19
    // ticks after the last one is held, while one 20 ticks after alerts.
    uint64_t tick;
    S state;
    // The expected alert title for this tick; nullopt means no alert is expected.
    std::optional<std::string> title;
    bool looking = false;
};
struct Script {
    std::string_view what;
    std::vector<Step> steps;
};

// Each script runs on a fresh Server with one Claude agent named proj-claude. In the restart case,
// tick 15 is held (13 after tick 2) and restarts the wait, tick 34 is held (19 after 15), and tick
// 54 alerts (20 after 34). In the focus case, tick 2 is neither sent nor remembered, so tick 4
// alerts although only two ticks have passed.
const Script SCRIPTS[] = {
    {"an agent first seen waiting does not alert; its next question does",
     {{1, S::NeedsInput, {}}, {2, S::Working, {}}, {3, S::NeedsInput, "proj-claude needs input"}}},
    {"working then idle is done", {{1, S::Working, {}}, {2, S::Idle, "proj-claude is done"}}},
    {"waiting then idle, idle then working: nothing",
     {{1, S::NeedsInput, {}}, {2, S::Idle, {}}, {3, S::Working, {}}, {4, S::Working, {}}}},
    {"staying in needs input alerts once",
     {{1, S::Working, {}}, {2, S::NeedsInput, "proj-claude needs input"}, {3, S::NeedsInput, {}}}},
    {"a repeat within ten seconds is held back",
     {{1, S::Working, {}},
      {2, S::NeedsInput, "proj-claude needs input"},
      {3, S::Working, {}},
      {21, S::NeedsInput, {}}}},
    {"a repeat ten seconds later alerts",
     {{1, S::Working, {}},
      {2, S::NeedsInput, "proj-claude needs input"},
      {3, S::Working, {}},
      {22, S::NeedsInput, "proj-claude needs input"}}},
    {"a held-back repeat restarts the ten seconds",
     {{1, S::Working, {}},
      {2, S::NeedsInput, "proj-claude needs input"},
      {3, S::Working, {}},
      {15, S::NeedsInput, {}},
      {16, S::Working, {}},
      {34, S::NeedsInput, {}},
      {35, S::Working, {}},
      {54, S::NeedsInput, "proj-claude needs input"}}},
    {"needs input and done are limited apart",
     {{1, S::Working, {}},
      {2, S::NeedsInput, "proj-claude needs input"},
      {3, S::Working, {}},
      {4, S::Idle, "proj-claude is done"}}},
    {"the window the focused client views does not alert, nor count for the repeat",
     {{1, S::Working, {}},
      {2, S::NeedsInput, {}, true},
      {3, S::Working, {}, true},
      {4, S::NeedsInput, "proj-claude needs input"}}},
};

TEST(Alerts, TransitionsRepeatAndFocus) {
    for (const Script& script : SCRIPTS) {
        SCOPED_TRACE(script.what);
        Server server;
        Window& window = add_agent(server, "proj-claude");
        for (const Step& s : script.steps) {
            SCOPED_TRACE("tick " + std::to_string(s.tick));
            // When not looking, the client and view are reset, but focused is left true. With no
            // client attached, that flag alone must not suppress.
            window.agent->state = s.state;
            if (s.looking) {
                server.frontend.client.emplace();
                server.frontend.focused = true;
                server.frontend.view = View{0, window.id};
            } else {
                server.frontend.client.reset();
                server.frontend.view.reset();
            }
            auto got = step(server, s.tick);
            // Only the title is compared against the script. The body is checked whenever an alert
            // occurs, since every script uses the same location.
            EXPECT_EQ(got ? std::optional(got->title) : std::nullopt, s.title);
            if (got) {
                EXPECT_EQ(got->body, "proj (main)");
            }
        }
    }
}

TEST(Alerts, OnlyAFocusedClientViewingTheAgentSuppresses) {
    struct Case {
        std::string_view what;
        bool attached, focused, viewing;
        bool alerts;
    };
    // Only the first case, with all three conditions true, suppresses. The last case keeps focused
    // and the view on the window but has no client, which shows that a leftover view is not
    // enough.
    const Case cases[] = {
        {"focused and viewing", true, true, true, false},
        {"terminal in the background", true, false, true, true},
        {"viewing another window", true, true, false, true},
        {"no client (the view stays from the last one)", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        Window& window = add_agent(server, "a");
        Window& other = add_agent(server, "b");
        window.agent->state = S::Working;
        // Tick 1 records Working as the last seen state, so tick 2's NeedsInput counts as a
        // transition rather than a first sighting.
        step(server, 1);
        if (c.attached) server.frontend.client.emplace();
        server.frontend.focused = c.focused;
        server.frontend.view = View{0, c.viewing ? window.id : other.id};
        window.agent->state = S::NeedsInput;
        EXPECT_EQ(step(server, 2).has_value(), c.alerts);
    }
}

// Three alerts in one tick merge into one notification. Its title counts them, and its body lists
// each single-alert title on its own line. proj-codex stays Working at tick 2 and so is left out.
TEST(Alerts, AlertsOfOneTickMergeInSidebarOrder) {
    Server server;
    Window& a = add_agent(server, "proj-claude");
    Window& b = add_agent(server, "proj-codex", Runtime::Codex);
    Window& c = add_agent(server, "other-pi", Runtime::Pi, protocol::Location{"/src/other", std::nullopt});
    Window& d = add_agent(server, "proj-grok", Runtime::Grok);
    for (Window* w : {&a, &b, &c, &d}) w->agent->state = S::Working;
    // Every agent is seen for the first time here, so none alerts.
    EXPECT_FALSE(step(server, 1));

    a.agent->state = S::NeedsInput;
    c.agent->state = S::Idle;
    d.agent->state = S::NeedsInput;
    // Sidebar order: the proj group (windows 0, 1, 3) before other (window 2).
    EXPECT_EQ(step(server, 2), (Notification{"3 agents need attention",
                                             "proj-claude needs input\nproj-grok needs input\nother-pi is done"}));

    // One alert: the project as the body, with the branch when there is one.
    b.agent->state = S::NeedsInput;
    // b has not alerted before, so its first NeedsInput is sent alone with the project and branch
    // as the body.
    EXPECT_EQ(step(server, 3), (Notification{"proj-codex needs input", "proj (main)"}));
    c.agent->state = S::Working;
    // Tick 4 returns c to Working so that tick 5's NeedsInput is a fresh transition. Its earlier
    // "done" alert does not hold it back, because the two kinds are limited apart. With no branch,
    // the body is just the project name.
    step(server, 4);
    c.agent->state = S::NeedsInput;
    EXPECT_EQ(step(server, 5), (Notification{"other-pi needs input", "other"}));
}

TEST(Alerts, AnAgentWithoutAProjectHasNoDetail) {
    Server server;
    Window& a = add_agent(server, "claude", Runtime::Claude, std::nullopt);
    a.agent->state = S::Working;
    step(server, 1);
    a.agent->state = S::Idle;
    // With no location there is no project or branch, so the body is the empty string.
    EXPECT_EQ(step(server, 2), (Notification{"claude is done", ""}));
}

TEST(Alerts, RemoteAgentsAreLabelledWithTheirMachineAndNeverAlertWhileUnreachable) {
    Server server;
    server.core.host_name = "here";
    // Adds a machine with one remote window, always id 7 at index 0, whose agent starts as
    // "working". Remote states are strings such as "working", "idle" and "needs_input".
    auto machine = [&](MachineId id, std::string host, bool connected, std::string name) {
        Machine m;
        m.id = id;
        m.host = std::move(host);
        m.connected = connected;
        protocol::WindowInfo info;
        info.id = 7;
        info.index = 0;
        info.name = std::move(name);
        info.agent = protocol::AgentInfo{"codex", "working", protocol::Location{"/w/api", std::nullopt}, 0, false};
        m.windows.push_back(info);
        server.remote.machines.push_back(std::move(m));
    };
    // The label drops the part before '@': "me@build-2" appears as "build-2".
    machine(1, "me@build-2", true, "fix-codex");
    machine(2, "build-3", false, "lost-codex");
    EXPECT_FALSE(step(server, 1));
    for (Machine& m : server.remote.machines) m.windows[0].agent->state = "idle";
    // The same window id on two machines: two agents.
    EXPECT_EQ(step(server, 2), (Notification{"fix-codex on build-2 is done", "api"}));
    EXPECT_EQ(server.alerts.last_state.size(), 2u);

    // Back online, the unreachable machine's agent alerts on its next change.
    server.remote.machines[1].connected = true;
    server.remote.machines[1].windows[0].agent->state = "needs_input";
    // The state recorded while unreachable was idle, so the change to needs_input is a transition
    // and alerts once the machine is connected.
    EXPECT_EQ(step(server, 3), (Notification{"lost-codex on build-3 needs input", "api"}));
}

TEST(Alerts, AnAgentThatGoesAndComesBackIsNew) {
    Server server;
    Window& a = add_agent(server, "a");
    a.agent->state = S::Working;
    step(server, 1);
    a.agent->state = S::NeedsInput;
    ASSERT_TRUE(step(server, 2));

    // The agent leaves the window: its bookkeeping goes with it.
    a.agent.reset();
    EXPECT_FALSE(step(server, 3));
    EXPECT_TRUE(server.alerts.last_state.empty());
    EXPECT_TRUE(server.alerts.last_alert.empty());

    // Back, already waiting: first sight, no alert; the next question alerts
    // although ten seconds have not passed.
    a.agent = Agent{};
    a.agent->state = S::NeedsInput;
    // Seen again as if new: waiting on first sight stays silent. At tick 6 the old tick-2 alert no
    // longer counts, so the question alerts after only four ticks.
    EXPECT_FALSE(step(server, 4));
    a.agent->state = S::Working;
    step(server, 5);
    a.agent->state = S::NeedsInput;
    EXPECT_TRUE(step(server, 6));
}

TEST(Alerts, ThePassSendsOneNotificationOnlyWhileNotificationsAreOn) {
    test::TempDir dir;
    // Points the config location at a temporary directory, so the notifications setting toggled
    // below is kept inside the test.
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path()};
    Server server;
    server.alerts.notifier = {NotifierKind::Terminal, ""};
    // A socket client is attached but left unfocused, so nothing is suppressed by focus and the
    // Terminal notifier's output reaches this end of the socket.
    Fd theirs = test::attach_socket_client(server);
    server.frontend.focused = false;

    Window& a = add_agent(server, "a");
    Window& b = add_agent(server, "b");
    a.agent->state = b.agent->state = S::Working;
    server.core.tick = 1;
    // The first pass only records both agents as Working.
    alert_pass(server);

    // Off: the alert is made and dropped, not saved for later.
    ASSERT_TRUE(set_notifications_enabled(false));
    a.agent->state = S::NeedsInput;
    server.core.tick = 2;
    // With notifications off, a's alert is built and dropped. The single message read below must
    // therefore be b's.
    alert_pass(server);

    ASSERT_TRUE(set_notifications_enabled(true));
    b.agent->state = S::NeedsInput;
    server.core.tick = 3;
    alert_pass(server);

    // Reads just the first frame, which must be an Output carrying a bell followed by an OSC 777
    // notify sequence. It has the title and body separated by ';' and ends with ST.
    protocol::FrameReader reader(theirs.get());
    auto message = protocol::read_server_message(reader);
    ASSERT_TRUE(message && *message);
    const auto* output = std::get_if<protocol::server::Output>(&**message);
    ASSERT_TRUE(output);
    EXPECT_EQ(std::string(output->bytes.begin(), output->bytes.end()),
              "\a\x1b]777;notify;b needs input;proj (main)\x1b\\");
}

}  // namespace
}  // namespace ruk
