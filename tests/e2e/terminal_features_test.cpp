// What modern programs ask of their terminal, through ruk: a program in a
// window (the probe fixture) writes a sequence, and the test reads the bytes
// that reach the user's terminal, or what the program gets back.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "terminal_harness.h"
#include "test_support.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::Terminal;

using test::PANE_COLUMN;
using test::STATUS_ROW;
const std::string FIXTURES = RUK_FIXTURES_BIN;
// A login shell sets its own prompt: root's.
constexpr std::string_view PROMPT = "#";

std::string escaped(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\x1b') out += "\\e";
        else if (static_cast<unsigned char>(c) < 0x20) out += "\\x" + std::to_string(int(c));
        else out += c;
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TerminalFeatures : public ::testing::Test {
protected:
    RukHome home;
    std::unique_ptr<Terminal> term;
    int logs = 0;

    void SetUp() override {
        term = std::make_unique<Terminal>(home, std::vector<std::string>{});
        ASSERT_TRUE(term->wait_for_text("[ruk] 0:")) << term->screen();
        ASSERT_TRUE(term->wait_for_text(PROMPT)) << term->screen();
    }

    // Runs the probe with these arguments (single-quoted for the shell);
    // returns the log it writes what it reads into ("-": none).
    std::string probe(const std::vector<std::string>& args, bool logged = false) {
        std::string log = logged ? home.dir() / ("probe" + std::to_string(logs++) + ".log") : "-";
        // A login shell sets its own PATH.
        std::string line = FIXTURES + "/probe " + log;
        for (const auto& a : args) line += " '" + a + "'";
        term->type(line + "\r");
        return log;
    }
    bool log_has(const std::string& log, std::string_view text, std::chrono::milliseconds deadline = 30s) {
        return term->wait_for([&] { return read_file(log).find(text) != std::string::npos; }, deadline);
    }
    // The shell's prompt is at the start of this pane row.
    bool prompt_at(int row) const { return term->cell_text(row, PANE_COLUMN) == PROMPT; }
    // Ends a logging probe with ctrl+d and waits for the shell's next prompt.
    void end_probe() {
        auto prompts = [&] {
            int n = 0;
            for (int r = 0; r < STATUS_ROW; ++r) n += prompt_at(r);
            return n;
        };
        const int before = prompts();
        term->type("\x04");
        ASSERT_TRUE(term->wait_for([&] { return prompts() > before; })) << term->screen();
    }
    bool status_has(std::string_view text) const { return term->row(STATUS_ROW).find(text) != std::string::npos; }
};

// A program's looks, links, clipboard writes, cursor shape and bells reach
// the terminal as the program wrote them.
TEST_F(TerminalFeatures, WhatProgramsWriteReachesTheTerminal) {
    struct Case {
        std::string write;
        std::string want;
    };
    const Case cases[] = {
        {"\\e[4:3;58:2::255:0:0;53mX\\e[0m", "4:3;53;58:2::255:0:0mX"},
        // A colour's arguments are not attributes: no blinking.
        {"\\e[58;5;196;4mX\\e[0m", ";4;58:5:196mX"},
        {"\\e[2;3;9;21;38;2;1;2;3;48;5;200mX\\e[0m", "2;3;4:2;9;38;2;1;2;3;48;5;200mX"},
        {"\\e]8;id=a1;https://example.com/x\\e\\\\L\\e]8;;\\e\\\\",
         "\x1b]8;id=a1;https://example.com/x\x1b\\L\x1b]8;;\x1b\\"},
        {"\\e]52;c;aGVsbG8=\\a", "\x1b]52;c;aGVsbG8=\x1b\\"},
        {"\\e[5 q", "\x1b[5 q"},
        {"\\e[ q", "\x1b[0 q"},
        {"\\e[3 q", "\x1b[3 q"},
        {"\\e[0 q", "\x1b[0 q"},
        {"\\a", "\a"},
        // The terminal's title: the window, then the title its program set.
        {"\\e]2;my-title\\a", " - my-title\x1b\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        const size_t mark = term->mark();
        probe({c.write + "\\r\\n"});
        EXPECT_TRUE(term->wait_for_bytes(c.want, mark, 10s)) << escaped(term->bytes_since(mark));
        // The shell has its terminal back before the next command is typed.
        ASSERT_TRUE(term->wait_for([&] {
            return term->cursor().col == PANE_COLUMN + 2 && prompt_at(term->cursor().row);
        })) << term->screen();
    }
    // A clipboard read is never passed on.
    const size_t mark = term->mark();
    probe({"\\e]52;c;?\\aREAD-DONE"});
    ASSERT_TRUE(term->wait_for_text("READ-DONE")) << term->screen();
    EXPECT_EQ(term->bytes_since(mark).find("\x1b]52"), std::string::npos);
}

// What the program asks is answered from ruk's own values; nothing it wrote
// comes back to it. Each question ends with a status request, whose answer
// shows that everything before it has been answered.
TEST_F(TerminalFeatures, QueriesAreAnsweredAndNothingEchoes) {
    struct Case {
        std::string ask;
        std::string want;  // as the probe logs it
    };
    const Case cases[] = {
        {"\\e[18t", "\\e[8;23;55t"},
        {"\\e[>0q", "\\eP>|ruk 0.1.4\\e\\"},
        {"\\e[?2026$p", "\\e[?2026;2$y"},
        {"\\e[?u", "\\e[?0u"},
        {"\\e]11;?\\e\\\\", "\\e]11;rgb:0000/0000/0000\\e\\"},
        {"\\e]4;1;?\\a", "\\e]4;1;rgb:cdcd/0000/0000\\x07"},
        {"\\eP$qm\\e\\\\", ""},
        {"\\e]2;x\\a\\e[21t", ""},
        {"\\e]52;c;?\\a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask);
        const std::string log = probe({c.ask + "\\e[5n"}, true);
        ASSERT_TRUE(log_has(log, "\\e[0n", 10s)) << read_file(log) << term->screen();
        EXPECT_EQ(read_file(log), c.want + "\\e[0n");
        end_probe();
    }
}

// Focus reports reach a program that asked for them, and only such a program.
TEST_F(TerminalFeatures, FocusReportsOnlyWhenAsked) {
    // READY is written once the mode is on (spelt otherwise on the command line).
    std::string log = probe({"\\e[?1004hREA\\x44Y\\r\\n"}, true);
    ASSERT_TRUE(term->wait_for_text("READY")) << term->screen();
    term->type("\x1b[O\x1b[Iz");
    ASSERT_TRUE(log_has(log, "z")) << read_file(log);
    EXPECT_EQ(read_file(log), "\\e[O\\e[Iz");
    end_probe();

    // The mode stays on after a program ends, as in any terminal: this one
    // turns it off.
    log = probe({"\\e[?1004lSTEA\\x44Y\\r\\n"}, true);
    ASSERT_TRUE(term->wait_for_text("STEADY")) << term->screen();
    term->type("\x1b[O\x1b[Iz");
    ASSERT_TRUE(log_has(log, "z")) << read_file(log);
    EXPECT_EQ(read_file(log), "z");
    term->type("\x04");
}

// Keys: the terminal is asked for the keyboard protocol that the viewed
// program asked for; a program that asked gets keys in that form, one that
// did not gets them as a plain terminal sends them, and ruk's prefix works
// in every form.
TEST_F(TerminalFeatures, KeyboardProtocolFollowsTheViewedProgram) {
    ASSERT_TRUE(term->wait_for_bytes("\x1b[?u")) << "ruk asks the terminal at attach";
    // The terminal says it speaks the protocol (flags 0 in force).
    term->type("\x1b[?0u");
    size_t mark = term->mark();
    const std::string asked = probe({"\\e[>1u"}, true);
    ASSERT_TRUE(term->wait_for_bytes("\x1b[=1;1u", mark)) << escaped(term->bytes_since(mark));
    term->type("\x1b[13;2u");  // shift+enter
    ASSERT_TRUE(log_has(asked, "\\e[13;2u")) << read_file(asked);

    // The prefix key, sent in the protocol's form, opens a window; its shell
    // asked for nothing, and the terminal is told so.
    mark = term->mark();
    term->type("\x1b[98;5uc");
    ASSERT_TRUE(term->wait_for([&] { return status_has("1:"); })) << term->screen();
    ASSERT_TRUE(term->wait_for_bytes("\x1b[=0;1u", mark)) << escaped(term->bytes_since(mark));
    ASSERT_TRUE(term->wait_for([&] { return prompt_at(0); })) << term->screen();

    const std::string plain = probe({"PLAI\\x4e"}, true);
    ASSERT_TRUE(term->wait_for_text("PLAIN")) << term->screen();
    // shift+enter, ctrl+a, its release, alt+x, shift+tab, then a plain key.
    term->type("\x1b[13;2u\x1b[97;5u\x1b[97;5:3u\x1b[120;3u\x1b[9;2uk");
    ASSERT_TRUE(log_has(plain, "k")) << read_file(plain);
    EXPECT_EQ(read_file(plain), "\\x0d\\x01\\ex\\e[Zk");
    term->type("\x04");
}

// A bell in a window out of view marks it in the status bar; viewing it
// clears the mark.
TEST_F(TerminalFeatures, BellElsewhereMarksTheWindow) {
    term->type("sleep 2; printf '\\a'\r");
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for([&] { return status_has("1:"); })) << term->screen();
    ASSERT_TRUE(term->wait_for([&] { return status_has("0:dash!"); })) << term->row(STATUS_ROW);
    term->type(
        "\x02"
        "0");
    ASSERT_TRUE(term->wait_for([&] { return status_has("0:dash*"); })) << term->row(STATUS_ROW);
}

// Whatever width a terminal gives a joined emoji, a flag or a variation
// selector, what follows it on the row stays in the column where ruk counts
// it (as tmux and the common terminals do).
TEST_F(TerminalFeatures, RowsNeverShiftAfterWideText) {
    const std::pair<std::string, int> cases[] = {
        {"👩‍💻", 2}, {"🇺🇸🇫🇷", 4}, {"❤️", 1}, {"👍🏽", 4}, {"中文", 4}, {"e\xcc\x81", 1}, {"a🧠b", 4},
    };
    char marker = 'A';
    for (const auto& [sample, width] : cases) {
        SCOPED_TRACE(sample);
        // Written as \xHH escapes, so that the echo of the typed command
        // line, wherever it wraps, never shows the sample and what follows.
        std::string arg = "\\r\\n";
        for (unsigned char c : sample + "|" + marker) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            arg += hex;
        }
        probe({arg + "\\r\\n"});
        EXPECT_TRUE(term->wait_for(
            [&] {
                for (int r = 0; r < STATUS_ROW; ++r)
                    if (term->cell_text(r, PANE_COLUMN + width) == "|" &&
                        term->cell_text(r, PANE_COLUMN + width + 1) == std::string(1, marker))
                        return true;
                return false;
            },
            10s))
            << term->screen();
        // Keys typed while the probe still holds the terminal raw would
        // reach the shell with a bare CR, which ends no line.
        ASSERT_TRUE(term->wait_for([&] {
            return term->cursor().col == PANE_COLUMN + 2 && prompt_at(term->cursor().row);
        })) << term->screen();
        ++marker;
    }
}

// A program that starts a synchronized frame and never ends it is drawn
// all the same, after a short while.
TEST_F(TerminalFeatures, AnUnendedSynchronizedFrameIsDrawnAfterABound) {
    probe({"\\e[?2026hHELD-BACK", "@60000"});
    EXPECT_TRUE(term->wait_for_text("HELD-BACK", 10s)) << term->screen();
}

// ED 3 clears the history; a transcript redrawn 50 times is kept once.
TEST_F(TerminalFeatures, HistoryClearedAndRedrawsKeptOnce) {
    auto history = [&]() -> long {
        term->type("\x02[");
        long lines = -1;
        term->wait_for([&] {
            const std::string row = term->row(STATUS_ROW);
            const size_t at = row.find(" scrollback 0/");
            if (at == std::string::npos) return false;
            lines = std::atol(row.c_str() + at + 14);
            return true;
        });
        term->type("q");
        term->wait_for([&] { return term->row(STATUS_ROW).find("scrollback") == std::string::npos; });
        return lines;
    };
    term->type("seq 1 500; printf '\\033[H\\033[2J\\033[3J'; echo CLEA''RED\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(0).find("CLEARED") != std::string::npos && prompt_at(1); }))
        << term->screen();
    EXPECT_EQ(history(), 0);

    term->type("for i in $(seq 50); do printf '\\033[2J\\033[3J\\033[H'; seq 1 200; done; echo REDRA''WN\r");
    // The typed command line holds the word split in two, so only the
    // program's own output can match.
    ASSERT_TRUE(term->wait_for_text("REDRAWN", 60s)) << term->screen();
    const long lines = history();
    EXPECT_GE(lines, 178);
    EXPECT_LE(lines, 200);
}

}  // namespace
}  // namespace ruk
