// A user at a real terminal running ruk: the picture, windows, detaching and
// coming back, resizing and the mouse, read through an independent emulator.
#include <sys/stat.h>

#include <cctype>
#include <gtest/gtest.h>

#include "terminal_harness.h"
#include "test_support.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::Terminal;

// ESC [ row ; col H positions in a byte string, 1-based.
std::vector<std::pair<int, int>> cursor_moves(const std::string& bytes) {
    std::vector<std::pair<int, int>> moves;
    // Each ESC [ found is parsed as row, an optional ';', then column, and kept only when the next
    // byte is 'H'. Other sequences such as "\x1b[38;5;114m" or "\x1b[?25l" reach a different final
    // byte and are skipped.
    for (size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
        size_t i = at + 2;
        // The lambda advances the shared index `i`, so the column is read from where the row
        // stopped.
        auto number = [&] {
            int n = 0;
            bool any = false;
            for (; i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])); ++i, any = true)
                n = n * 10 + (bytes[i] - '0');
            // No digits counts as 1, as in the sequence itself: "\x1b[H" gives (1,1) and "\x1b[5H"
            // gives (5,1).
            return any ? n : 1;
        };
        const int row = number();
        if (i < bytes.size() && bytes[i] == ';') ++i;
        const int col = number();
        if (i < bytes.size() && bytes[i] == 'H') moves.emplace_back(row, col);
    }
    return moves;
}

// Each test gets a fresh RukHome and a "work" directory inside it for the shells to cd into.
class AttachFlows : public ::testing::Test {
protected:
    RukHome home;
    // `work` is built from `home`, so `home` must stay declared above it; member initialisation
    // follows declaration order.
    std::string work = home.dir() / "work";

    AttachFlows() { ::mkdir(work.c_str(), 0700); }

    // A fixed "$ " prompt keeps cursor columns predictable. The wait for the status bar's "[ruk]
    // 0:" means the first picture has been drawn.
    std::unique_ptr<Terminal> attach(int rows = 24, int cols = 80) {
        auto term = std::make_unique<Terminal>(home, std::vector<std::string>{}, test::EnvChanges{{"PS1", "$ "}}, rows,
                                               cols);
        EXPECT_TRUE(term->wait_for_text("[ruk] 0:")) << term->screen();
        return term;
    }
    // Types a command and waits for a marker it prints.
    static void run(Terminal& term, const std::string& command, const std::string& marker) {
        term.type(command + "; echo " + marker + "-done\r");
        EXPECT_TRUE(term.wait_for_text(marker + "-done")) << term.screen();
    }
};

TEST_F(AttachFlows, FirstPictureTypingAndOnlyChangedRows) {
    auto term = attach();
    // The sidebar takes the left of the screen and its header opens row 0.
    EXPECT_EQ(term->row(0).substr(0, 12), " AGENTS (0) ");
    EXPECT_TRUE(term->row(2).find("none running") != std::string::npos) << term->screen();
    // Row 23 is the status bar in a 24-row terminal; rfind at position 0 acts as a starts-with
    // test.
    EXPECT_EQ(term->row(23).rfind("[ruk] 0:", 0), 0u) << term->screen();
    EXPECT_EQ(term->cell_attrs(23, 0).bg, 114) << "the local machine's colour";
    EXPECT_EQ(term->cell_attrs(23, 0).fg, 0);

    run(*term, "cd " + work, "cd");
    // One more key: it comes back as the key alone, and nothing outside the
    // prompt row changes.
    ASSERT_TRUE(term->wait_for([&] { return term->cursor().col > 25; }));
    const int prompt_row = term->cursor().row;
    // The mark makes bytes_since return only what ruk writes after the key.
    const size_t mark = term->mark();
    term->type("x");
    ASSERT_TRUE(term->wait_for([&] { return term->row(prompt_row).ends_with("x"); })) << term->screen();
    EXPECT_TRUE(term->bytes_since(mark).starts_with("x")) << term->bytes_since(mark);
    // cursor_moves reports 1-based positions while cursor() is 0-based. The prompt row is
    // therefore compared as prompt_row + 1, and column 26 is the first pane column.
    for (const auto& [row, col] : cursor_moves(term->bytes_since(mark))) {
        EXPECT_EQ(row, prompt_row + 1);
        EXPECT_GE(col, 26) << "nothing outside the pane was redrawn";
    }
}

TEST_F(AttachFlows, WindowsDetachAndComeBack) {
    auto term = attach();
    run(*term, "cd " + work + "; echo first-window", "w0");
    // The prefix and the key are split into two literals because "\x02c" would read 'c' as a
    // further hex digit; the same holds for "0" below.
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for_text("1:")) << term->screen();
    run(*term, "pwd", "w1");
    EXPECT_TRUE(term->wait_for_text(work)) << "prefix c starts in the viewed window's directory";
    // The new window is named after its shell, which is dash or sh depending on what /bin/sh is.
    EXPECT_TRUE(term->row(23).find("1:dash*") != std::string::npos || term->row(23).find("1:sh*") != std::string::npos)
        << term->row(23);
    term->type("\x02n");
    ASSERT_TRUE(term->wait_for_text("first-window"));
    term->type("\x02p");
    ASSERT_TRUE(term->wait_for([&] { return term->screen().find("first-window") == std::string::npos; }));
    term->type(
        "\x02"
        "0");
    ASSERT_TRUE(term->wait_for_text("first-window"));

    term->type("\x02q");
    ASSERT_EQ(term->wait_exit(), 0);
    EXPECT_TRUE(term->screen().find("[detached]") != std::string::npos) << term->screen();
    // After detaching, the terminal must be back on the main screen, with the cursor shown and
    // mouse reporting off.
    EXPECT_EQ(term->modes(), (test::TermModes{.alt_screen = false, .cursor_visible = true, .mouse = 0}));

    // The same home means the same server, so the window from before is still there.
    auto again = attach();
    EXPECT_TRUE(again->wait_for_text("first-window")) << "the same window, with its contents";
}

