// The commands as a user runs them: from a shell inside a window (the server
// finds the window from the calling process), from outside, and with no
// server at all, where the saved settings are edited directly.
#include <sys/stat.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "terminal_harness.h"
#include "test_support.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::Terminal;

class Commands : public ::testing::Test {
protected:
    RukHome home;
    // home is declared before work and bin, so it is constructed first; their initializers call
    // home.dir(), which would break if the member order changed.
    std::string work = home.dir() / "work";
    std::string bin = home.dir() / "bin";

    Commands() {
        ::mkdir(work.c_str(), 0700);
        ::mkdir(bin.c_str(), 0700);
        // A login shell resets PATH from the system profile; the user's own
        // profile comes after it.
        test::write_file(home.home() + "/.profile", "PATH=" + bin + ":$PATH\nexport PATH\n");
    }

    // Starts a terminal with the prompt set to "$ " and waits for the status line to show window
    // 0, so the server is up and attached before any test types. A failed wait is recorded, but
    // the terminal is still returned.
    std::unique_ptr<Terminal> attach() {
        auto term = std::make_unique<Terminal>(home, std::vector<std::string>{}, test::EnvChanges{{"PS1", "$ "}});
        EXPECT_TRUE(term->wait_for_text("[ruk] 0:")) << term->screen();
        return term;
    }

    // Runs a command line in the viewed window; its standard output and
    // error and its exit status end up in the returned text.
    std::string in_window(Terminal& term, const std::string& command) {
        // The counter gives every call its own file, so the first call writes out1 and the second
        // out2, and an earlier result is never read by mistake.
        const std::string out = home.dir() / ("out" + std::to_string(++m_runs));
        // The group's output and its "status $?" line go to a .tmp file that is renamed only when
        // the group has finished, so the wait below sees the file only once it is whole.
        term.type("{ " + command + "; echo \"status $?\"; } > " + out + ".tmp 2>&1; mv " + out + ".tmp " + out + "\r");
        EXPECT_TRUE(test::wait_for([&] { return ::access(out.c_str(), F_OK) == 0; })) << term.screen();
        return test::read_file(out);
    }

    static std::string ruk() { return RUK_BINARY; }

private:
    // Starts at 0, so the first file written by in_window is out1.
    int m_runs = 0;
};

