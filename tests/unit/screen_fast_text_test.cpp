// Plain text written straight into the grid must leave a screen exactly as
// libvterm alone leaves it: every cell and attribute, the cursor, the modes,
// the history, and what libvterm keeps to itself (a wrap waiting at the last
// column, the character a later combining mark joins), which a probe written
// after the output brings to light. Each case is fed, in the same pieces, to a
// screen with the fast path and to one without, and their whole saved states
// are compared. Along the way, every row whose stamp stayed put must show the
// same cells as before, and one whose stamp moved the same cells outside the
// columns the screen names as changed, on both screens: frames trust both.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "screen/screen.h"

namespace fs = std::filesystem;
using namespace ruk;

namespace {

// A frame skips every row whose stamp has not moved since it was drawn, so
// a row may keep its stamp only while its cells stay the same; and of a row
// whose stamp moved it reads only the columns the screen says changed.
struct StampWatch {
    std::vector<uint64_t> stamps;
    std::vector<std::vector<Cell>> rows;
    std::vector<Cell> now;

    // `all`: rows whose stamp stayed are compared too.
    void check(const Screen& screen, std::string_view what, bool all) {
        const bool same_size = int(rows.size()) == screen.rows();
        stamps.resize(size_t(screen.rows()));
        rows.resize(size_t(screen.rows()));
        for (int r = 0; r < screen.rows(); ++r) {
            auto& before = rows[size_t(r)];
            const bool moved = screen.row_stamp(r) != stamps[size_t(r)];
            if (same_size && (moved || all)) {
                screen.row_cells(r, now);
                const auto [from, to] = screen.changed_columns(r, stamps[size_t(r)]);
                for (size_t c = 0; c < now.size() && now.size() == before.size(); ++c) {
                    if (int(c) >= from && int(c) < to) continue;
                    ASSERT_EQ(now[c], before[c])
                        << what << ": row " << r << " column " << c
                        << (moved ? " changed outside the columns its stamp names" : " changed, its stamp did not");
                }
            }
            if (!same_size || moved) {
                stamps[size_t(r)] = screen.row_stamp(r);
                screen.row_cells(r, before);
            }
        }
    }
};

struct Pair {
    Screen fast, slow;
    StampWatch fast_stamps, slow_stamps;
    Pair(int rows, int cols, size_t history = 50) : fast(rows, cols, history), slow(rows, cols, history) {
        slow.set_fast_text(false);
    }
    void feed(std::string_view bytes) {
        fast.feed(bytes);
        slow.feed(bytes);
        // Checked once per screenful of output, so that a long recording
        // costs what its output does; a changed row is still found later.
        // The rows that a block of a few bytes (a key's echo) changed are
        // checked at once: only then do the changed columns name less than
        // the whole row.
        fed += bytes.size();
        if (fed >= size_t(fast.rows()) * size_t(fast.cols())) check_stamps("output");
        else if (bytes.size() <= 4) check_stamps("output", false);
    }
    void resize(int rows, int cols) {
        fast.resize(rows, cols);
        slow.resize(rows, cols);
        check_stamps("a resize");
    }
    // Scrolled back (the view a frame reads) or live again.
    void scroll_back(size_t lines) {
        fast.set_scrollback_offset(lines);
        slow.set_scrollback_offset(lines);
        check_stamps("scrolling back");
    }
    size_t fed = 0;  // bytes since the stamps were last checked
    void check_stamps(std::string_view what, bool all = true) {
        if (all) fed = 0;
        fast_stamps.check(fast, what, all);
        slow_stamps.check(slow, what, all);
    }
};

void expect_same(Pair& s, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(s.fast.visible_rows_text(), s.slow.visible_rows_text());
    ASSERT_EQ(s.fast.cursor(), s.slow.cursor());
    ASSERT_EQ(s.fast.history_lines(), s.slow.history_lines());
    // Attributes, the history's cells, the modes, the title and the pen.
    ASSERT_TRUE(s.fast.saved() == s.slow.saved()) << "saved states differ";
    ASSERT_EQ(s.fast.take_replies(), s.slow.take_replies());
}

// Feeds `output` in pieces cut at random (single bytes among them, so that
// sequences and UTF-8 characters are split), then a probe: a character and a
// combining mark (joined to whatever libvterm drew last if the cursor still
// stands after it, wrapped if a wrap is pending), and a cursor report.
void check(Pair& s, std::string_view output, std::mt19937& rng, const std::string& what) {
    std::uniform_int_distribution<int> kind(0, 3), small(1, 4), large(1, 300), scroll(0, 12);
    for (size_t at = 0; at < output.size();) {
        const size_t n = std::min(output.size() - at, size_t(kind(rng) == 0 ? small(rng) : large(rng)));
        s.feed(output.substr(at, n));
        at += n;
        // Now and then output arrives while the view is scrolled back.
        if (kind(rng) == 0 && scroll(rng) == 0) s.scroll_back(size_t(small(rng)));
        else if (s.fast.scrollback_offset() != 0 && kind(rng) == 0) s.scroll_back(0);
        if (::testing::Test::HasFatalFailure()) return;
    }
    s.scroll_back(0);
    expect_same(s, what);
    s.feed("Z\xCC\x81\x1b[6nq\xCC\x81");
    expect_same(s, what + ", then a probe");
}

// A token of output: mostly plain text and line ends, with every sequence
// that changes how text is laid out.
std::string token(std::mt19937& rng, int rows, int cols) {
    static const char* const SEQUENCES[] = {
        "\x1b[1;31m",
        "\x1b[0m",
        "\x1b[38;5;100;48;2;1;2;3m",
        "\x1b[4m",
        "\x1b[K",
        "\x1b[1K",
        "\x1b[2J",
        "\x1b[J",
        "\x1b[r",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b[20h",
        "\x1b[20l",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[?6h",
        "\x1b[?6l",
        "\x1b[?69h\x1b[2;5s",
        "\x1b[?69l",
        "\x1b(0",
        "\x1b(B",
        "\x1b)0",
        "\x0e",
        "\x0f",
        "\x1b(A",
        "\t",
        "\b",
        "\x1bM",
        "\x1b"
        "D",
        "\x1b"
        "E",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b[s",
        "\x1b[u",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[?47h",
        "\x1b[?47l",
        "\x1b#6",
        "\x1b#3",
        "\x1b"
        "c",
        "\x1b[!p",
        "\x1b[3b",
        "\x1bN",
        "\x1bn",
        "\xC2\x85",
        "\xE4",
        "\xFF",
        "\x1b[6n",
        "\x1b[2@",
        "\x1b[2P",
        "\x1b[L",
        "\x1b[M",
        "\x1b[S",
        "\x1b[T",
        "\x1b]0;title\x07",
        "\x1b]8;;http://x\x1b\\",
        "\x1b]8;;\x1b\\",
        "\x07",
        "\x1b[?25l",
        "\x1b[?25h",
        "\x1b[3X",
        "\x1b[2C",
        "\x1b[5D",
        "\x1b[G",
        "\x1b[100C",
    };
    static const char* const TEXT[] = {
        "中文",      "日本語",   "😀",
        "e\xCC\x81", "\xCC\x81", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
        "é",         "─│┌",      "\xE3\x82\xAB\xE3\x82\x99",
        "\x7f",      "\x18",     "\r\n\r\n",
    };
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(rng);
    if (p < 40) {
        std::uniform_int_distribution<int> len(1, p < 8 ? 3 * cols + 2 : 12), ch(0x20, 0x7e);
        std::string s(size_t(len(rng)), ' ');
        for (char& c : s) c = char(ch(rng));
        return s;
    }
    if (p < 55) return "\r\n";
    if (p < 60) return "\n";
    if (p < 63) return "\r";
    if (p < 68) {
        std::uniform_int_distribution<int> row(0, rows + 2), col(0, cols + 2);
        return "\x1b[" + std::to_string(row(rng)) + ";" + std::to_string(col(rng)) + "H";
    }
    if (p < 72) {
        std::uniform_int_distribution<int> row(0, rows + 1);
        return "\x1b[" + std::to_string(row(rng)) + ";" + std::to_string(row(rng)) + "r";
    }
    if (p < 80) return TEXT[std::uniform_int_distribution<size_t>(0, std::size(TEXT) - 1)(rng)];
    return SEQUENCES[std::uniform_int_distribution<size_t>(0, std::size(SEQUENCES) - 1)(rng)];
}

struct Case {
    const char* name;
    int rows, cols;
    std::string output;
};

// The places where laying text out differs from writing characters in a row.
const Case CASES[] = {
    {"wrap at the last column", 4, 10, "0123456789abc\r\n0123456789\r\nxy"},
    {"a pending wrap at the bottom, then a line feed that scrolls", 3, 5, "\r\n\r\nabcde\nfg"},
    {"a pending wrap, then a carriage return", 3, 5, "abcde\rXY"},
    {"a pending wrap kept across blocks", 3, 5, "abcde"},
    {"autowrap off overwrites the last column", 3, 5, "\x1b[?7labcdefgh\r\nij\x1b[?7h"},
    {"a scroll region", 6, 8, "\x1b[2;4r\x1b[4;1Hone\ntwo\nthree\nfour\x1b[6;1Hbelow\nstill"},
    {"a scroll region from the top feeds the history", 4, 8, "\x1b[1;2rA\nB\nC\nD\nE"},
    {"line feeds below the scroll region", 5, 6, "\x1b[1;2r\x1b[5;1Hx\ny\nz"},
    {"insert mode", 2, 10, "abcdef\r\x1b[4hXY\x1b[4lZ"},
    {"new line mode", 3, 10, "\x1b[20habc\ndef\x1b[20l\ngh"},
    {"origin mode", 5, 10, "\x1b[2;4r\x1b[?6h\x1b[1;1Hab\ncd\nef\ngh\x1b[?6l"},
    {"line drawing", 2, 10, "\x1b(0lqqk\x1b(Bab\x1b)0\x0eqq\x0fqq"},
    {"left and right margins", 3, 10, "\x1b[?69h\x1b[3;6s\x1b[1;3Habcdefgh\x1b[?69l"},
    {"double width lines", 3, 10,
     "\x1b#6abcdefgh\r\nxy\x1b"
     "c"
     "ab"},
    {"wide characters at the edge", 3, 5, "abcd中x\r\nab中文"},
    {"a combining mark after plain text", 2, 10,
     "abc\xCC\x81"
     "d"},
    {"a combining mark cut from its text", 2, 10, "abc\xCC"},
    {"a repeat of plain text", 2, 10, "ab\x1b[4bcd"},
    // Colour changes between stretches of text never reach libvterm: what it
    // keeps of the last character must still be right after them.
    {"coloured words across the last column", 3, 10, "\x1b[31mabcde\x1b[32mfghij\x1b[0mk\r\n\x1b[1mxy"},
    {"a combining mark after a colour change", 2, 10, "ab\x1b[31m\xCC\x81"},
    {"a combining mark after a colour change at the last column", 2, 3,
     "abc\x1b[31m\xCC\x81"
     "d"},
    {"a repeat after a colour change", 2, 10, "ab\x1b[1mc\x1b[0m\x1b[3b"},
    {"a combining mark after a wrap at one column", 1, 1, "Le\xCC\x81"},
    {"a combining mark after a wrap at one column, after an escape", 1, 1,
     ">\x1b"
     "aLe\xCC\x81"},
    {"one column", 3, 1, "abc\r\nd\ne"},
    {"two columns", 3, 2, "abcde\r\nfg"},
    {"single shift", 2, 10,
     "\x1b)0\x1bNqqq\x1b"
     "c"
     "xx"},
    {"a shift out after a joined character", 2, 3, "\x1b(0\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBBlE|\\)?\x0e"},
    {"a sequence that a high byte ends", 3, 10, "\x1b[3;8r\x1b[\xF0x\n\xA2\xA2x\n?1h\x1b[\xF0xy"},
    {"colours in origin mode", 5, 10, "\x1b[2;4r\x1b[?6h\x1b[1;1H\x1b[8;1Hab\x1b[31mcd"},
    {"alternate screen", 3, 6, "main\r\n\x1b[?1049halt text here\r\nmore\x1b[?1049lback"},
    {"broken characters, each cut short by the next, before a control", 3, 1, "[\xED\xED\x1bH\nx["},
    {"broken characters before a control, then text", 3, 4, "ab\xF0\x9F\xED\x1bHcd\r\n\xE4\xED\xED\ref"},
    {"a colour change that cancels an escape", 1, 1, "\x1b\x1b[1mn"},
    {"the first bytes of five and six byte characters", 2, 10, "ab\xF8\x80\r\ncdef\xFC\x80\x1b[Kghij"},
};

TEST(ScreenFastText, LaysTextOutAsLibvtermDoes) {
    std::mt19937 rng(11);
    for (const auto& c : CASES) {
        Pair s(c.rows, c.cols);
        check(s, c.output, rng, c.name);
    }
}

// Every split of a case into two blocks, a byte at a time.
TEST(ScreenFastText, AnySplitOfABlock) {
    const std::string output =
        "abcdefghij\r\n\x1b[1;31mxyz中\xCC\x81"
        "ab\x1b[2;3rpq\nrs\ntu\x1b(0qq\x1b(Bend";
    for (size_t cut = 0; cut <= output.size(); ++cut) {
        Pair s(4, 7);
        s.feed(output.substr(0, cut));
        s.feed(output.substr(cut));
        expect_same(s, "cut at " + std::to_string(cut));
    }
}

// What one block changes around wide characters it breaks, for the columns
// a frame reads: each block below is checked against the columns named.
TEST(ScreenFastText, ChangedColumnsCoverBrokenWideCharacters) {
    const struct {
        const char* what;
        const char* before;
        const char* block;
    } CASES[] = {
        {"a key over a left half", "中中\x1b[1;3H", "a"},
        {"a key over a right half", "中中\x1b[1;2H", "a"},
        {"text over both halves", "中中中\x1b[1;2H", "abc"},
        {"text ending on a left half", "ab中中\x1b[1;2H", "xyz"},
        {"erased characters", "中中中\x1b[1;4H", "\x1b[2X"},
        {"erased to the line's end", "中中中\x1b[1;4H", "\x1b[K"},
        {"erased to the line's start", "中中中\x1b[1;4H", "\x1b[1K"},
        {"characters inserted", "a中中b\x1b[1;3H", "\x1b[2@"},
        {"characters deleted", "a中中b\x1b[1;3H", "\x1b[P"},
        {"a wide character over narrow ones", "abcdef\x1b[1;3H", "中"},
        {"a wide character at the last column", "abcdefghi\x1b[1;10H", "中"},
    };
    for (const auto& c : CASES) {
        Pair s(3, 10);
        s.feed(c.before);
        s.check_stamps("before");
        s.feed(c.block);
        s.check_stamps(c.what, false);
        if (HasFatalFailure()) return;
    }
}

TEST(ScreenFastText, RandomOutput) {
    const std::pair<int, int> SIZES[] = {{1, 1}, {2, 3}, {3, 1}, {4, 7}, {5, 10}, {8, 20}, {24, 80}};
    std::mt19937 rng(20261213);
    for (int round = 0; round < 400; ++round) {
        const auto [rows, cols] = SIZES[size_t(round) % std::size(SIZES)];
        std::string output;
        for (int t = 0; t < 150; ++t) output += token(rng, rows, cols);
        Pair s(rows, cols, 20);
        check(s, output, rng, "round " + std::to_string(round));
        // A resize in the middle of the output, then more of it.
        s.resize(rows + 1, cols + 3);
        std::string more;
        for (int t = 0; t < 50; ++t) more += token(rng, rows + 1, cols + 3);
        check(s, more, rng, "round " + std::to_string(round) + " after a resize");
        if (HasFatalFailure()) return;
    }
}

// Recorded agents' output at its own size and at a narrower one.
TEST(ScreenFastText, RecordedOutput) {
    const fs::path corpus = fs::path(RUK_SOURCE_DIR) / "tests" / "corpus" / "agents";
    std::mt19937 rng(5);
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        // program-ROWSxCOLS.out
        if (entry.path().extension() != ".out") continue;
        const std::string name = entry.path().filename().string();
        const std::string stem = entry.path().stem().string();
        int rows = 0, cols = 0;
        if (std::sscanf(stem.c_str() + stem.rfind('-') + 1, "%dx%d", &rows, &cols) != 2) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const int width : {cols, cols / 2 + 1}) {
            Pair s(rows, width, 200);
            check(s, text.str(), rng, name + " at " + std::to_string(width) + " columns");
            if (HasFatalFailure()) return;
        }
        ++seen;
    }
    EXPECT_GT(seen, 0) << "no recordings under " << corpus;
}

}  // namespace
