// The server's commands run against a server whose windows have no
// processes: the dispatch and its usage lines, names and numbers, the two
// tables, the options of `new`, and the prompt's completion.
#include "server/commands.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "frontend/prompt_completion.h"
#include "notify/notify.h"
#include "server/new_agent.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texts.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

using Words = std::vector<std::string>;

using test::add_window;

// Adds a local window carrying an Agent. With no location the agents table shows "-" for project
// and branch, and done marks an idle agent as finished.
Window& add_agent(Server& server, uint32_t number, std::optional<std::string> name, Runtime runtime, AgentState state,
                  std::optional<protocol::Location> location = std::nullopt, bool done = false) {
    Window& window = add_window(server, number, std::move(name));
    Agent agent;
    agent.runtime = runtime;
    agent.state = state;
    agent.done = done;
    agent.location = std::move(location);
    window.agent = std::move(agent);
    return window;
}

Machine& add_machine(Server& server, std::string host, bool connected, std::vector<protocol::WindowInfo> windows = {}) {
    Machine machine;
    // Ids come from the server's counter, so a test can use a returned id as the machine part of a
    // View.
    machine.id = server.remote.next_machine_id++;
    machine.host = std::move(host);
    machine.connected = connected;
    machine.windows = std::move(windows);
    // Returns a reference to the stored machine, so the caller can set fields such as release,
    // build or status after adding it.
    return server.remote.machines.emplace_back(std::move(machine));
}

// A remote window running "node" with agent info. remote_shell runs "bash" with no agent, so it
// counts toward a machine's windows but not its agents.
protocol::WindowInfo remote_agent(uint32_t id, uint32_t index, std::string name, protocol::AgentInfo agent) {
    return {.id = id, .index = index, .name = std::move(name), .process = "node", .agent = std::move(agent)};
}

protocol::WindowInfo remote_shell(uint32_t id, uint32_t index) {
    return {.id = id, .index = index, .name = std::nullopt, .process = "bash", .agent = std::nullopt};
}

// Window numbers in the order of server.local.windows, which the swap test expects to stay sorted
// by number.
std::vector<uint32_t> numbers(const Server& server) {
    std::vector<uint32_t> out;
    for (const auto& w : server.local.windows) out.push_back(w->number);
    return out;
}

struct ReplyCase {
    Words words;
    bool ok;
    std::string text;
};

// Every case runs against the same server in order, so one case's effect, such as a name set or a
// window renamed, is seen by the cases after it. A nullopt context means the command comes from
// outside any window.
void expect_replies(Server& server, std::optional<View> context, const std::vector<ReplyCase>& cases) {
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& w : c.words) trace += "[" + w + "]";
        SCOPED_TRACE(trace);
        const auto reply = run_command(server, c.words, context);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.text, c.text);
    }
}

