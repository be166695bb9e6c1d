// Agent detection and state reading on made-up processes and screens: the
// name rule, the interpreter rule, the walk of a window's process tree, the
// Windows command-line splitting, the reading of screens and the debounce.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

#include "agents/agent.h"
#include "agents/detect.h"
#include "agents/state.h"
#include "procs/command_line.h"
#include "procs/process_tree.h"
#include "screen/screen.h"
#include "test_support.h"

namespace ruk {
namespace {

using Args = std::vector<std::string>;

// ---- names ---------------------------------------------------------------

struct NameCase {
    // The base name of a program, as given to runtime_of_name.
    std::string_view name;
    std::optional<Runtime> want;
};

// Names match exactly and case matters, so "pip" is not pi. A codex release build is "codex-"
// followed by anything, even nothing; a grok release build needs "grok-linux-".
const NameCase NAME_CASES[] = {
    {"claude", Runtime::Claude},
    {"Claude", std::nullopt},
    {"codex", Runtime::Codex},
    {"Codex", std::nullopt},
    {"codex-", Runtime::Codex},
    {"codex-x86_64-pc-windows-msvc", Runtime::Codex},
    {"codexx", std::nullopt},
    {"opencode", Runtime::Opencode},
    {"pi", Runtime::Pi},
    {"pip", std::nullopt},
    {"grok", Runtime::Grok},
    {"grok-linux-x64", Runtime::Grok},
    {"grok-linux-", Runtime::Grok},
    {"grok-linux", std::nullopt},
    {"grok-windows", std::nullopt},
    {"", std::nullopt},
};

TEST(RuntimeOfName, ExactNamesAndReleaseBuilds) {
    for (const auto& c : NAME_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime_of_name(c.name), c.want);
    }
}

TEST(ParseRuntime, AcceptsTheFiveNamesOnly) {
    for (Runtime r : {Runtime::Claude, Runtime::Codex, Runtime::Opencode, Runtime::Pi, Runtime::Grok}) {
        // Every runtime's name parses back to that same runtime.
        auto got = parse_runtime(runtime_name(r));
        ASSERT_TRUE(got) << runtime_name(r);
        EXPECT_EQ(*got, r);
    }
    for (std::string_view bad : {"agent", "other", "Claude", "gemini", ""}) {
        auto got = parse_runtime(bad);
        ASSERT_FALSE(got) << bad;
        // The error quotes the rejected text, even when it is empty, and lists the five names in
        // this order.
        EXPECT_EQ(got.error().message,
                  "unknown runtime '" + std::string(bad) + "' (use one of: claude, codex, opencode, pi, grok)");
    }
}

// ---- examining one process ---------------------------------------------------

struct Process {
    // nullopt stands for a detail that cannot be read, as happens with processes of other users.
    // cwd defaults so that the tables can give just the executable and the command line.
    std::optional<std::string> exe;
    std::optional<Args> command_line;
    std::optional<std::string> cwd = std::nullopt;
};

// A probe over a table of processes, counting what it was asked.
struct FakeSystem {
    std::map<pid_t, Process> processes;
    std::map<pid_t, int> asked;  // executable reads per pid
    // Counted so a test can prove that the command line was never read.
    std::map<pid_t, int> command_lines_read;