TEST_F(Commands, NameFromInsideAndOutsideAWindow) {
    // From outside, `ruk name` finds no calling window and fails. Inside, it reports, sets and
    // reads window 0's name. The empty agents table shows that naming a window does not make it an
    // agent.
    auto term = attach();
    auto outside = home.ruk({"name"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "ruk: not running inside a ruk window\n");
    EXPECT_EQ(outside.out, "");

    EXPECT_EQ(in_window(*term, ruk() + " name"), "ruk: window 0 has no name\nstatus 1\n");
    EXPECT_EQ(in_window(*term, ruk() + " name api"), "status 0\n");
    EXPECT_EQ(in_window(*term, ruk() + " name"), "api\nstatus 0\n");
    // Row 23 holds the status line, and the star marks the viewed window.
    EXPECT_TRUE(term->wait_for([&] { return term->row(23).find("0:api*") != std::string::npos; })) << term->screen();

    auto agents = home.ruk({"agents"});
    EXPECT_EQ(agents.status, 0);
    EXPECT_EQ(agents.out, "NAME  WINDOW  AGENT  STATE  QUEUED  PROJECT  BRANCH\n");
}

TEST_F(Commands, SwapWindowFollowsTheCallersWindow) {
    auto term = attach();
    // Each Ctrl-B c makes the next window, 1 to 5. The wait for each new number keeps the keys for
    // one window from running into the next.
    for (int n = 1; n <= 5; ++n) {
        term->type(
            "\x02"
            "c");
        ASSERT_TRUE(term->wait_for([&] {
            return term->row(23).find(" " + std::to_string(n) + ":") != std::string::npos;
        })) << term->screen();
    }
    // rename goes by number, but name acts on the caller's window, which is 5 here because the
    // last window made is the one being viewed.
    EXPECT_EQ(in_window(*term, ruk() + " rename 3 three && " + ruk() + " name five"), "status 0\n");
    // A frame may show the first command's change before the second's.
    ASSERT_TRUE(term->wait_for([&] {
        const std::string row = term->row(23);
        return row.find("3:three ") != std::string::npos && row.find("5:five*") != std::string::npos;
    })) << term->screen();

    // The caller's window (5, named five) trades numbers with window 3. The view stays on the
    // caller's window, which is now number 3.
    EXPECT_EQ(in_window(*term, ruk() + " swap-window 3"), "status 0\n");
    EXPECT_TRUE(term->wait_for([&] {
        const std::string row = term->row(23);
        return row.find("3:five*") != std::string::npos && row.find("5:three") != std::string::npos;
    })) << term->screen();
    // Next goes by the new numbers: after 3 comes 4.
    term->type("\x02n");
    // Takes the number before the star, from the space in front of it up to the colon: " 4:x*"
    // gives "4". With no star it gives an empty string.
    auto viewed_number = [&] {
        const std::string row = term->row(23);
        const size_t star = row.find('*');
        const size_t start = row.rfind(' ', star);
        return star == std::string::npos ? std::string() : row.substr(start + 1, row.find(':', start) - start - 1);
    };
    EXPECT_TRUE(term->wait_for([&] { return viewed_number() == "4"; })) << term->row(23);
}

TEST_F(Commands, NewStartsTheAgentInTheCallersDirectory) {
    // The fake claude in bin writes its working directory and its arguments, each followed by '|',
    // to record. This shows where and how ruk started it.
    const std::string record = home.dir() / "claude-args";
    test::write_file(bin + "/claude", "#!/bin/sh\nprintf '%s|' \"$PWD\" \"$@\" > " + record + ".tmp; mv " + record +
                                          ".tmp " + record + "\n");
    ::chmod((bin + "/claude").c_str(), 0755);
    auto term = attach();

    EXPECT_EQ(in_window(*term, "cd " + work + " && " + ruk() + " new claude --name fixer -- --model x"),
              "started fixer (window 1)\nstatus 0\n");
    ASSERT_TRUE(test::wait_for([&] { return ::access(record.c_str(), F_OK) == 0; }));
    // Only the arguments after "--" reach the program: with work as the directory this reads
    // work|--model|x|.
    EXPECT_EQ(test::read_file(record), work + "|--model|x|");
    EXPECT_TRUE(term->wait_for([&] { return term->row(23).find("1:fixer") != std::string::npos; })) << term->screen();

    // Run from outside the window, a name that is already in use and a runtime that is not on the
    // list both fail with status 1.
    auto taken = home.ruk({"new", "claude", "--name", "fixer"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "ruk: name 'fixer' is already taken\n");
    auto unknown = home.ruk({"new", "gpt"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "ruk: unknown runtime 'gpt' (use one of: claude, codex, opencode, pi, grok)\n");
}

TEST_F(Commands, NewLooksTheProgramUpOnTheCallersPath) {
    // codex is only on the caller's PATH: the login shell's profile would not find it.
    const std::string only_caller = home.dir() / "caller-bin";
    const std::string record = home.dir() / "codex-path";
    ::mkdir(only_caller.c_str(), 0700);
    test::write_file(only_caller + "/codex", "#!/bin/sh\nprintf '%s' \"$PATH\" > " + record + ".tmp; mv " + record +
                                                 ".tmp " + record + "\nsleep 60\n");
    ::chmod((only_caller + "/codex").c_str(), 0755);
    auto term = attach();

    // Without that directory on its PATH, the call fails with status 1 and says so on standard
    // error alone.
    auto missing = home.ruk({"new", "codex"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ruk: no program 'codex' on PATH (install it, or add its directory to PATH)\n");

    const std::string caller_path = only_caller + ":" + std::getenv("PATH");
    // The third argument changes the environment of this one ruk call, putting only_caller ahead
    // of the test's own PATH.
    auto started = home.ruk({"new", "codex", "--name", "coder"}, "", {{"PATH", caller_path}});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "started coder (window 1)\n");
    ASSERT_TRUE(test::wait_for([&] { return ::access(record.c_str(), F_OK) == 0; })) << term->screen();
    // The agent received exactly the caller's PATH, not the one from the server or from a login
    // shell.
    EXPECT_EQ(test::read_file(record), caller_path);
    // The refused start left no window behind: the agent got the first free number.
    EXPECT_TRUE(term->wait_for([&] { return term->row(23).find(" 1:coder") != std::string::npos; })) << term->screen();
}

// No terminal is attached, so no server runs. connect, disconnect, hosts and notify work on the
// saved files, while agents and name fail because they need a server.
TEST_F(Commands, SavedSettingsWithoutAServer) {
    const std::string path = home.xdg_config() + "/ruk/hosts";
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Step steps[] = {
        {{"hosts"}, 0, "no machines configured (add one with: ruk connect HOST)\n", ""},
        {{"connect", "b"}, 0, "added b; ruk will connect to it when it starts (saved in " + path + ")\n", ""},
        {{"connect", "me@build-server", "/opt/ruk", "--x"},
         0,
         "added me@build-server; ruk will connect to it when it starts (saved in " + path + ")\n",
         ""},
        {{"connect", "b"}, 1, "", "ruk: b is already in " + path + "\n"},
        {{"connect", "-oProxyCommand=x"}, 1, "", "ruk: '-oProxyCommand=x' is not a valid ssh destination\n"},
        {{"connect"}, 2, "", "ruk: usage: ruk connect HOST [REMOTE-RUK-COMMAND]\n"},
        {{"hosts"},
         0,
         "HOST             STATUS\n"
         "b                not connected (ruk is not running)\n"
         "me@build-server  not connected (ruk is not running)\n",
         ""},
        {{"disconnect", "b"}, 0, "removed b\n", ""},
        {{"disconnect", "b"}, 1, "", "ruk: b is not in " + path + "\n"},
        {{"notify", "test"}, 1, "", "ruk: usage: ruk notify [on|off|test]   (test needs a running session)\n"},
        {{"notify", "loud"}, 1, "", "ruk: usage: ruk notify [on|off|test]   (test needs a running session)\n"},
        {{"notify"}, 0, "notifications are on\n", ""},
        {{"notify", "off"}, 0, "notifications are off\n", ""},
        {{"notify"}, 0, "notifications are off\n", ""},
        {{"notify", "on"}, 0, "notifications are on\n", ""},
        {{"notify"}, 0, "notifications are on\n", ""},
        {{"agents"}, 1, "", "ruk: no server running\n"},
        {{"name"}, 1, "", "ruk: no server running\n"},
    };
    // SCOPED_TRACE labels each failure with the first one or two arguments, such as "connect b",
    // so a failure can be traced to its step.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
        const auto got = home.ruk(step.args);
        EXPECT_EQ(got.status, step.status);
        EXPECT_EQ(got.out, step.out);
        EXPECT_EQ(got.err, step.err);
    }
    // After the steps, only the header and the machine with its remote command are left. b was
    // removed, and the rejected destination was never written.
    EXPECT_EQ(test::read_file(path),
              "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\nme@build-server /opt/ruk --x\n");
    // A command that started a server in the background would leave a pid here.
    EXPECT_TRUE(home.server_pids().empty()) << "no command started a server";
}

}  // namespace
}  // namespace ruk