// A wrong word count gets the command's own usage line. An unknown word, a word in the wrong case,
// and words that only the command line handles are each answered with "usage: ruk agents".
TEST(Dispatch, WrongWordCountsAnswerTheCommandsOwnUsage) {
    Server server;
    const std::string send_usage = "usage: ruk send NAME MESSAGE...   (or: send NAME - to read it from stdin)";
    const std::string swap_usage = "usage: ruk swap-window WINDOW [OTHER]   (OTHER defaults to the current window)";
    const std::string notify_usage = "usage: ruk notify [on|off|test]";
    expect_replies(
        server, std::nullopt,
        {
            {{}, false, "no command"},
            {{"name", "a", "b"}, false, "usage: ruk name [NAME]"},
            {{"rename"}, false, "usage: ruk rename OLD NEW"},
            {{"rename", "a"}, false, "usage: ruk rename OLD NEW"},
            {{"rename", "a", "b", "c"}, false, "usage: ruk rename OLD NEW"},
            {{"swap-window"}, false, swap_usage},
            {{"swap-window", "1", "2", "3"}, false, swap_usage},
            {{"send"}, false, send_usage},
            {{"send", "api"}, false, send_usage},
            {{"connect"}, false, "usage: ruk connect HOST [REMOTE-RUK-COMMAND]"},
            {{"disconnect"}, false, "usage: ruk disconnect HOST"},
            {{"disconnect", "a", "b"}, false, "usage: ruk disconnect HOST"},
            {{"new", "claude"}, false, "usage: ruk new RUNTIME [--name NAME] [--on HOST] [-- AGENT-ARGS...]"},
            {{"notify", "on", "now"}, false, notify_usage},
            {{"notify", "loud"}, false, notify_usage},
            {{"agents", "all"}, false, "usage: ruk agents"},
            {{"hosts", "all"}, false, "usage: ruk hosts"},
            {{"version", "x"}, false, "usage: ruk version"},
            {{"frobnicate"}, false, "usage: ruk agents"},
            {{"Agents"}, false, "usage: ruk agents"},
            // What the command line runs itself is no command of the server.
            {{"kill-server"}, false, "usage: ruk agents"},
            {{"--help"}, false, "usage: ruk agents"},
            {{"update", "check"}, false, "usage: ruk agents"},
        });
}

TEST(NameCommands, ShowSetRenameOutsideAndInside) {
    Server server;
    const WindowId w0 = add_window(server, 0).id;
    const WindowId api = add_window(server, 1, "api").id;
    add_window(server, 5);
    // Machine 0 is this server's own windows, and w0 is the id of the window numbered 0.
    const View in_w0{0, w0};

    expect_replies(server, std::nullopt,
                   {{{"name"}, false, "not running inside a ruk window"},
                    {{"name", "x"}, false, "not running inside a ruk window"}});
    // From the prompt, on a machine that is gone meanwhile.
    expect_replies(server, View{1, 7},
                   {{{"name"}, false, "window is gone"}, {{"name", "x"}, false, "machine 1 is not connected"}});
    // Local machine, but no window has id 99.
    expect_replies(server, View{0, 99}, {{{"name"}, false, "window is gone"}});
    // The cases depend on their order: "web" is set and then read back, and rename then finds
    // "web" taken. The last case renames window 5 by its number, not by name.
    expect_replies(server, in_w0,
                   {
                       {{"name"}, false, "window 0 has no name"},
                       {{"name", "12"}, false, "name may not be only digits (those refer to window numbers)"},
                       {{"name", "api"}, false, "name 'api' is already taken"},
                       {{"name", "web"}, true, ""},
                       {{"name"}, true, "web"},
                       {{"rename", "nope", "x"}, false, "no window named 'nope'"},
                       {{"rename", "api", "web"}, false, "name 'web' is already taken"},
                       {{"rename", "api", "srv"}, true, ""},
                       {{"rename", "5", "by-number"}, true, ""},
                   });
    EXPECT_EQ(find_window(server.local, api)->name, "srv");
    // A rename clears name_is_default, so the name counts as chosen rather than default.
    EXPECT_FALSE(find_window(server.local, api)->name_is_default);
    EXPECT_EQ(server.local.windows.back()->name, "by-number");
}