    // The lambdas capture this, so the FakeSystem must outlive the probe. A pid missing from the
    // table reads as nullopt everywhere, like a process that is gone.
    ProcessProbe probe() {
        ProcessProbe p;
        p.executable = [this](pid_t pid) -> std::optional<std::string> {
            ++asked[pid];
            auto it = processes.find(pid);
            return it == processes.end() ? std::nullopt : it->second.exe;
        };
        p.command_line = [this](pid_t pid) -> std::optional<Args> {
            ++command_lines_read[pid];
            auto it = processes.find(pid);
            return it == processes.end() ? std::nullopt : it->second.command_line;
        };
        p.cwd = [this](pid_t pid) -> std::optional<std::string> {
            auto it = processes.find(pid);
            return it == processes.end() ? std::nullopt : it->second.cwd;
        };
        return p;
    }
};

struct ExamineCase {
    const char* what;
    Process process;
    std::optional<Runtime> want;
};

// First the executable's name, with the directory and a trailing .exe removed. Then the first
// argument of the command line. Then, for an interpreter or package runner such as node, nodejs,
// bun, deno, npx or bunx, the first argument that is not an option, not an option's value and not
// a subcommand: a known package path or name, or a .js or .mjs script named after an agent. A file
// under a "versions" directory counts only when the directory above it is named after an agent.
const ExamineCase EXAMINE_CASES[] = {
    {"executable name", {"/usr/local/bin/claude", Args{"claude"}}, Runtime::Claude},
    {"windows path and .EXE", {"C:\\Users\\me\\bin\\claude.EXE", std::nullopt}, Runtime::Claude},
    {"release build of codex", {"/opt/codex-x86_64-unknown-linux-musl", std::nullopt}, Runtime::Codex},
    {"case matters", {"/usr/bin/Codex", Args{"Codex"}}, std::nullopt},
    {"a shell", {"/usr/bin/bash", Args{"-bash"}}, std::nullopt},
    {"retitled process: the command line decides", {"/usr/bin/node", Args{"claude", "--resume"}}, Runtime::Claude},
    {"unreadable executable", {std::nullopt, Args{"/home/me/.local/bin/opencode"}}, Runtime::Opencode},
    {"claude package, backslashes",
     {"C:\\Program Files\\nodejs\\node.exe",
      Args{"C:\\Program Files\\nodejs\\node.exe", "C:\\Users\\me\\node_modules\\@anthropic-ai\\claude-code\\cli.js"}},
     Runtime::Claude},
    {"codex package under bun",
     {"/usr/bin/bun", Args{"bun", "/x/node_modules/@openai/codex/bin/codex.js"}},
     Runtime::Codex},
    {"pi package under npx",
     {"/usr/bin/npx", Args{"npx", "/usr/lib/node_modules/@mariozechner/pi-coding-agent/dist/cli.js"}},
     Runtime::Pi},
    {"pi-coding-agent needs both slashes", {"/usr/bin/node", Args{"node", "pi-coding-agent/cli.js"}}, std::nullopt},
    {"script named after an agent, .mjs", {"/usr/bin/node", Args{"node", "C:\\x\\opencode.mjs"}}, Runtime::Opencode},
    {"script named after an agent, .js, deno", {"/usr/bin/deno", Args{"deno", "grok.js"}}, Runtime::Grok},
    {"bunx with a bare name", {"/usr/bin/bunx", Args{"bunx", "codex"}}, Runtime::Codex},
    {"interpreter named node.EXE", {std::nullopt, Args{"D:\\tools\\node.EXE", "D:\\a\\pi.js"}}, Runtime::Pi},
    {"other script extensions do not count", {"/usr/bin/node", Args{"node", "claude.ts"}}, std::nullopt},
    {"node without a script", {"/usr/bin/node", Args{"node"}}, std::nullopt},
    {"not an interpreter", {"/usr/bin/python3", Args{"python3", "/x/@anthropic-ai/claude-code/cli.js"}}, std::nullopt},
    {"empty command line", {"/usr/bin/node", Args{}}, std::nullopt},
    {"nothing readable", {std::nullopt, std::nullopt}, std::nullopt},
    // Interpreter options, subcommands and package runners before the script.
    {"options before the script",
     {"/usr/bin/node", Args{"node", "--no-deprecation", "/x/node_modules/.bin/grok"}},
     Runtime::Grok},
    {"a preloaded module is not the script",
     {"/usr/bin/node", Args{"node", "--require", "/x/claude.js", "/p/node_modules/@openai/codex/bin/codex.js"}},
     Runtime::Codex},
    {"only options", {"/usr/bin/node", Args{"node", "--inspect", "-r", "/x/claude.js"}}, std::nullopt},
    {"deno run", {"/usr/bin/deno", Args{"deno", "run", "-A", "npm:@anthropic-ai/claude-code"}}, Runtime::Claude},
    {"bun run, real package path",
     {"/usr/bin/bun", Args{"bun", "run", "/x/node_modules/@vibe-kit/grok-cli/dist/index.js"}},
     Runtime::Grok},
    {"npx with a versioned package", {"/usr/bin/node", Args{"npx", "-y", "opencode-ai@latest"}}, Runtime::Opencode},
    {"bunx with a scoped package", {"/usr/bin/bun", Args{"bunx", "@mariozechner/pi-coding-agent"}}, Runtime::Pi},
    {"node by its Debian name",
     {"/usr/bin/nodejs", Args{"nodejs", "/usr/lib/node_modules/@vibe-kit/grok-cli/dist/index.js"}},
     Runtime::Grok},
    {"a package name inside another name",
     {"/usr/bin/node", Args{"node", "/x/my-opencode-ai-fork/index.js"}},
     std::nullopt},
    {"a common script name", {"/usr/bin/node", Args{"node", "/x/dist/index.js"}}, std::nullopt},
    // Native binaries that an update replaced or keeps by version.
    {"a versioned install",
     {"/home/me/.local/share/claude/versions/2.1.3", Args{"/home/me/.local/share/claude/versions/2.1.3"}},
     Runtime::Claude},
    {"another program's versions", {"/opt/app/versions/2.1.3", std::nullopt}, std::nullopt},
};

TEST(Examine, NameRuleThenCommandLineThenInterpreterRule) {
    // A fresh FakeSystem for each case, with the process at pid 7.
    for (const auto& c : EXAMINE_CASES) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        sys.processes[7] = c.process;
        EXPECT_EQ(examine(7, sys.probe()), c.want);
    }
}