TEST_F(AttachFlows, ResizingFollowsTheTerminalAndDropsTheSidebarBelow64Columns) {
    auto term = attach();
    run(*term, "stty size", "s1");
    // A 24x80 terminal leaves a 23x55 pane: one row goes to the status bar and 25 columns to the
    // sidebar and separator.
    EXPECT_TRUE(term->wait_for_text("23 55"));
    // At 63 columns the sidebar is dropped and the pane takes the full width, 29x63.
    term->resize(30, 63);
    ASSERT_TRUE(term->wait_for([&] { return term->row(0).find("AGENTS") == std::string::npos; })) << term->screen();
    // clear removes the earlier stty output so the wait cannot match it.
    run(*term, "clear; stty size", "s2");
    EXPECT_TRUE(term->wait_for_text("29 63")) << term->screen();
    term->resize(30, 100);
    ASSERT_TRUE(term->wait_for_text("AGENTS"));
    run(*term, "clear; stty size", "s3");
    // With the sidebar back, 100 - 25 = 75 columns.
    EXPECT_TRUE(term->wait_for_text("29 75")) << term->screen();
}

TEST_F(AttachFlows, MouseClicksSwitchAndTheWheelScrollsOrSendsArrows) {
    auto term = attach();
    run(*term, "seq 1 200", "fill");
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for_text("1:")) << term->screen();
    // A click on "0:..." in the status bar (row 24, column 8).
    term->type("\x1b[<0;8;24M\x1b[<0;8;24m");
    ASSERT_TRUE(term->wait_for_text("fill-done")) << term->screen();
    // The wheel over a shell scrolls its history.
    term->type("\x1b[<64;40;10M");
    ASSERT_TRUE(term->wait_for_text("scrollback 3/")) << term->screen();
    term->type("q");
    ASSERT_TRUE(term->wait_for([&] { return term->screen().find("scrollback") == std::string::npos; }));
    // Over less (alternate screen, no mouse reports) the wheel sends arrow keys.
    test::write_file(work + "/lines", [] {
        std::string text;
        for (int i = 1; i <= 500; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }());
    term->type("less " + work + "/lines\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(0).find("line 1") != std::string::npos; })) << term->screen();
    // Button 65 is a wheel-down. less moving its top line from 1 to 4 shows three arrow keys
    // reached it.
    term->type("\x1b[<65;40;10M");
    EXPECT_TRUE(term->wait_for([&] { return term->row(0).find("line 4") != std::string::npos; })) << term->screen();
    term->type("q");
}

// vim and less inside ruk draw the same pane as in a bare terminal of the
// pane's size: every row and the cursor.
TEST_F(AttachFlows, FullScreenProgramsMatchABareTerminal) {
    std::string text;
    for (int i = 1; i <= 300; ++i) text += "row " + std::to_string(i) + " \xe4\xb8\xad\xe6\x96\x87 wide \x1b\n";
    test::write_file(work + "/file", text);
    struct Program {
        std::string command;
        std::string keys;  // typed once it shows
        std::string ready;
    };
    const Program programs[] = {
        // A UTF-8 locale of their own: a fresh machine may have none set, and
        // less then takes the wide characters for a binary file.
        {"LC_ALL=C.UTF-8 vim -u NONE -N -i NONE -n " + work + "/file", "5Gfw", "row 1"},
        {"LC_ALL=C.UTF-8 less -R " + work + "/file", "  ", "row"},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.command);
        auto term = attach();
        run(*term, "cd " + work, "cd");
        term->type(p.command + "\r");
        ASSERT_TRUE(term->wait_for([&] { return term->row(0).find(p.ready) != std::string::npos; })) << term->screen();
        term->type(p.keys);

        // The bare terminal is 23x55, the pane size inside a 24x80 attach.
        Terminal bare({"sh", "-c", p.command}, test::environment_with({{"TERM", "xterm-256color"}}), 23, 55);
        ASSERT_TRUE(bare.wait_for([&] { return bare.row(0).find(p.ready) != std::string::npos; })) << bare.screen();
        bare.type(p.keys);

        auto pane_rows = [&] {
            std::vector<std::string> rows;
            for (int r = 0; r < 23; ++r) {
                std::string row = term->row(r);
                // Drop the sidebar: 24 columns and the separator.
                const auto bar = row.find("\xe2\x94\x82");
                rows.push_back(bar == std::string::npos ? "" : row.substr(bar + 3));
            }
            return rows;
        };
        // Both sides draw asynchronously, so the comparison is retried for up to 10 s rather than
        // checked once.
        const bool same = term->wait_for(
            [&] {
                return pane_rows() == bare.rows() && term->cursor().row == bare.cursor().row &&
                       term->cursor().col == bare.cursor().col + 25;
            },
            10s);
        EXPECT_TRUE(same) << "ruk:\n" << term->screen() << "\nbare:\n" << bare.screen();
        // vim needs Escape and ":q!" to quit without saving; less quits on "q".
        term->type(p.command.starts_with("vim") ? "\x1b:q!\r" : "q");
        bare.type(p.command.starts_with("vim") ? "\x1b:q!\r" : "q");
        // Ending the servers means the next program's attach does not land in this one's window.
        home.kill_servers();
    }
}

}  // namespace
}  // namespace ruk
