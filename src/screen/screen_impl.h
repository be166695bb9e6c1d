// The inside of a Screen, shared by screen.cpp (feeding, libvterm's
// callbacks, resizing, reading) and format.cpp (escape-sequence output).
#pragma once

#include <vterm.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "screen/grid.h"
#include "screen/query_scanner.h"
#include "screen/screen.h"
#include "screen/scrollback.h"

namespace ruk {

struct Screen::Impl {
    Impl(int rows, int cols, size_t scrollback_lines, Kind kind);
    uint64_t generation = 0;  // grows with every change a reader could see
    // Since when the active grid has been shown as it is (the main grid back
    // from the alternate one, a new offset): every row counts as changed then.
    uint64_t shown_since = 0;
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void feed(std::span<const uint8_t> bytes);
    void write_vterm(const uint8_t* bytes, size_t count);
    void write_vterm_piece(const uint8_t* bytes, size_t count);
    void write_vterm_text(const uint8_t* bytes, size_t count, bool cut_at_end);
    void write_vterm_closed(const uint8_t* bytes, size_t count);
    void answer(const screen_detail::ScanStop& stop);
    void act_on_osc();
    void set_link(std::string_view params, std::string_view uri);
    void change_keyboard(const screen_detail::KeyboardChange& change);
    std::vector<uint32_t>& keyboard_stack() { return alt ? keyboard_alt : keyboard_main; }
    void restore_charsets();
    void keep_cursor_on_screen();
    void restore_cursor();
    void set_alternate(bool on);
    void resize(int rows, int cols, VTermPos* delta);
    void push_history(int count);
    // The top row of the main grid as it scrolls off, when it is blank on
    // the pen's background but for the text[0, length) in the pen.
    void push_history_text(const uint8_t* text, int length);
    void visible_row(int row, std::vector<Cell>& out) const;
    CursorPos cursor() const;
    size_t history_lines() const { return alt ? 0 : history.size(); }

    screen_detail::Grid& active() { return alt ? *alt : main; }
    const screen_detail::Grid& active() const { return alt ? *alt : main; }

    VTerm* vt = nullptr;
    VTermState* state = nullptr;
    Kind kind;
    screen_detail::QueryScanner scanner;
    screen_detail::Grid main;
    std::unique_ptr<screen_detail::Grid> alt;  // set while the alternate screen is active
    screen_detail::History history;
    size_t offset = 0;
    Attrs pen;  // the scanner's pen and the open hyperlink: what the next character gets
    uint16_t link = 0;
    std::vector<Hyperlink> links;  // id i + 1 is links[i]
    std::unordered_map<std::string, uint16_t> link_ids;  // id "\n" uri -> id
    size_t link_bytes = 0;
    // The keyboard protocol's stacks of flags, of the main and the alternate
    // grid, and the modifyOtherKeys level.
    std::vector<uint32_t> keyboard_main, keyboard_alt;
    int modify_other_keys = 0;
    // Where the cursor was saved on the main and the alternate grid. libvterm
    // keeps one place for both, so saving on the alternate grid lost where
    // the main grid's cursor goes back to when the program leaves it.
    std::optional<VTermPos> saved_cursor[2];
    Screen::Signals signals;
    // The cell that libvterm last drew, with the real characters behind the
    // stand-ins written for it (see ScanStop::widen and join).
    struct Substitution {
        VTermPos pos{-1, -1};
        uint32_t base = 0;
        std::vector<uint32_t> joins;
    } substitution;
    uint32_t pending_widen = 0;
    bool line_drawing = false;  // the character set in use is DEC line drawing
    bool cursor_visible = true;
    CursorPos main_cursor;  // the cursor when the alternate screen was entered
    std::string replies;
    std::string utf8_carry;  // an unfinished UTF-8 character held back from libvterm
    // The output's end that is not a whole sequence or character yet, raw
    // (Screen::unparsed_output); `unparsed_lost` once an open sequence grew
    // past what is kept of it.
    std::string unparsed;
    bool unparsed_lost = false;
    void keep_unparsed(std::span<const uint8_t> bytes);
    size_t pen_change_start(std::span<const uint8_t> bytes, size_t fed, const screen_detail::ScanStop& stop,
                            bool ground);
    // The last character printed, for a repeat: as libvterm got it (its
    // first character and the rest, as UTF-8) and the real characters behind
    // its stand-ins.
    struct LastGlyph {
        std::string base, rest;
        int width = 1;
        uint32_t widen = 0;
        std::vector<uint32_t> joins;
    } last_glyph;
    void repeat_last_glyph(uint16_t count);
    // Where libvterm last drew a character, and how wide.
    VTermPos last_put{-1, -1};
    int last_put_width = 0;
    void add_mark(uint32_t mark);
    mutable std::vector<Cell> scratch;

    // Text written straight into the grid (see fast_text in screen.cpp).
    // The scroll region libvterm last told, and the scanner's layout epoch
    // at that time.
    struct Layout {
        bool known = false;
        uint32_t epoch = 0;
        bool usable = false;  // the answer was read
        int top = 0, bottom = 0;  // the scroll region's rows [top, bottom)
    } layout;
    bool fast_text_on = true;
    bool suppress_put = false;  // libvterm's next glyph is drawn already
    bool capturing = false;  // libvterm's answers go to `captured`
    std::string captured;
    bool text_ready();
    void read_layout();
    size_t fast_text(std::span<const uint8_t> bytes, size_t from);
    // A row of the scroll region while fast_text lays text out: length < 0,
    // the grid holds it; otherwise its cells are blank and it shows
    // text[0, length) in the pen.
    struct LazyRow {
        const uint8_t* text = nullptr;
        int length = -1;
    };
    std::vector<LazyRow> lazy_rows;
    // Where text that fast_text laid out left the cursor, while libvterm has
    // not been told: colour changes between stretches of text never reach
    // libvterm, so a line of coloured words is laid out without it.
    // `last_row`, `last_col` and `last_char`: the last character drawn, which
    // libvterm is given to draw unseen, so that a wrap waiting after it and a
    // combining mark that joins it are libvterm's own again.
    struct Behind {
        bool on = false;
        int row = 0, col = 0;
        bool wrap_pending = false;
        int last_row = 0, last_col = 0;
        uint8_t last_char = ' ';
        size_t last_at = SIZE_MAX;  // where that character is in the block fed, if it is
    } behind;
    // Tells libvterm what fast_text laid out since it last knew: before
    // anything else reaches it or is read from it.
    void catch_up_vterm();
    void scroll_region_up(int top, int bottom, int count);
    void move_vterm_cursor(int row, int col);
};

namespace screen_detail {

// Appends the SGR sequence that changes the terminal's attributes from `from`
// (null: unknown) to `to`; nothing when they are equal.
void append_sgr(std::string& out, const Attrs* from, const Attrs& to);
// Appends a row's cells as text with SGR sequences, starting from reset
// attributes; trailing default blanks are left out. Returns the attributes
// in force at the end.
// Opens the hyperlink `want` (0: closes the one open) unless it is `open`.
void append_link(std::string& out, uint16_t& open, uint16_t want, const Screen* links);
// Hyperlinks are written with the addresses in `links` (none when null).
Attrs append_row_formatted(std::string& out, std::span<const Cell> row, const Screen* links = nullptr);

}  // namespace screen_detail

}  // namespace ruk