TEST(Examine, ReadsTheCommandLineOnlyWhenTheExecutableDidNotDecide) {
    FakeSystem sys;
    // Pid 7's executable decides by itself; pid 8 runs node under the name claude, so only its
    // command line can decide.
    sys.processes[7] = {"/usr/bin/claude", Args{"claude"}};
    sys.processes[8] = {"/usr/bin/node", Args{"claude"}};
    EXPECT_EQ(examine(7, sys.probe()), Runtime::Claude);
    EXPECT_EQ(sys.command_lines_read[7], 0);
    EXPECT_EQ(examine(8, sys.probe()), Runtime::Claude);
    EXPECT_EQ(sys.command_lines_read[8], 1);
}

// An update that replaces an agent's binary while it runs: the kernel then
// names the executable ".../claude (deleted)". The command line does not
// help here: the program was started under another name.
TEST(Examine, AnAgentWhoseBinaryWasReplacedWhileItRuns) {
    test::TempDir dir;
    // A copy of sleep named claude, run under the name "sleeper", so only the executable path can
    // name the agent.
    const std::string binary = dir / "claude";
    test::write_file(binary, test::read_file("/bin/sleep"));
    ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child closes the read end and makes the write end close on exec; the parent closes its
    // own write end, so the read below gets end of file once the child's copy is closed.
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
        ::execl(binary.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    const bool started = ::read(ready[0], &byte, 1) == 0;  // closed by the exec
    ::close(ready[0]);
    ::unlink(binary.c_str());
    const auto kind = examine(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(kind, Runtime::Claude);
}

TEST(ProgramFileName, EitherSlashAndExeInAnyCase) {
    // Both kinds of slash split the path, and only the last component is kept. A single trailing
    // .exe, in any case, is dropped, so "a.exe.exe" keeps one, and a name that is nothing but
    // ".exe" becomes empty.
    EXPECT_EQ(program_file_name("/usr/bin/node"), "node");
    EXPECT_EQ(program_file_name("C:\\bin/x\\Node.Exe"), "Node");
    EXPECT_EQ(program_file_name("a.exe.exe"), "a.exe");
    EXPECT_EQ(program_file_name(".exe"), "");
    EXPECT_EQ(program_file_name("dir/"), "");
}

// ---- walking a window's tree ----------------------------------------------------

struct TreeCase {
    const char* what;
    // Entries list the pids in the order given, which is not always ascending, to show that the
    // walk sorts children itself.
    std::vector<sys::ProcessEntry> tree;  // (pid, parent)
    std::map<pid_t, Process> processes;
    pid_t foreground;
    // The window's root process is always pid 100. A foreground pid of 0 or 100 points at no
    // candidate child.
    std::optional<DetectedAgent> want;
};

const Process SHELL{"/usr/bin/bash", Args{"bash"}};
const Process PWSH{"C:\\Program Files\\PowerShell\\7\\pwsh.exe", Args{"pwsh"}};
// The executable doubles as the command line's only argument.
Process agent(const char* exe, std::optional<std::string> cwd) { return {exe, Args{exe}, std::move(cwd)}; }

// The root is examined first. Then its descendants are walked depth first, children in ascending
// pid order, and the walk never goes below an agent. Among siblings the foreground one wins, but
// the walk does not pass an outer agent to reach a foreground agent below it. A process that
// cannot be read is looked through to its children.
const TreeCase TREE_CASES[] = {
    {"the shell is examined, then its child",
     {{100, 1}, {200, 100}},
     {{100, PWSH}, {200, agent("C:\\bin\\claude.exe", "C:\\src\\app")}},
     200,
     DetectedAgent{Runtime::Claude, 200, "C:\\src\\app"}},
    {"no agent anywhere",
     {{100, 1}, {200, 100}, {300, 200}},
     {{100, SHELL}, {200, SHELL}, {300, SHELL}},
     300,
     std::nullopt},
    {"an agent started by an agent: the outer one",
     {{100, 1}, {200, 100}, {300, 200}},
     {{100, SHELL}, {200, agent("codex", "/p")}, {300, agent("claude", "/q")}},
     300,
     DetectedAgent{Runtime::Codex, 200, "/p"}},
    {"two siblings: the foreground one",
     {{100, 1}, {200, 100}, {300, 100}},
     {{100, SHELL}, {200, agent("claude", "/a")}, {300, agent("codex", "/b")}},
     300,
     DetectedAgent{Runtime::Codex, 300, "/b"}},
    {"two siblings, foreground elsewhere: the first found",
     {{100, 1}, {300, 100}, {200, 100}},
     {{100, SHELL}, {200, agent("claude", "/a")}, {300, agent("codex", "/b")}},
     100,
     DetectedAgent{Runtime::Claude, 200, "/a"}},
    {"depth first, smallest child first",
     {{100, 1}, {300, 100}, {310, 300}, {200, 100}, {250, 200}},
     {{100, SHELL}, {200, SHELL}, {300, SHELL}, {310, agent("claude", "/a")}, {250, agent("pi", "/b")}},
     0,
     DetectedAgent{Runtime::Pi, 250, "/b"}},
    {"an unreadable process is looked through",
     {{100, 1}, {200, 100}},
     {{100, {std::nullopt, std::nullopt}}, {200, agent("grok-linux-x64", std::nullopt)}},
     0,
     DetectedAgent{Runtime::Grok, 200, std::nullopt}},
    {"the root itself", {{100, 1}}, {{100, agent("opencode", "/o")}}, 100, DetectedAgent{Runtime::Opencode, 100, "/o"}},
};

TEST(DetectAgent, WalksTheWindowTree) {
    for (const auto& c : TREE_CASES) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        sys.processes = c.processes;
        // Snapshot trees sort each parent's children, so the order of the entries in the case does
        // not matter.
        const auto tree = ProcessTree::from_snapshot(c.tree);
        EXPECT_EQ(detect_agent(tree, 100, c.foreground, sys.probe()), c.want);
    }
}

TEST(DetectAgent, NeverLooksBelowAnAgentNorOutsideTheWindow) {
    FakeSystem sys;
    sys.processes = {{100, SHELL}, {200, agent("codex", "/p")}, {300, SHELL}, {400, SHELL}};
    // 300 runs below the agent; 400 is another window's process.
    const std::vector<sys::ProcessEntry> entries{{100, 1}, {200, 100}, {300, 200}, {400, 1}, {0, 0}};
    int listed = 0;
    // A tree that lists children only on request, counting each listing.
    ProcessTree tree([&](pid_t pid) {
        ++listed;
        std::vector<pid_t> out;
        for (const auto& e : entries)
            if (e.parent == pid && e.pid != 0) out.push_back(e.pid);
        return out;
    });
    ASSERT_TRUE(detect_agent(tree, 100, 0, sys.probe()));
    // count is used rather than operator[], which would insert the pid and make the check
    // meaningless.
    EXPECT_EQ(sys.asked.count(300), 0u);
    EXPECT_EQ(sys.asked.count(400), 0u);
    // Pid 200 is an agent, so its children are never asked for; the only listing is the one for
    // pid 100.
    EXPECT_EQ(listed, 1) << "only the shell's children are listed";
    // The same tree serves a second window without listing again.
    ASSERT_TRUE(detect_agent(tree, 100, 0, sys.probe()));
    EXPECT_EQ(listed, 1);
}

TEST(ProcessTree, SnapshotChildrenAscendingWithoutPidZero) {
    const std::vector<sys::ProcessEntry> entries{{30, 1}, {10, 1}, {20, 1}, {0, 1}, {40, 30}};
    const auto tree = ProcessTree::from_snapshot(entries);
    // Children come out ascending whatever the snapshot's order, and the entry with pid 0 is
    // dropped.
    EXPECT_EQ(tree.children(1), (std::vector<pid_t>{10, 20, 30}));
    EXPECT_EQ(tree.children(30), (std::vector<pid_t>{40}));
    // A pid with no entries gives an empty list, not an error.
    EXPECT_TRUE(tree.children(99).empty());
}

TEST(ProcessTree, TheLiveTreeSeesOurOwnChildren) {
    // A real child of this test process is listed under it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto tree = build_process_tree();
    const auto& children = tree.children(::getpid());
    const bool found = std::find(children.begin(), children.end(), child) != children.end();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(found);
}

// ---- Windows command lines ---------------------------------------------------------

struct SplitCase {
    std::string_view line;
    Args want;
};

// Spaces and tabs separate arguments. Backslashes are literal unless they come before a quote: 2n
// of them give n and a quote that opens or closes, while 2n+1 give n and a literal quote. Two
// quotes inside a quoted part give one literal quote, quoted and unquoted pieces join into one
// argument, and a quote left open takes the rest of the line.
const SplitCase SPLIT_CASES[] = {
    {"", {}},
    {"prog", {"prog"}},
    {"\"C:\\Program Files\\app.exe\" a b", {"C:\\Program Files\\app.exe", "a", "b"}},
    {"C:\\x\\node.exe \"C:\\a b\\cli.js\" --x", {"C:\\x\\node.exe", "C:\\a b\\cli.js", "--x"}},
    // The program name takes no escapes: its quote ends at the next quote.
    {"\"p\\\"q\" r", {"p\\", "q r"}},
    {"\"C:\\x y\\p.exe", {"C:\\x y\\p.exe"}},
    {"p \t a\t\tb  ", {"p", "a", "b"}},
    {"p \"\"", {"p", ""}},
    {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},
    {"p a\\\\\"b c\"", {"p", "a\\b c"}},
    {"p a\\\\\\\"b", {"p", "a\\\"b"}},
    {"p \\\"x\\\"", {"p", "\"x\""}},
    {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
    {"p \"a b\"c d", {"p", "a bc", "d"}},
    {"p \"unterminated arg", {"p", "unterminated arg"}},
};

TEST(SplitWindowsCommandLine, ProgramNameThenQuotedAndEscapedArguments) {
    for (const auto& c : SPLIT_CASES) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_windows_command_line(c.line), c.want);
    }
}