// Window ids stay fixed while numbers change, so the windows are tracked by id across swaps.
TEST(SwapCommand, UsesTheCallersWindowAsTheOther) {
    Server server;
    for (uint32_t n : {0u, 3u, 5u}) add_window(server, n);
    const WindowId five = server.local.windows[2]->id;
    const WindowId three = server.local.windows[1]->id;
    // Only one window is named, so the caller's window (number 5) is the other. The two windows
    // exchange numbers 3 and 5.
    expect_replies(server, View{0, five}, {{{"swap-window", "3"}, true, ""}});
    EXPECT_EQ(find_window(server.local, five)->number, 3u);
    EXPECT_EQ(find_window(server.local, three)->number, 5u);
    // The list is still in number order after the swap.
    EXPECT_EQ(numbers(server), (std::vector<uint32_t>{0, 3, 5}));

    // Number 9 is free, so the caller's window, now numbered 3, simply moves there, leaving 0, 5,
    // 9.
    expect_replies(server, View{0, five}, {{{"swap-window", "9"}, true, ""}});
    EXPECT_EQ(numbers(server), (std::vector<uint32_t>{0, 5, 9}));
    // From outside a window, two numbers that match no window are refused, and a single argument
    // has no caller window to fall back on.
    expect_replies(
        server, std::nullopt,
        {{{"swap-window", "7", "8"}, false, "no window 7 or 8"},
         {{"swap-window", "0"}, false, "not running inside a ruk window; name both: swap-window WINDOW OTHER"}});
}

// The text after the last @ names the machine, so "me@x@box" looks for 'box'. No machine is
// connected, so both sends fail before lookup. An unknown local name fails even when the message
// is several words.
TEST(SendCommand, RefusalsBeforeTheQueue) {
    Server server;
    add_agent(server, 0, "api", Runtime::Claude, AgentState::Idle);
    expect_replies(
        server, std::nullopt,
        {{{"send", "api@build-7", "hi"},
          false,
          "no machine 'build-7': not connected to any (add one with: ruk connect HOST)"},
         {{"send", "me@x@box", "hi"}, false, "no machine 'box': not connected to any (add one with: ruk connect HOST)"},
         {{"send", "nobody", "hi", "there"}, false, "no agent named 'nobody' (see: ruk agents)"}});
}

// The sender is the caller's window name, or its number when it has none ("4"). It is empty when
// the caller is on another machine (View{1, …}) or outside any window.
TEST(SendCommand, TheCallersWindowSignsTheMessage) {
    Server server;
    const WindowId api = add_agent(server, 0, "api", Runtime::Claude, AgentState::Idle).id;
    const WindowId shell = add_window(server, 4).id;
    Window& busy = add_agent(server, 7, "busy", Runtime::Codex, AgentState::Working);
    const std::string queued = "queued for busy (it is working); it will be delivered when busy is idle";
    // A window can't message itself. Because busy is working, the message is queued and the reply
    // says so.
    expect_replies(server, View{0, api},
                   {{{"send", "api", "hi"}, false, "can't send a message to yourself"},
                    {{"send", "busy", "from", "api"}, true, queued}});
    // "7" addresses busy by its window number, and the message words are joined with single
    // spaces.
    expect_replies(server, View{0, shell}, {{{"send", "7", "from", "four"}, true, queued}});
    expect_replies(server, View{1, api}, {{{"send", "busy", "remote"}, true, queued}});
    expect_replies(server, std::nullopt, {{{"send", "busy", "outside"}, true, queued}});

    // One queued message per accepted send, kept in the order sent.
    ASSERT_EQ(busy.queue.size(), 4u);
    const std::pair<std::string, std::optional<std::string>> want[] = {
        {"from api", "api"}, {"from four", "4"}, {"remote", std::nullopt}, {"outside", std::nullopt}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(busy.queue[i].text, want[i].first);
        EXPECT_EQ(busy.queue[i].sender, want[i].second);
    }
}

