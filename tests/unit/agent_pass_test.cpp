// The agent pass on real windows: the fake agents run in pseudo terminals
// under a server driven through its handlers, and the passes of the tick run
// between events as the loop would run them.
#include "windows/agent_pass.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "agents/detect.h"
#include "frontend/view.h"
#include "paths.h"
#include "server/handlers.h"
#include "server/server.h"
#include "sys/sys.h"
#include "test_support.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// Each test starts a fake agent by joining its name to this directory, as FIXTURES + "/claude", so
// every fake runs from a real executable file.
const std::string FIXTURES = RUK_FIXTURES_BIN;

// Each test gets its own temporary directory and Server; the windows' output comes back as events
// on the channel, which only tick_until handles, so nothing happens between the test's own steps.
class AgentPassTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string base;  // dir with links resolved, as the kernel reports directories
    Server server;
    // The same channel is handed to the server in the constructor, so whatever the windows send is
    // received here.
    EventSender events = std::make_shared<EventChannel>();

    AgentPassTest() {
        // Windows run this shell, and the fakes run below it: the agent's pid is the shell's
        // child, never the window's own pid.
        server.core.shell = "/bin/sh";
        server.core.socket_path = dir / "default.sock";
        server.core.events = events;
        // realpath with a null buffer allocates the result, which is freed below; when it fails
        // the path stays as given. Agent directories are compared with paths built on base, so
        // both must be spelled the way the kernel reports them.
        char* real = ::realpath(dir.path().c_str(), nullptr);
        base = real ? real : dir.path();
        std::free(real);
    }
    // Dropping the windows hangs up their terminals, which ends the agents.
    ~AgentPassTest() override {
        // Clearing the windows here ends the agents before the temporary directory they run in is
        // removed; dir is the first member, so it is destroyed last.
        server.local.windows.clear();
        events->close();
    }

    // A repository "proj" on branch main.
    std::string make_project() {
        const std::string proj = base + "/proj";
        // The branch is named on the command line so that it reads "main" whatever the user's git
        // configuration says; the test checks the branch by that name.
        auto r = test::run({"git", "-c", "init.defaultBranch=main", "init", "-q", proj});
        if (r.status != 0) {
            // Without git, the files it would make are enough.
            std::filesystem::create_directories(proj + "/.git");
            // This HEAD is what makes the detected location report branch "main", as it would
            // after a real git init.
            test::write_file(proj + "/.git/HEAD", "ref: refs/heads/main\n");
        }
        return proj;
    }

    WindowId start(const std::vector<std::string>& args, const std::string& cwd) {
        // Every window is 24 by 80, the size drawn() reads in full. EXPECT rather than ASSERT is
        // used because this function returns a value; a failed spawn yields id 0.
        auto id = spawn_window(server.core, server.local, 24, 80, cwd, args);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    Window& window(WindowId id) {
        Window* w = find_window(server.local, id);
        EXPECT_TRUE(w);
        return *w;
    }
    void type(WindowId id, std::string_view text) {
        // Writes the bytes to the window's terminal as typed input; "\r" is Enter, which the fakes
        // and the shell act on.
        window(id).process->write(std::vector<uint8_t>(text.begin(), text.end()));
    }
    void tick() {
        // The tick counter goes up before the passes run, so a deadline of tick D is reached on
        // the call that makes the counter D. Agents are refreshed before names, so names follow
        // the agents of this tick.
        ++server.core.tick;
        refresh_agents(server.core, server.local, watched_window(server.frontend));
        refresh_default_names(server.local);
    }
    // Handles the windows' events, with a tick every 100 ms, until the
    // condition holds after a tick.
    bool tick_until(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
        // The first tick is due at once; after that one is due every 100 ms. With a 30 s deadline
        // that is about 300 ticks at most.
        const auto end = std::chrono::steady_clock::now() + deadline;
        auto next_tick = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            // Waiting stops at the next tick or at the deadline, whichever comes first. An event
            // that arrives is handled, and the loop goes back to waiting without ticking, so
            // queued events are drained before the next tick.
            if (auto e = events->recv_until(std::min(next_tick, end))) {
                (void)handle_event(server, std::move(*e));
                continue;
            }
            tick();
            // The condition is checked only after a tick, because the agent pass is what updates
            // the state it looks at.
            if (done()) return true;
            next_tick = std::chrono::steady_clock::now() + 100ms;
        }
        return false;
    }
    bool has_agent(WindowId id, Runtime runtime) {
        const Window& w = window(id);
        return w.agent && w.agent->runtime == runtime;
    }
    // The fake has drawn its first screen (and switched its modes).
    bool drawn(WindowId id) {
        // On a 24-row window the bottom 24 rows are the whole screen, so a line starting with
        // "fake " anywhere on it counts.
        const auto rows = window(id).screen.bottom_rows_text(24);
        return std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with("fake "); });
    }
    bool in_state(WindowId id, AgentState state) {
        const Window& w = window(id);
        return w.agent && w.agent->state == state;
    }
};