// ---- reading screens ------------------------------------------------------------------

// A screen of that size showing the lines at its top.
AgentState reading(const std::vector<std::string>& lines, int rows = 24, int cols = 80) {
    // Lines are joined with CRLF, so each one starts at column 0 of its own row, from the top of
    // the screen.
    Screen screen(rows, cols);
    std::string bytes;
    for (size_t i = 0; i < lines.size(); ++i) bytes += (i ? "\r\n" : "") + lines[i];
    screen.feed(bytes);
    return screen_state(screen);
}

struct ScreenCase {
    const char* what;
    std::vector<std::string> lines;
    AgentState want;
};

// Short names, so that each table row fits on one line.
const AgentState IDLE = AgentState::Idle, WORKING = AgentState::Working, ASKS = AgentState::NeedsInput;

// A question beats everything else: an approval row with "allow once" and "reject" on one row, a
// form footer, a pointer at an option beside another option indented by two columns, radio rows,
// footers offering to select or navigate, and text fields asking for a key. After that come the
// interrupt or cancel hints, a braille spinner followed by a blank, and a trailing [stop].
// Anything else reads as idle.
const ScreenCase SCREEN_CASES[] = {
    {"nothing", {}, IDLE},
    {"a plain prompt", {"> ", "  ? for shortcuts"}, IDLE},
    // Approval line.
    {"allow once and reject on one row", {"  Allow once     Allow always     Reject"}, ASKS},
    {"allow once and reject on two rows", {"Allow once", "Reject"}, IDLE},
    // Form line.
    {"form", {"Edit file", "Enter submit · Esc dismiss"}, ASKS},
    {"form halves on two rows: each is a dialog's footer", {"enter submit", "esc dismiss"}, ASKS},
    // Question with a choice.
    {"pointer then option", {"Do you want to proceed?", "❯ 1. Yes", "  2. No"}, ASKS},
    {"option then pointer", {"Would you like to run the following command?", "  1. Yes", "› 2. No"}, ASKS},
    {"arrow pointer, trust question", {"Yes, I trust this folder?", "→ Trust", "  Quit"}, ASKS},
    {"pointer indented, letters", {"Allow this edit?", "   ❯ Yes", "  No"}, ASKS},
    {"letters of any script", {"Do you want to", "❯ 是", "  否"}, ASKS},
    {"pointer without an option beside it", {"Do you want to proceed?", "❯ 1. Yes"}, IDLE},
    {"neighbour not indented", {"Do you want to proceed?", "❯ 1. Yes", "2. No"}, IDLE},
    {"neighbour indented by one", {"Do you want to proceed?", "❯ 1. Yes", " 2. No"}, IDLE},
    {"pointer at a symbol", {"Do you want to proceed?", "❯ ...", "  2. No"}, IDLE},
    {"no question, numbered choices", {"❯ 1. Yes", "  2. No"}, ASKS},
    {"no question, choices by name", {"❯ Yes", "  No"}, IDLE},
    {"question without a choice falls through to the hint",
     {"Do you want to proceed?", "❯ 1. Yes", "✻ Thinking… (esc to interrupt)"},
     WORKING},
    // Radio list.
    {"two radio rows", {"› (●) Allow", "  · (○) Deny"}, ASKS},
    {"radio rows behind bars", {"┃  1 (●) Yes", "┃┃ 2 (○) No"}, ASKS},
    {"one radio row", {"› (●) Allow"}, IDLE},
    {"radio without a marker", {"(●) Allow", "(○) Deny"}, IDLE},
    {"marker of two characters", {"›› (●) Allow", "›› (○) Deny"}, IDLE},
    {"two blanks after the marker", {"›  (●) Allow", "›  (○) Deny"}, IDLE},
    // Interrupt hints.
    {"esc to interrupt", {"✻ Thinking… (12s · esc to interrupt)"}, WORKING},
    {"upper case", {"ESC TO INTERRUPT"}, WORKING},
    {"esc interrupt", {"⠋ ■■■ esc interrupt"}, WORKING},
    {"esc again to interrupt", {"press esc again to interrupt"}, WORKING},
    // Spinners.
    {"braille spinner", {"  ⠹ Working...  "}, WORKING},
    {"braille spinner, upper case", {"⠹ WORKING..."}, WORKING},
    {"blank braille is no spinner", {"⠀ Working..."}, IDLE},
    {"more words after", {"⠹ Working... on it"}, WORKING},
    {"stop marker at the end", {"Thinking 3s          [stop]   "}, WORKING},
    {"stop marker inside", {"[stop] here"}, IDLE},
    // Order.
    {"a question beats a hint", {"esc to interrupt", "allow once | reject"}, ASKS},

    // Menus whatever they ask: a pointer at a numbered choice beside another.
    {"numbered menu, ASCII pointer",
     {"Choose how you want to sign in", "> 1. Sign in with ChatGPT", "  2. Use an API key"},
     ASKS},
    {"numbered menu in a frame", {"│ Trust the files here?", "│ ❯ 1. Yes, proceed", "│   2. No, exit"}, ASKS},
    {"numbered menu, pointer below", {"  1. Dark mode", "› 2. Light mode"}, ASKS},
    {"one numbered choice", {"> 1. Sign in with ChatGPT"}, IDLE},
    // Footers that offer to choose or confirm, also over an interrupt hint.
    {"select footer beats the hint",
     {"✻ Working… (esc to interrupt)", "Which library?", "  Option A", "  Option B",
      "Enter to select · ↑/↓ to navigate · Esc to cancel"},
     ASKS},
    {"navigate footer", {"  Yes", "  No", "↑↓ navigate • Enter select • Esc cancel"}, ASKS},
    {"continue footer", {"Codex can now read this folder.", "Press Enter to continue"}, ASKS},
    {"a cancel key on its own row", {"  Finish signing in via your browser", "", "  Press esc to cancel"}, ASKS},
    {"a cancel key beside the work", {"\u2839 Retrying (1/3) in 2s... (escape to cancel)"}, WORKING},
    {"dialog keys", {"  No sessions yet", "  ctrl+a to show all projects \u00B7 esc to close"}, ASKS},
    {"a dialog's title and close key", {"        Select model                         esc", "        Search"}, ASKS},
    {"a list counter", {"\u2192 Amazon Bedrock", "  Anthropic", "  (1/29)"}, ASKS},
    {"a search field over a choice", {">", "", "\u2192 corpus-model [corpus]"}, ASKS},
    {"a choice on one row", {"Resume Session   \u25C9 Current Folder | \u25CB All"}, ASKS},
    {"the commands under a typed slash",
     {"\u276F /", "\u2500\u2500\u2500\u2500", "  \u276F /add-dir   Add a working directory",
      "    /autocompact   Set how full", "\u2191\u2193 navigate \u2022 Enter/Tab select \u2022 Esc cancel"},
     IDLE},
    {"paths are no commands",
     {"  /root/project/docs/a.md", "  /root/project/docs/b.md", "\u2191\u2193 navigate  enter select"},
     ASKS},
    // Text fields that wait for the user.
    {"key field", {"Paste or type your API key below.", "> "}, ASKS},
    {"code field", {"  Paste code here if prompted", "  >", "", "  esc to cancel"}, ASKS},
    {"paste mentioned in a footer", {"> ", "  ctrl+y to paste deleted text"}, IDLE},
    {"key field, another wording", {"Please enter your Grok API key to continue:", "> "}, ASKS},
    {"a key mentioned", {"Using the API key from OPENAI_API_KEY", "> "}, IDLE},
    // Prompts and answers that look like menus but are not.
    {"idle prompt with a second line",
     {"────", "❯ fix the bug", "  and add a test", "────", "  ? for shortcuts"},
     IDLE},
    {"idle ASCII prompt", {"> please list files", "  in this repository"}, IDLE},
    {"an answer listing numbered items", {"⏺ Here are the files:", "  1. a.txt", "  2. b.txt", "", "> "}, IDLE},
    // Work without the interrupt hint.
    {"escape to cancel", {"Summarizing branch... (escape to cancel)"}, WORKING},
    {"escape to interrupt", {"Working... (escape to interrupt)"}, WORKING},
    {"retrying", {"Retrying (2/3) in 4s..."}, WORKING},
    {"braille spinner before any word", {"  ⠙ Thinking"}, WORKING},
    {"braille spinner in a frame", {"│ ⠙ Reading files"}, WORKING},
    {"braille without a blank", {"⠙Thinking"}, IDLE},
    {"braille art", {"⣿⣿⣷ 45%"}, IDLE},
};