TEST(AgentsTable, ColumnsFollowDisplayWidthsAndMarkTheCaller) {
    Server server;
    server.core.host_name = "laptop";
    // Wide characters are two columns but three bytes: padding by bytes would
    // leave this column too wide.
    add_agent(server, 0, "api", Runtime::Claude, AgentState::Working,
              protocol::Location{"/w/日本語プロジェクト/", "機能"});
    const WindowId web = add_agent(server, 2, "web", Runtime::Codex, AgentState::Idle, std::nullopt, /*done=*/true).id;
    add_window(server, 1);  // a plain shell has no row
    add_agent(server, 3, std::nullopt, Runtime::Other, AgentState::NeedsInput,
              protocol::Location{"/w/x", std::nullopt});

    // "(you)" marks the caller's row. A done agent shows "done" instead of idle, an unnamed agent
    // and Runtime::Other both show "agent", and the project is the last part of the path, ignoring
    // a trailing slash.
    EXPECT_EQ(run_command(server, {"agents"}, View{0, web}).text,
              "NAME       WINDOW  AGENT   STATE        QUEUED  PROJECT             BRANCH\n"
              "api        0       claude  working      0       日本語プロジェクト  機能\n"
              "web (you)  2       codex   done         0       -                   -\n"
              "agent      3       agent   needs-input  0       x                   -");

    Server empty;
    // A server with no agents still answers ok, with the header alone and no trailing blanks.
    const auto reply = run_command(empty, {"agents"}, std::nullopt);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "NAME  WINDOW  AGENT  STATE  QUEUED  PROJECT  BRANCH");
}

// Once any remote machine exists a HOST column appears. It shows the short name, so
// "me@build-7.example.com" becomes "build-7", and local rows show the server's host_name.
TEST(AgentsTable, HostColumnWithRemoteMachines) {
    Server server;
    server.core.host_name = "laptop";
    add_agent(server, 0, "api", Runtime::Claude, AgentState::Idle);
    protocol::AgentInfo pi{.kind = "pi",
                           .state = "needs_input",
                           .location = protocol::Location{"C:\\src\\tool", "dev"},
                           .queued = 3,
                           .overdue = true};
    protocol::AgentInfo fresh{
        .kind = "grok", .state = "working", .location = std::nullopt, .queued = 2, .overdue = false};
    const MachineId build = add_machine(
                                server, "me@build-7.example.com", true,
                                {remote_shell(1, 0), remote_agent(2, 4, "remote", pi), remote_agent(3, 6, "g", fresh)})
                                .id;
    add_machine(server, "gpu", false, {remote_agent(1, 1, "trainer", fresh)});

    // The caller is matched by machine id and window id, not window number: id 2 is shown as
    // window 4. A disconnected machine's agents show "unreachable", and remote state "needs_input"
    // is printed "needs-input".
    EXPECT_EQ(run_command(server, {"agents"}, View{build, 2}).text,
              "NAME          HOST     WINDOW  AGENT   STATE        QUEUED  PROJECT  BRANCH\n"
              "api           laptop   0       claude  idle         0       -        -\n"
              "remote (you)  build-7  4       pi      needs-input  3       tool     dev\n"
              "g             build-7  6       grok    working      0       -        -\n"
              "trainer       gpu      1       grok    unreachable  0       -        -");
}

// With no machines, a hint is returned as an ok reply instead of a table.
TEST(HostsTable, StatusCountsAndVersions) {
    Server server;
    EXPECT_EQ(run_command(server, {"hosts"}, std::nullopt).text,
              "no machines connected (add one with: ruk connect HOST)");
    EXPECT_TRUE(run_command(server, {"hosts"}, std::nullopt).ok);

    protocol::AgentInfo claude{
        .kind = "claude", .state = "idle", .location = std::nullopt, .queued = 0, .overdue = false};
    Machine& old = add_machine(server, "me@build-7.example.com", true,
                               {remote_shell(1, 0), remote_agent(2, 1, "a", claude), remote_agent(3, 2, "b", claude)});
    old.release = "0.1.3";
    old.build = 100;
    Machine& current = add_machine(server, "box", true, {remote_shell(1, 0)});
    current.release = "0.1.5";
    current.build = 200;
    add_machine(server, "ancient", true);
    // A disconnected machine with a status shows that status. Without one it shows "offline".
    add_machine(server, "10.0.0.5", false).status = "connecting…";
    add_machine(server, "gone", false);
    // With a newer release announced, a machine behind it gets an "(update to …)" hint and one on
    // it gets none. A connected machine that reports no release shows "older than 0.1.0", and a
    // disconnected one shows "-". WINDOWS counts shells, while AGENTS counts only windows with an
    // agent.
    server.core.available_release = "0.1.5";
    server.core.announced_build = 200;

    EXPECT_EQ(run_command(server, {"hosts"}, std::nullopt).text,
              "HOST                    STATUS       WINDOWS  AGENTS  RUK\n"
              "me@build-7.example.com  online       3        2       0.1.3 (update to 0.1.5)\n"
              "box                     online       1        0       0.1.5\n"
              "ancient                 online       0        0       older than 0.1.0\n"
              "10.0.0.5                connecting…  0        0       -\n"
              "gone                    offline      0        0       -");
}