TEST_F(AgentPassTest, AgentsInAProjectAreNamedAfterItAndLoseTheNameWhenTheyExit) {
    // The repository directory is named "proj", so default names take the form "proj-" plus the
    // runtime.
    const std::string proj = make_project();
    const WindowId a = start({FIXTURES + "/claude"}, proj);
    ASSERT_TRUE(tick_until([&] { return window(a).name == "proj-claude" && drawn(a); }));
    {
        const Agent& agent = *window(a).agent;
        EXPECT_EQ(agent.runtime, Runtime::Claude);
        EXPECT_EQ(agent.cwd, proj);
        ASSERT_TRUE(agent.location);
        EXPECT_EQ(agent.location->root, proj);
        EXPECT_EQ(agent.location->branch, "main");
        EXPECT_TRUE(window(a).name_is_default);
        // The agent is the fake below the window's shell, not the shell.
        EXPECT_NE(agent.pid, window(a).pid());
        EXPECT_EQ(sys::process_parent(agent.pid), window(a).pid());
        EXPECT_EQ(examine(agent.pid), Runtime::Claude);
    }

    const WindowId b = start({FIXTURES + "/claude"}, proj);
    // A second agent of the same runtime in the same project gets a numbered name; the first keeps
    // its own.
    ASSERT_TRUE(tick_until([&] { return window(b).name == "proj-claude-2"; }));

    // The agent exits and leaves its shell: the next tick drops the agent
    // and its default name.
    const pid_t gone = window(a).agent->pid;
    // The start time changes once the process is gone, even if its pid is reused. Waiting for that
    // change, rather than ticking, makes sure the exit happened before the single tick below.
    const auto started = sys::process_start_time(gone);
    type(a, "quit\r");
    ASSERT_TRUE(test::wait_for([&] { return sys::process_start_time(gone) != started; }));
    tick();
    EXPECT_FALSE(window(a).agent);
    EXPECT_FALSE(window(a).name);
    // Window a losing its name does not renumber window b.
    EXPECT_EQ(window(b).name, "proj-claude-2");

    // Another agent in the same shell is a new agent with a name of its own.
    type(a, FIXTURES + "/codex\r");
    ASSERT_TRUE(tick_until([&] { return window(a).name == "proj-codex"; }));
    EXPECT_EQ(window(a).agent->runtime, Runtime::Codex);
}

TEST_F(AgentPassTest, EachFakeAgentReadsAsItsRuntimeInEveryState) {
    const std::string log = base + "/typed";
    // Set before any window starts, so every fake inherits it and they all append what they read
    // to the same file.
    test::ScopedEnv log_env("FAKE_AGENT_LOG", log);
    const std::pair<const char*, Runtime> fakes[] = {{"claude", Runtime::Claude},
                                                     {"codex", Runtime::Codex},
                                                     {"opencode", Runtime::Opencode},
                                                     {"pi", Runtime::Pi},
                                                     {"grok", Runtime::Grok}};
    std::vector<std::pair<WindowId, Runtime>> windows;
    // All five fakes start in base, which is not a repository, so each location has base as its
    // root and no branch.
    for (const auto& [name, runtime] : fakes) windows.emplace_back(start({FIXTURES + "/" + name}, base), runtime);
    auto all = [&](auto&& test) {
        // test is captured by copy because the returned condition outlives the call to all, and
        // the argument it was given is a temporary.
        return [&, test] {
            for (const auto& [id, runtime] : windows)
                if (!test(id, runtime)) return false;
            return true;
        };
    };
    auto state_is = [&](AgentState state) {
        return all([&, state](WindowId id, Runtime) { return in_state(id, state); });
    };
    auto type_all = [&](std::string_view text) {
        for (const auto& [id, runtime] : windows) type(id, text);
    };

    // Each fake must be detected as its own runtime and have drawn before anything is typed to it.
    ASSERT_TRUE(tick_until(all([&](WindowId id, Runtime runtime) { return has_agent(id, runtime) && drawn(id); })));
    ASSERT_TRUE(tick_until(state_is(AgentState::Idle)));
    for (const auto& [id, runtime] : windows) {
        EXPECT_TRUE(window(id).screen.bracketed_paste()) << runtime_name(runtime);
        EXPECT_EQ(window(id).agent->location, (protocol::Location{base, std::nullopt}));
    }

    type_all("work\r");
    ASSERT_TRUE(tick_until(state_is(AgentState::Working)));
    // Work that ends while nobody looks leaves the agent done.
    type_all("idle\r");
    ASSERT_TRUE(tick_until(state_is(AgentState::Idle)));
    // No client is attached in this fixture, so no window is being watched and every finished
    // piece of work counts as done.
    for (const auto& [id, runtime] : windows) EXPECT_TRUE(window(id).agent->done) << runtime_name(runtime);

    type_all("ask\r");
    ASSERT_TRUE(tick_until(state_is(AgentState::NeedsInput)));
    // A question clears done, even though each agent was done just before.
    for (const auto& [id, runtime] : windows) EXPECT_FALSE(window(id).agent->done) << runtime_name(runtime);
    // An answered question is not finished work.
    type_all("idle\r");
    ASSERT_TRUE(tick_until(state_is(AgentState::Idle)));
    for (const auto& [id, runtime] : windows) EXPECT_FALSE(window(id).agent->done) << runtime_name(runtime);

    // Every byte typed reached the agents and their log.
    const std::string typed = test::read_file(log);
    for (std::string_view word : {"work\r", "idle\r", "ask\r"}) {
        size_t count = 0;
        // The search resumes one byte past each match. All fakes write into one log, and "idle\r"
        // was typed twice to each window, so the counts here are lower bounds.
        for (size_t at = typed.find(word); at != std::string::npos; at = typed.find(word, at + 1)) ++count;
        EXPECT_GE(count, windows.size()) << word;
    }
}