TEST(ScreenState, ReadsTheRowsInOrder) {
    for (const auto& c : SCREEN_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reading(c.lines), c.want);
    }
}

TEST(ScreenState, ReadsTheLastThirtyRowsOfTheActiveGrid) {
    // On 50 rows the top 20 are not read; on 24 all are.
    std::vector<std::string> lines(50, "");
    lines[19] = "esc to interrupt";
    EXPECT_EQ(reading(lines, 50), IDLE);
    lines[20] = "esc to interrupt";
    EXPECT_EQ(reading(lines, 50), WORKING);
    EXPECT_EQ(reading({"esc to interrupt"}, 24), WORKING);

    // The alternate grid when it is shown, the main one otherwise.
    Screen screen(24, 80);
    // 1049h switches to the alternate grid, and the "> " written there hides the main grid's hint;
    // 1049l shows the main grid again, with the hint still on it.
    screen.feed("esc to interrupt\x1b[?1049h\x1b[H> ");
    EXPECT_EQ(screen_state(screen), IDLE);
    screen.feed("\x1b[?1049l");
    EXPECT_EQ(screen_state(screen), WORKING);
    screen.feed("\x1b[?1049h\x1b[Hallow once  reject");
    EXPECT_EQ(screen_state(screen), ASKS);

    // A dialog at the top of a tall window, the rows below it blank: the
    // rows read end at the lower of the cursor and the last row with text.
    Screen tall(50, 80);
    tall.feed("Do you want to proceed?\r\n\u276F 1. Yes\r\n  2. No\x1b[?25l");
    EXPECT_EQ(screen_state(tall), ASKS);
    // 45;1H puts the cursor on row 44, counting from 0, so the rows read are 15 to 44 and the
    // dialog on rows 0 to 2 falls outside.
    tall.feed("\x1b[45;1H> ");
    EXPECT_EQ(screen_state(tall), IDLE) << "the cursor far below: the dialog is more than 30 rows up";
    // After clearing, the only text is on row 29 while the cursor sits on row 0; the last row with
    // text sets the end, so rows 0 to 29 are read.
    tall.feed("\x1b[2J\x1b[H\x1b[30;1Hesc to interrupt\x1b[H");
    EXPECT_EQ(screen_state(tall), WORKING) << "text below the cursor counts";

    // Scrolling back does not change what is read.
    Screen scrolled(5, 40);
    // Seven line breaks on a 5-row screen push the hint into the history. An offset of 3 scrolls
    // it back into view, but the reading still uses the live rows.
    scrolled.feed("esc to interrupt\r\n\r\n\r\n\r\n\r\n\r\n\r\n> ");
    scrolled.set_scrollback_offset(3);
    EXPECT_EQ(screen_state(scrolled), IDLE);
}