TEST(VersionCommand, NamesANewerRelease) {
    Server server;
    EXPECT_EQ(run_command(server, {"version"}, std::nullopt).text, version_line());
    // Once the server knows of a newer release, version adds a second line naming it.
    server.core.available_release = "0.1.5";
    const auto reply = run_command(server, {"version"}, std::nullopt);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, version_line() + "\nlatest: 0.1.5 (run `ruk update`)");
}

TEST(NotifyCommand, TestSaysWhereTheNoticeWent) {
    Server server;
    // The Terminal notifier can only reach an attached client, so with none attached the test
    // notice fails.
    server.alerts.notifier = {NotifierKind::Terminal, ""};
    auto reply = run_command(server, {"notify", "test"}, std::nullopt);
    EXPECT_FALSE(reply.ok) << "nobody to tell";
    EXPECT_EQ(reply.text,
              "the test notification went nowhere: no desktop notifier here (notify-send needs a "
              "graphical session) and no client attached (attach with: ruk)");

    // The returned Fd keeps the client attached for the rest of the test.
    Fd client = test::attach_socket_client(server);
    reply = run_command(server, {"notify", "test"}, std::nullopt);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "sent a test notification through the attached terminal (bell and OSC 777)");
}

struct NewCase {
    Words words;
    std::optional<NewAgentRequest> want;
    std::string error;
};

// Options may come before or after the runtime, and a repeated --name or --on keeps its last
// value. Everything after "--" goes to the agent untouched, even "--name". "--" before the runtime
// leaves none, which gives the usage line. A missing option value or a second runtime word also
// gives usage, and "agent" is not a runtime word.
TEST(NewArgs, OptionsRuntimeAndAgentArguments) {
    const std::string usage = "usage: ruk new RUNTIME [--name NAME] [--on HOST] [-- AGENT-ARGS...]";
    const NewCase cases[] = {
        {{"claude"}, NewAgentRequest{"claude", {}, std::nullopt, std::nullopt}, ""},
        {{"--name", "fixer", "codex", "--on", "box", "--", "--model", "x", "--name"},
         NewAgentRequest{"codex", {"--model", "x", "--name"}, "fixer", "box"},
         ""},
        {{"pi", "--name", "a", "--name", "b", "--on", "h1", "--on", "h2"}, NewAgentRequest{"pi", {}, "b", "h2"}, ""},
        {{"grok", "--"}, NewAgentRequest{"grok", {}, std::nullopt, std::nullopt}, ""},
        {{"--", "claude"}, std::nullopt, usage},
        {{"claude", "--model"}, std::nullopt, "unknown option '--model'; " + usage},
        {{"claude", "-"}, std::nullopt, "unknown option '-'; " + usage},
        {{"claude", "--name"}, std::nullopt, usage},
        {{"claude", "--on"}, std::nullopt, usage},
        {{"claude", "codex"}, std::nullopt, usage},
        {{}, std::nullopt, usage},
        {{"--name", "x"}, std::nullopt, usage},
        {{"gpt"}, std::nullopt, "unknown runtime 'gpt' (use one of: claude, codex, opencode, pi, grok)"},
        {{"agent"}, std::nullopt, "unknown runtime 'agent' (use one of: claude, codex, opencode, pi, grok)"},
        {{"claude", "--name", "7"}, std::nullopt, "name may not be only digits (those refer to window numbers)"},
        {{"claude", "--name", "a b"}, std::nullopt, "name may not contain ' ' (use letters, digits, - _ .)"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& w : c.words) trace += "[" + w + "]";
        SCOPED_TRACE(trace);
        const auto got = parse_new_args(c.words);
        // Compares the parsed request when want is set, and otherwise the error message.
        test::expect_value_or_error(got, c.want, c.error);
    }
}