TEST_F(AgentPassTest, WorkThatEndsInFrontOfTheUserIsNotDone) {
    const WindowId a = start({FIXTURES + "/claude"}, base);
    ASSERT_TRUE(tick_until([&] { return has_agent(a, Runtime::Claude) && drawn(a); }));
    // With a client attached and focused whose view shows window a, that is the window
    // watched_window reports, and the agent pass treats it as seen.
    server.frontend.client.emplace();
    server.frontend.focused = true;
    server.frontend.view = View{0, a};
    type(a, "work\r");
    ASSERT_TRUE(tick_until([&] { return in_state(a, AgentState::Working); }));
    type(a, "idle\r");
    ASSERT_TRUE(tick_until([&] { return in_state(a, AgentState::Idle); }));
    EXPECT_FALSE(window(a).agent->done);

    // With the terminal in the background nobody sees it.
    server.frontend.focused = false;
    type(a, "work\r");
    ASSERT_TRUE(tick_until([&] { return in_state(a, AgentState::Working); }));
    type(a, "idle\r");
    ASSERT_TRUE(tick_until([&] { return in_state(a, AgentState::Idle); }));
    EXPECT_TRUE(window(a).agent->done);
    // Coming back to it is looking at it.
    server.frontend.focused = true;
    // A single tick with the terminal focused again clears done; no new reading of the screen is
    // needed.
    tick();
    EXPECT_FALSE(window(a).agent->done);
    // Detaching the client leaves the frontend as the fixture set it up.
    server.frontend.client.reset();
}

TEST_F(AgentPassTest, TheStartDeadlineEndsWhenTheAgentShowsOrTimeRunsOut) {
    const WindowId agent = start({FIXTURES + "/pi"}, base);
    const WindowId never = start({}, base);
    for (WindowId id : {agent, never}) {
        // Both windows are marked as expected to become agents within 60 ticks; only the first one
        // runs a fake, while the other keeps its plain shell.
        window(id).started_as_agent = true;
        window(id).agent_start_deadline = server.core.tick + 60;
    }
    // Once the agent is seen, its mark and its deadline are cleared together.
    ASSERT_TRUE(tick_until([&] { return has_agent(agent, Runtime::Pi); }));
    EXPECT_FALSE(window(agent).started_as_agent);
    EXPECT_FALSE(window(agent).agent_start_deadline);
    EXPECT_TRUE(window(never).started_as_agent);

    // With the deadline at D, the counter is set to D-2; the first tick makes it D-1 and leaves
    // the mark, and the second makes it D and clears it.
    server.core.tick = *window(never).agent_start_deadline - 2;
    tick();
    EXPECT_TRUE(window(never).started_as_agent) << "a tick before the deadline";
    tick();
    EXPECT_FALSE(window(never).started_as_agent) << "the deadline's tick has come";
    EXPECT_FALSE(window(never).agent_start_deadline);
}

TEST_F(AgentPassTest, AnAgentRunByNodeIsKnownByItsPackage) {
    // The node interpreter is found through PATH; without it the test is skipped instead of
    // failing.
    const auto node = find_on_path("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    const std::string script = std::string(RUK_SOURCE_DIR) +
                               "/tests/fixtures/node_modules/@anthropic-ai/claude-code/cli.js";
    const WindowId id = start({*node, script}, base);
    ASSERT_TRUE(tick_until([&] { return has_agent(id, Runtime::Claude); }));
    // The agent's own executable is node, so the runtime can only have come from the package path
    // of the script. The first four characters allow for node and for names such as nodejs.
    EXPECT_EQ(program_file_name(sys::process_executable(window(id).agent->pid).value_or("")).substr(0, 4), "node");
}

}  // namespace
}  // namespace ruk