// Lists that mark their selected option by colour or reverse video alone.
TEST(ScreenState, SeesSelectionByColour) {
    // Reverse video or a background colour that differs from the rows around it can mark a
    // selected row. A coloured diff line and a one-cell drawn cursor do not count.
    const ScreenCase cases[] = {
        {"reverse video under a question", {"Do you want to proceed?", "\x1b[7m  Yes  \x1b[m", "  No"}, ASKS},
        {"the same without the reverse video", {"Do you want to proceed?", "  Yes  ", "  No"}, IDLE},
        {"a coloured numbered choice", {"   \x1b[30;46m1. Yes\x1b[m", "   2. No"}, ASKS},
        {"a bar across a dialog's panel",
         {"\x1b[48;5;233m  Popular           \x1b[m", "\x1b[48;5;216m  \u25CF OpenCode      \x1b[m",
          "\x1b[48;5;233m  OpenAI            \x1b[m"},
         ASKS},
        {"an added line of a diff", {"  1 foo", "\x1b[42m  2 +bar          \x1b[m", "  3 baz"}, IDLE},
        {"a drawn cursor", {"\u276F \x1b[7m \x1b[m", "  ? for shortcuts"}, IDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reading(c.lines), c.want);
    }
}

// Programs that show their work or their question only in the window title.
TEST(ScreenState, ReadsTheTitle) {
    struct TitleCase {
        const char* title;
        const char* row;
        AgentState want;
    };
    const TitleCase cases[] = {
        {"\u2802 Fix the build", "> ", WORKING},
        {"\u2733 Claude Code", "> ", IDLE},
        {"Action Required: approve", "> ", ASKS},
        {"\u2802 Fix the build", "Allow once  Reject", ASKS},
        {"", "> ", IDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Screen screen(24, 80);
        // OSC 0 ended by BEL sets the title, and the row is written after it. A question on the
        // screen wins over a spinner in the title.
        screen.feed(std::string("\x1b]0;") + c.title + "\x07" + c.row);
        EXPECT_EQ(screen_state(screen), c.want);
    }
}

// ---- taking readings into the state ---------------------------------------------------

struct UpdateCase {
    const char* what;
    AgentState state;
    bool done;
    // Idle readings seen in a row while working.
    uint8_t idle_ticks;
    AgentState reading;
    bool viewing;
    AgentState want_state;
    bool want_done;
    uint8_t want_idle_ticks;
};

// Going from working to idle takes two idle readings in a row: the first only sets idle_ticks to
// 1, and the second gives idle, resets the count and sets done unless the window is viewed. Any
// reading of work or of a question clears done, and an idle reading after a question is never
// done.
const UpdateCase UPDATE_CASES[] = {
    {"idle stays idle", IDLE, false, 0, IDLE, false, IDLE, false, 0},
    {"done stays while nobody looks", IDLE, true, 0, IDLE, false, IDLE, true, 0},
    {"done goes when looked at", IDLE, true, 0, IDLE, true, IDLE, false, 0},
    {"idle starts working", IDLE, true, 0, WORKING, false, WORKING, false, 0},
    {"idle asks", IDLE, true, 0, ASKS, false, ASKS, false, 0},
    {"working goes on", WORKING, false, 0, WORKING, false, WORKING, false, 0},
    {"working asks", WORKING, false, 0, ASKS, false, ASKS, false, 0},
    {"first idle reading is held", WORKING, false, 0, IDLE, false, WORKING, false, 1},
    {"second idle reading: done", WORKING, false, 1, IDLE, false, IDLE, true, 0},
    {"second idle reading while viewed: not done", WORKING, false, 1, IDLE, true, IDLE, false, 0},
    {"work resumes after one idle reading", WORKING, false, 1, WORKING, false, WORKING, false, 0},
    {"a question after one idle reading", WORKING, false, 1, ASKS, false, ASKS, false, 0},
    {"answered question: idle, not done", ASKS, false, 0, IDLE, false, IDLE, false, 0},
    {"question then work", ASKS, false, 0, WORKING, false, WORKING, false, 0},
};

TEST(UpdateAgentState, DebounceAndDone) {
    for (const auto& c : UPDATE_CASES) {
        SCOPED_TRACE(c.what);
        // A fresh agent for each case, with just the three fields the case sets.
        Agent a;
        a.state = c.state;
        a.done = c.done;
        a.idle_ticks = c.idle_ticks;
        update_agent_state(a, c.reading, c.viewing);
        EXPECT_EQ(a.state, c.want_state);
        EXPECT_EQ(a.done, c.want_done);
        EXPECT_EQ(a.idle_ticks, c.want_idle_ticks);
    }
}

TEST(UpdateAgentState, ABlinkOfIdleIsNotDone) {
    Agent a;
    a.state = WORKING;
    // While working, idle never comes twice in a row, so each idle reading is held and then
    // overtaken by work. The two idle readings at the end follow a question, and an answered
    // question is never done, so done stays false throughout even though the agent ends idle.
    for (AgentState r : {IDLE, WORKING, IDLE, WORKING, IDLE, ASKS, IDLE, IDLE}) {
        update_agent_state(a, r, false);
        EXPECT_FALSE(a.done);
    }
    EXPECT_EQ(a.state, IDLE);
}

}  // namespace
}  // namespace ruk
