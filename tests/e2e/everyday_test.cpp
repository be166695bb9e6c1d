// Everyday use at a real terminal: more agents than the sidebar has rows,
// more windows than the status bar has columns, a server started inside
// another multiplexer, and a prefix key of the user's choosing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "terminal_harness.h"
#include "test_support.h"
#include "texts.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::Terminal;

const std::string FIXTURES = RUK_FIXTURES_BIN;

std::string sidebar_of(const Terminal& term) {
    std::string out;
    for (int r = 0; r < term.height() - 1; ++r) out += term.row(r).substr(0, 24) + "\n";
    return out;
}

TEST(Everyday, AgentsThatDoNotFitAreCountedAndScrolledTo) {
    RukHome home;
    const std::string project = home.dir() / "proj";
    ::mkdir(project.c_str(), 0700);
    // 70 x 12: the pane has 11 rows, room for four agents of one project, or
    // three and the line that counts the others.
    Terminal term(home, {}, test::EnvChanges{{"PS1", "$ "}}, 12, 70);
    ASSERT_TRUE(term.wait_for_text("[ruk] 0:")) << term.screen();
    const test::EnvChanges caller{{"PATH", FIXTURES + ":" + std::getenv("PATH")}};
    for (int n = 1; n <= 6; ++n) {
        auto started = home.ruk({"new", "claude", "--name", "agent-" + std::to_string(n)}, "", caller);
        ASSERT_EQ(started.status, 0) << started.err;
    }
    // Six agents: the sidebar counts them all and says how many are out of sight.
    ASSERT_TRUE(term.wait_for([&] { return sidebar_of(term).find("+3 more") != std::string::npos; })) << term.screen();
    EXPECT_NE(term.row(0).find("AGENTS (6)"), std::string::npos) << term.screen();
    EXPECT_NE(sidebar_of(term).find("agent-3"), std::string::npos) << term.screen();
    EXPECT_EQ(sidebar_of(term).find("agent-4"), std::string::npos) << term.screen();

    // Viewing the last one brings it into the sidebar.
    term.type(
        "\x02"
        "6");
    ASSERT_TRUE(term.wait_for([&] { return sidebar_of(term).find("agent-6") != std::string::npos; })) << term.screen();
    EXPECT_NE(sidebar_of(term).find("+3 more"), std::string::npos) << term.screen();

    // The wheel over the sidebar goes down the list: agent-5 comes into sight.
    term.type("\x1b[<65;5;5M");
    EXPECT_TRUE(term.wait_for([&] { return sidebar_of(term).find("agent-5") != std::string::npos; })) << term.screen();
    EXPECT_NE(sidebar_of(term).find("agent-6"), std::string::npos) << "the viewed agent stays\n" << term.screen();
    term.type("\x1b[<64;5;5M");
    EXPECT_TRUE(term.wait_for([&] { return sidebar_of(term).find("agent-1") != std::string::npos; })) << term.screen();

    // The status bar, too short for seven windows, keeps the viewed one with
    // a mark for those left out.
    term.resize(12, 64);
    EXPECT_TRUE(term.wait_for([&] {
        const std::string bar = term.row(11);
        return bar.find("6:agent-6*") != std::string::npos && bar.find(" < ") != std::string::npos;
    })) << term.screen();
    term.type(
        "\x02"
        "0");
    EXPECT_TRUE(term.wait_for([&] {
        const std::string bar = term.row(11);
        return bar.starts_with("[ruk] 0:") && bar.ends_with(">");
    })) << term.screen();
}

TEST(Everyday, AWindowDoesNotInheritTheOuterMultiplexer) {
    RukHome home;
    const std::string out = home.dir() / "env";
    // The server starts from a shell inside tmux.
    Terminal term(home, {},
                  test::EnvChanges{{"PS1", "$ "},
                                   {"TMUX", "/tmp/tmux-0/default,42,0"},
                                   {"TMUX_PANE", "%7"},
                                   {"TERM_PROGRAM", "tmux"},
                                   {"TERM_PROGRAM_VERSION", "3.3a"}});
    ASSERT_TRUE(term.wait_for_text("[ruk] 0:")) << term.screen();
    term.type("echo \"[$TMUX|$TMUX_PANE|$TERM_PROGRAM|$TERM_PROGRAM_VERSION]\" > " + out + ".tmp; mv " + out + ".tmp " +
              out + "\r");
    ASSERT_TRUE(test::wait_for([&] { return ::access(out.c_str(), F_OK) == 0; })) << term.screen();
    EXPECT_EQ(test::read_file(out), "[||ruk|" + std::string(RELEASE) + "]\n");
}

TEST(Everyday, AChosenPrefixKeyDrivesRukAndCtrlBReachesTheProgram) {
    RukHome home;
    ::mkdir((home.xdg_config() + "/ruk").c_str(), 0700);
    test::write_file(home.xdg_config() + "/ruk/prefix", "ctrl+a\n");
    Terminal term(home, {}, test::EnvChanges{{"PS1", "$ "}});
    ASSERT_TRUE(term.wait_for_text("[ruk] 0:")) << term.screen();

    term.type(
        "\x01"
        "c");
    EXPECT_TRUE(term.wait_for_text(" 1:")) << term.screen();
    // ctrl+b is the program's now: cat shows it.
    term.type("cat -v\r\x02\r");
    EXPECT_TRUE(term.wait_for_text("^B")) << term.screen();
    term.type("\x03");
    term.type("\x01?");
    EXPECT_TRUE(term.wait_for_text("keys (prefix is ctrl+a):")) << term.screen();
    term.type("G");
    EXPECT_TRUE(term.wait_for_text("prefix ctrl+a  send a literal ctrl+a")) << term.screen();
    term.type("q");

    auto help = home.ruk({"help"});
    EXPECT_NE(help.out.find("keys (prefix is ctrl+a):"), std::string::npos) << help.out;

    // A setting that names no usable key: ctrl+b, and the reason on attach.
    test::write_file(home.xdg_config() + "/ruk/prefix", "alt+x\n");
    Terminal again(home, {}, test::EnvChanges{{"PS1", "$ "}});
    EXPECT_TRUE(again.wait_for_text("prefix 'alt+x' is not a control key (write it like ctrl+a) in")) << again.screen();
    again.type(
        "\x02"
        "c");
    EXPECT_TRUE(again.wait_for_text(" 2:")) << again.screen();
}

}  // namespace
}  // namespace ruk