TEST(NewOnHost, TheMachineMustBeConnectedAndNewEnough) {
    Server server;
    const Words words{"claude", "--on", "build-7"};
    // The result is either an error or an optional text, and value_or("") turns no text into an
    // empty string.
    auto answer = [&] {
        auto r = start_new_agent(server, words, std::nullopt);
        return r ? r->value_or("") : r.error().message;
    };
    EXPECT_EQ(answer(), "no machine 'build-7': not connected to any (add one with: ruk connect HOST)");
    add_machine(server, "me@build-7.example.com", true);
    // "build-7" finds the machine by its short name. A connected machine that reports no release
    // is treated as too old to start agents.
    EXPECT_EQ(answer(), "ruk on build-7, is too old to start agents; update it there");
}

struct CompletionCase {
    std::string input;
    std::string want;
    std::optional<std::string> hint;
};

// A unique command prefix completes with a trailing space. An ambiguous prefix stays as typed and
// lists its matches in prompt order, and matching is case-sensitive. Window arguments complete to
// the common prefix: the first argument of send and rename, and both arguments of swap-window. The
// arguments of connect and notify are not completed.
TEST(Completion, CommandsThenWindowNames) {
    const Words names{"proj-claude", "proj-codex", "api", "web@box"};
    const CompletionCase cases[] = {
        {"sw", "swap-window ", std::nullopt},
        {"n", "n", "name  notify"},
        {"", "", "swap-window  rename  name  send  connect  disconnect  notify"},
        {"x", "x", std::nullopt},
        {"Sw", "Sw", std::nullopt},
        {"send p", "send proj-c", "proj-claude  proj-codex"},
        {"send proj-cl", "send proj-claude ", std::nullopt},
        {"send api hel", "send api hel", std::nullopt},
        {"rename a", "rename api ", std::nullopt},
        {"rename api a", "rename api a", std::nullopt},
        {"swap-window api w", "swap-window api web@box ", std::nullopt},
        {"swap-window ", "swap-window ", "proj-claude  proj-codex  api  web@box"},
        {"connect a", "connect a", std::nullopt},
        {"connect build-7 r", "connect build-7 r", std::nullopt},
        {"notify o", "notify o", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto got = complete_command_line(c.input, names);
        EXPECT_EQ(got.input, c.want);
        EXPECT_EQ(got.hint, c.hint);
    }
}

TEST(Completion, CommonPrefixStopsAtWholeCharacters) {
    // "é" and "è" share their first byte.
    const auto got = complete_command_line("send c", {"café", "cafè"});
    // The common prefix stops before the shared lead byte, so no partial UTF-8 sequence is
    // inserted into the input.
    EXPECT_EQ(got.input, "send caf");
    EXPECT_EQ(got.hint, "café  cafè");
}

TEST(FormatTable, PaddingAndTrailingBlanks) {
    // Each column is as wide as its widest cell plus two, counted in display columns, so "中" fills
    // two like "BB". Trailing empty cells and blanks are dropped, which leaves "xyz" alone on its
    // line.
    EXPECT_EQ(format_table({{"A", "BB", "C"}, {"xyz", "", ""}, {"w", "中", "q"}}),
              "A    BB  C\n"
              "xyz\n"
              "w    中  q");
}

}  // namespace
}  // namespace ruk
