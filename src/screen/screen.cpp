// Feeding a screen and reading it back. libvterm's state layer calls us for
// every glyph, scroll, move and erase, and we keep the cells ourselves (its
// own screen layer copies the whole screen for each scrolled line). Its
// answers to queries go nowhere: the scanner finds the queries, and each block
// is handed to libvterm in pieces that end right after a query, so the cursor
// is read exactly where the program asked.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "screen/cells.h"
#include "screen/screen_impl.h"
#include "util/utf8.h"

namespace ruk {

using screen_detail::blank_cell;
using screen_detail::Grid;
using screen_detail::Query;

namespace {

constexpr int MAX_ROWS = 1000;
constexpr int MAX_COLS = 2000;

int clamp_rows(int rows) { return std::clamp(rows, 1, MAX_ROWS); }
int clamp_cols(int cols) { return std::clamp(cols, 1, MAX_COLS); }

// Generations come from one clock for every screen, so a row stamp names one
// change of one screen: a screen that takes another's place (a window
// restored, a far screen rebuilt) never passes for the one a frame was drawn
// from.
uint64_t next_generation() {
    static std::atomic<uint64_t> clock{0};
    return clock.fetch_add(1, std::memory_order_relaxed) + 1;
}

Screen::Impl& impl(void* user) { return *static_cast<Screen::Impl*>(user); }

constexpr uint32_t WIDE_STAND_IN = 0x4E00, JOIN_STAND_IN = 0x200B;

uint32_t sane_char(uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    return c;
}

int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    // A C1 control whose UTF-8 bytes a control character cut in two (C2, a
    // line feed, then 80) reaches libvterm as a glyph; it is no character and
    // would not survive being written out again.
    if (info->chars[0] >= 0x80 && info->chars[0] <= 0x9F) return 1;
    auto& s = impl(user);
    uint32_t chars[VTERM_MAX_CHARS_PER_CELL + 1];
    int n = 0;
    // A combining character with nothing before it to combine with (after a
    // cursor movement) is kept on a blank, which is also how it would be
    // parsed back when the row is written out.
    if (info->width == 0) chars[n++] = ' ';
    // Stand-ins written in place of characters that libvterm lays out
    // otherwise than terminals do get their real characters back.
    auto& sub = s.substitution;
    if (pos.row != sub.pos.row || pos.col != sub.pos.col) {
        sub = {pos, 0, {}};
        std::swap(sub.base, s.pending_widen);
    }
    size_t joined = 0;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) {
        uint32_t c = info->chars[i];
        if (i == 0 && c == WIDE_STAND_IN && sub.base != 0) c = sub.base;
        else if (i > 0 && c == JOIN_STAND_IN && joined < sub.joins.size()) c = sub.joins[joined++];
        chars[n++] = sane_char(c);
    }
    // DEC line drawing's y and z are ≤ and ≥, as xterm and tmux draw them.
    if (n == 1 && s.line_drawing) {
        if (chars[0] == 0x2A7D) chars[0] = 0x2264;
        if (chars[0] == 0x2A7E) chars[0] = 0x2265;
    }
    if (info->width > 0) {
        // What libvterm was given for it (stand-ins included), and the real
        // characters behind the stand-ins, for a repeat.
        auto& last = s.last_glyph;
        last.base.clear();
        last.rest.clear();
        last.width = info->width;
        last.widen = info->chars[0] == WIDE_STAND_IN ? sub.base : 0;
        last.joins.assign(sub.joins.begin(), sub.joins.begin() + static_cast<std::ptrdiff_t>(joined));
        append_utf8(last.base, char32_t(info->chars[0]));
        for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i)
            append_utf8(last.rest, char32_t(info->chars[i]));
    }
    uint32_t ch = n == 1 ? chars[0] : screen_detail::cell_char(chars, n);
    s.last_put = pos;
    s.last_put_width = std::max(info->width, 1);
    if (!s.suppress_put) s.active().put(pos.row, pos.col, ch, info->width >= 2 ? 2 : 1, s.pen);
    return 1;
}

int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    auto& s = impl(user);
    Grid& g = s.active();
    // Sideways and partial-width scrolls come back as moverect plus erase.
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != g.cols()) return 0;
    if (downward > 0) {
        s.scroll_region_up(rect.start_row, rect.end_row, downward);
    } else if (downward < 0) {
        g.scroll_down(rect.start_row, rect.end_row, -downward, s.pen.bg);
    }
    return 1;
}

int on_moverect(VTermRect dest, VTermRect src, void* user) {
    impl(user).active().move_rect(dest.start_row, dest.start_col, src.start_row, src.start_col,
                                  dest.end_row - dest.start_row, dest.end_col - dest.start_col);
    return 1;
}

int on_erase(VTermRect rect, int /*selective*/, void* user) {
    auto& s = impl(user);
    for (int r = rect.start_row; r < rect.end_row; ++r) s.active().erase(r, rect.start_col, rect.end_col, s.pen.bg);
    return 1;
}

int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto& s = impl(user);
    switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: s.cursor_visible = val->boolean != 0; break;
        case VTERM_PROP_ALTSCREEN: s.set_alternate(val->boolean != 0); break;
        default: break;
    }
    return 1;
}

int on_bell(void* user) {
    ++impl(user).signals.bells;
    return 1;
}

int on_resize(int rows, int cols, VTermPos* delta, void* user) {
    impl(user).resize(rows, cols, delta);
    return 1;
}

// libvterm's answers to the program go nowhere; the screen reads its own
// questions' answers while `capturing`.
void on_output(const char* bytes, size_t len, void* user) {
    auto& s = impl(user);
    if (s.capturing) s.captured.append(bytes, len);
}

const VTermStateCallbacks CALLBACKS = {
    .putglyph = on_putglyph,
    .movecursor = nullptr,
    .scrollrect = on_scrollrect,
    .moverect = on_moverect,
    .erase = on_erase,
    // The pen is the scanner's: libvterm's misreads what it does not know.
    .initpen = nullptr,
    .setpenattr = nullptr,
    .settermprop = on_settermprop,
    .bell = on_bell,
    .resize = on_resize,
    .setlineinfo = nullptr,
};

void append_text(std::string& out, const std::vector<Cell>& row) {
    size_t start = out.size();
    for (const Cell& c : row) c.append_text(out);
    size_t end = out.size();
    while (end > start && out[end - 1] == ' ') --end;
    out.resize(end);
}

// Rows to take off the top when a grid shrinks to `rows`: blank rows below
// the cursor are dropped from the bottom first.
int rows_off_top(const Grid& g, int rows, int cursor_row) {
    int excess = g.rows() - rows;
    for (int r = g.rows() - 1; excess > 0 && r > cursor_row && g.row_is_blank(r); --r) --excess;
    return std::max(excess, 0);
}

}  // namespace

Screen::Impl::Impl(int rows, int cols, size_t scrollback_lines, Kind k)
    : generation(next_generation()),
      kind(k),
      scanner(k == Kind::Local),
      main(rows, cols, &generation),
      history(scrollback_lines) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, on_output, this);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &CALLBACKS, this);
    vterm_state_reset(state, 1);
}

Screen::Impl::~Impl() { vterm_free(vt); }

void Screen::Impl::feed(std::span<const uint8_t> bytes) {
    size_t fed = 0;
    while (fed < bytes.size()) {
        if (text_ready()) {
            fed = fast_text(bytes, fed);
            if (fed == bytes.size()) break;
        }
        const bool ground = scanner.in_ground();
        auto stop = scanner.scan(bytes, fed);
        const size_t to_vterm = stop.discard ? fed : pen_change_start(bytes, fed, stop, ground);
        if (to_vterm == fed && stop.only_pen_changed()) {
            // Nothing for libvterm, which may stay behind the text before.
            pen = scanner.pen();
            pen.link = link;
            fed = stop.end;
            continue;
        }
        if (behind.on && behind.last_at != SIZE_MAX && behind.last_at + 1 == fed && to_vterm > fed) {
            // libvterm joins a combining mark to a character only within one
            // write: the last character goes over again, with what follows.
            behind.on = false;
            move_vterm_cursor(behind.last_row, behind.last_col);
            write_vterm(bytes.data() + fed - 1, to_vterm - fed + 1);
        } else {
            catch_up_vterm();
            if (!stop.discard) write_vterm(bytes.data() + fed, to_vterm - fed);
        }
        if (stop.drop_carry) utf8_carry.clear();
        fed = std::min(stop.end + stop.skip, bytes.size());
        if (stop.cancel) vterm_input_write(vt, "\x18", 1);
        if (stop.escape != 0) {
            const char seq[] = {'\x1b', char(stop.escape)};
            vterm_input_write(vt, seq, sizeof seq);
        }
        if (stop.repeat != 0) repeat_last_glyph(stop.repeat);
        if (stop.pen_changed) {
            pen = scanner.pen();
            pen.link = link;
        }
        if (stop.erase_saved_lines) {
            history.clear();
            if (offset != 0) shown_since = generation;
            offset = 0;
        }
        if (stop.cursor_saved != 0) {
            VTermPos p;
            vterm_state_get_cursorpos(state, &p);
            saved_cursor[stop.cursor_saved == 1 && alt ? 1 : 0] = p;
        }
        if (stop.hard_reset) {
            saved_cursor[0].reset();
            saved_cursor[1].reset();
            set_link({}, {});
            keyboard_main.clear();
            keyboard_alt.clear();
            modify_other_keys = 0;
        }
        if (stop.keyboard.op != screen_detail::KeyboardChange::Op::None) change_keyboard(stop.keyboard);
        if (stop.osc) act_on_osc();
        if (stop.widen != 0) {
            // A wide character libvterm knows, in its place; the glyph
            // callback puts the real one back.
            pending_widen = stop.widen;
            vterm_input_write(vt, "\xE4\xB8\x80", 3);
            pending_widen = 0;
        }
        if (stop.mark != 0) add_mark(stop.mark);
        if (stop.join != 0) {
            // A zero width space, which libvterm adds to the character before.
            substitution.joins.push_back(stop.join);
            vterm_input_write(vt, "\xE2\x80\x8B", 3);
        }
        if (stop.alternate != 0 || (stop.hard_reset && alt)) {
            // libvterm ignores mode 47 and leaves the alternate screen on a
            // hard reset without telling us; switch it through libvterm so
            // that both agree.
            VTermValue on;
            on.boolean = stop.alternate > 0;
            vterm_state_set_termprop(state, VTERM_PROP_ALTSCREEN, &on);
        }
        if (stop.cursor_restored) {
            restore_cursor();
            restore_charsets();
        }
        if (stop.query != Query::None) answer(stop);
        // The scanner stops right after every change of character set, so
        // what libvterm drew so far was drawn in the set in use before it.
        const auto& modes = scanner.modes();
        line_drawing = (modes.shifted ? modes.g1 : modes.g0) == '0';
    }
    catch_up_vterm();
    keep_unparsed(bytes);
}

// libvterm's pen is never read (the scanner keeps the pen), so a change of
// colours or styles that the scan stopped after need not be parsed twice:
// libvterm is given the bytes before it. Only a whole ESC [ ... m in this
// block, after a complete character, is left out, so that nothing it holds
// (a control character run inside it, a UTF-8 character it cuts) is lost,
// and only where parsing it would not have moved the cursor.
size_t Screen::Impl::pen_change_start(std::span<const uint8_t> bytes, size_t fed, const screen_detail::ScanStop& stop,
                                      bool ground) {
    const size_t end = stop.end;
    // Every control sequence also pulls libvterm's cursor into the scroll
    // region in origin mode, and into the left half of a double width line.
    if (scanner.modes().layout_origin || scanner.odd_text()) return stop.end;
    if (!fast_text_on || !stop.pen_changed || stop.cursor_restored || stop.hard_reset || end < fed + 3 ||
        bytes[end - 1] != 'm')
        return end;
    size_t esc = end - 2;
    while (esc > fed && ((bytes[esc] >= '0' && bytes[esc] <= '9') || bytes[esc] == ';' || bytes[esc] == ':')) --esc;
    if (bytes[esc] != '[' || esc == fed || bytes[esc - 1] != 0x1b) return end;
    --esc;
    // Nor where an escape it cancels could still be open in libvterm, which
    // would take what follows for the rest of that escape.
    if (!ground || ::memchr(bytes.data() + fed, 0x1b, esc - fed) != nullptr) return end;
    const bool whole_before = esc > fed ? bytes[esc - 1] < 0x80 : utf8_carry.empty();
    return whole_before ? esc : end;
}

void Screen::Impl::keep_unparsed(std::span<const uint8_t> bytes) {
    if (scanner.in_ground()) {
        unparsed = utf8_carry;
        unparsed_lost = false;
        return;
    }
    if (unparsed_lost) return;
    // Every sequence starts with an ESC: the open one starts at the last ESC
    // of this block, or at the one before when that last ESC may be the
    // first half of the open string's terminator. Without it in this block,
    // the sequence began in an earlier one and this block continues it.
    int wanted = scanner.string_may_end() ? 2 : 1;
    size_t from = bytes.size();
    while (wanted > 0) {
        const void* esc = from == 0 ? nullptr : ::memrchr(bytes.data(), 0x1b, from);
        if (esc == nullptr) break;
        from = size_t(static_cast<const uint8_t*>(esc) - bytes.data());
        --wanted;
    }
    if (wanted == 0) unparsed.clear();
    else from = 0;
    const size_t add = bytes.size() - from;
    if (unparsed.size() + add > screen_detail::QueryScanner::MAX_OSC + screen_detail::QueryScanner::STRING_CAP) {
        unparsed.clear();
        unparsed_lost = true;
        return;
    }
    unparsed.append(reinterpret_cast<const char*>(bytes.data() + from), add);
}

// ---- Plain text, written straight into the grid ---------------------------------
//
// Printable ASCII, carriage returns and line feeds are the bulk of what
// programs write, and libvterm spends more on each character (and we on its
// glyph callback) than the grid needs. While nothing makes such text special
// (insert mode, another character set, double width lines, origin mode, left
// and right margins), a stretch of it is laid out here as libvterm lays it
// out: the same wrap, deferred at the last column, and the same scrolls of the
// scroll region into the history. libvterm hears of it only when something
// else is for it (colour changes are not: the scanner keeps the pen), and is
// then given the cursor and the last character drawn, so that the deferred
// wrap and the character that a following combining mark joins are its own
// again: a line of coloured words never reaches it. Everything else still
// goes through libvterm.

bool Screen::Impl::text_ready() {
    if (!fast_text_on || !utf8_carry.empty() || !scanner.at_text()) return false;
    const auto& modes = scanner.modes();
    bool plain = !scanner.odd_text() && !modes.insert && !modes.layout_origin && !modes.layout_margins &&
                 (modes.shifted ? modes.g1 : modes.g0) == 'B';
    if (plain && (!layout.known || layout.epoch != scanner.layout_epoch())) read_layout();
    plain = plain && layout.usable;
    scanner.set_stop_before_text(plain);
    return plain;
}

// libvterm is asked for its scroll region (which it keeps within the screen
// as it changes size) rather than mirrored. The question is a control string,
// which leaves the cursor alone: a control sequence would move it into the
// scroll region.
void Screen::Impl::read_layout() {
    catch_up_vterm();
    layout = {};
    layout.known = true;
    layout.epoch = scanner.layout_epoch();
    static constexpr std::string_view ASK = "\x1bP$qr\x1b\\";
    captured.clear();
    capturing = true;
    vterm_input_write(vt, ASK.data(), ASK.size());
    capturing = false;
    // The answer: DCS 1 $ r top ; bottom r ST.
    const std::string_view got = captured;
    auto number = [&](size_t& at) {
        int v = 0;
        const size_t start = at;
        while (at < got.size() && got[at] >= '0' && got[at] <= '9' && at - start < 6) v = v * 10 + (got[at++] - '0');
        return at > start ? v : -1;
    };
    size_t at = got.find("$r");
    if (at == std::string_view::npos) return;
    at += 2;
    const int top = number(at);
    if (at >= got.size() || got[at++] != ';') return;
    const int bottom = number(at);
    if (at >= got.size() || got[at] != 'r' || top < 1 || bottom < top || bottom > active().rows()) return;
    layout.top = top - 1;
    layout.bottom = bottom;
    layout.usable = true;
}

void Screen::Impl::move_vterm_cursor(int row, int col) {
    // Once per stretch of text: formatted by hand, printf costs as much as
    // libvterm's parse of it.
    char cup[24] = "\x1b[";
    size_t n = 2;
    auto put = [&](int v) {
        char digits[10];
        int k = 0;
        do digits[k++] = char('0' + v % 10);
        while ((v /= 10) > 0 && k < 10);
        while (k > 0) cup[n++] = digits[--k];
    };
    put(row + 1);
    cup[n++] = ';';
    put(col + 1);
    cup[n++] = 'H';
    vterm_input_write(vt, cup, n);
}

void Screen::Impl::scroll_region_up(int top, int bottom, int count) {
    if (top == 0 && !alt) push_history(std::min(count, bottom - top));
    active().scroll_up(top, bottom, count, pen.bg);
}

namespace {

// Both scans below look at 16 bytes at a time where the machine can: they
// run over every byte of plain output.

// The first byte in [from, to) that is neither printable ASCII nor a
// carriage return or line feed; `to` when there is none.
size_t plain_text_end(const uint8_t* p, size_t from, size_t to) {
    size_t k = from;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (; k + 16 <= to; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        // Below the space, read as signed bytes: the controls and every byte
        // from 0x80 up.
        const __m128i low = _mm_cmplt_epi8(v, space);
        const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
        const int odd = _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(ends, low), _mm_cmpeq_epi8(v, del)));
        if (odd != 0) return k + size_t(__builtin_ctz(unsigned(odd)));
    }
#endif
    for (; k < to; ++k) {
        const uint8_t b = p[k];
        if ((b < 0x20 || b >= 0x7f) && b != '\r' && b != '\n') break;
    }
    return k;
}

// The first line end in [from, to), where every byte is printable ASCII or a
// line end; `to` when there is none.
size_t next_line_end(const uint8_t* p, size_t from, size_t to) {
    size_t k = from;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    for (; k + 16 <= to; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const int ends = _mm_movemask_epi8(_mm_cmplt_epi8(v, space));
        if (ends != 0) return k + size_t(__builtin_ctz(unsigned(ends)));
    }
#endif
    while (k < to && p[k] >= 0x20) ++k;
    return k;
}

}  // namespace

// Lays out the plain text that starts at `from`, line ends included, and
// leaves libvterm behind (see catch_up_vterm); returns where the text ends.
// A lone character (an echoed key) is left to libvterm, which is cheaper
// than catching it up.
size_t Screen::Impl::fast_text(std::span<const uint8_t> bytes, size_t from) {
    const uint8_t* p = bytes.data();
    const size_t end = plain_text_end(p, from, bytes.size());
    if (end == from) return from;
    Grid& g = active();
    const int rows = g.rows(), cols = g.cols();
    size_t i = from;
    int r = behind.row, c = behind.col;
    bool wrap_pending = behind.wrap_pending;
    if (!behind.on) {
        size_t last = end;
        while (last > from && (p[last - 1] == '\r' || p[last - 1] == '\n')) --last;
        // `last` is now just past the last printable character, if there is one.
        if (last <= from + 1) return from;
        --last;
        VTermPos pos;
        vterm_state_get_cursorpos(state, &pos);
        // libvterm does not tell whether it waits to wrap after a character at
        // the last column: that can only be where it drew last, and such a start
        // is left to it, a byte at a time.
        while (i < last && pos.row == last_put.row && pos.col == last_put.col &&
               last_put.col + last_put_width >= cols) {
            vterm_input_write(vt, reinterpret_cast<const char*>(p + i), 1);
            ++i;
            vterm_state_get_cursorpos(state, &pos);
        }
        if (i >= last || pos.row < 0 || pos.row >= rows || pos.col < 0 || pos.col >= cols) return i;
        r = pos.row;
        c = pos.col;
        wrap_pending = false;
    }

    const Layout lay = layout;
    const bool newline = scanner.modes().newline, autowrap = scanner.modes().layout_autowrap;
    int put_row = -1, put_col = -1;
    size_t put_at = 0;  // the last character drawn
    bool all_at_substitution = true;  // every character went where the last stand-in was drawn

    // A row of the scroll region that scrolled in during this stretch holds
    // nothing but what was written on it from its first column on, in one
    // piece of `bytes`: that piece is all it keeps, and it goes into the
    // grid only if the row is still on the screen when the stretch ends. In
    // long output most rows scroll off before, into the history straight
    // from the text, and their cells are never written nor read.
    // Only the rows that came in have a slot, so a short stretch (text
    // between colour changes) costs nothing per row of the region.
    const int height = lay.bottom - lay.top;
    if (lazy_rows.size() < size_t(height)) lazy_rows.resize(size_t(height));
    size_t lazy_top = 0;  // the slot of the region's top row
    int came_in = 0;  // the region's bottom rows that scrolled in, at most `height`
    int written = 0;  // of those, the rows whose text went into the grid
    auto lazy_row = [&](int row) -> LazyRow* {
        if (row < lay.bottom - came_in || row >= lay.bottom) return nullptr;
        size_t k = lazy_top + size_t(row - lay.top);
        return &lazy_rows[k >= size_t(height) ? k - size_t(height) : k];
    };
    auto line_feed = [&] {
        if (r == lay.bottom - 1) {
            const LazyRow* gone = lazy_row(lay.top);
            if (gone != nullptr && gone->length >= 0) {
                // Its cells in the grid are blank.
                if (lay.top == 0 && !alt) push_history_text(gone->text, gone->length);
                // Every row of the region came in during this stretch, blank
                // on the pen's background and stamped by the scroll that
                // brought it; with none written since, a scroll would only
                // move blank rows onto blank rows.
                if (written > 0) g.scroll_up(lay.top, lay.bottom, 1, pen.bg);
            } else {
                if (gone != nullptr) --written;
                scroll_region_up(lay.top, lay.bottom, 1);
            }
            // The top row's slot goes round to the blank row that came in at
            // the bottom.
            lazy_rows[lazy_top] = {nullptr, 0};
            lazy_top = lazy_top + 1 == size_t(height) ? 0 : lazy_top + 1;
            came_in = std::min(came_in + 1, height);
        } else if (r < rows - 1) {
            ++r;
        }
    };
    while (i < end) {
        const uint8_t b = p[i];
        if (b >= 0x20) {
            if (wrap_pending) {
                line_feed();
                c = 0;
                wrap_pending = false;
            }
            // The characters up to the next line end or the row's end go
            // into the row at once.
            const size_t run = next_line_end(p, i + 1, std::min(end, i + size_t(cols - c)));
            const int n = int(run - i);
            LazyRow* row = lazy_row(r);
            if (row != nullptr && row->length == c && (c == 0 || row->text + c == p + i)) {
                if (c == 0) row->text = p + i;
                row->length += n;
            } else {
                if (row != nullptr && row->length > 0) g.put_text(r, 0, row->text, row->length, pen);
                if (row != nullptr && row->length >= 0) {
                    row->length = -1;
                    ++written;
                }
                g.put_text(r, c, p + i, n, pen);
            }
            i = run;
            put_row = r;
            put_col = c + n - 1;
            put_at = run - 1;
            all_at_substitution = all_at_substitution && n == 1 && r == substitution.pos.row &&
                                  c == substitution.pos.col;
            if (c + n >= cols) {
                c = cols - 1;
                wrap_pending = autowrap;
            } else {
                c += n;
            }
            continue;
        }
        ++i;
        if (b == '\r') {
            if (c != 0) {
                c = 0;
                wrap_pending = false;
            }
        } else {
            // A line feed that moves nothing (a scroll) keeps the wrap
            // pending, as libvterm has it.
            const int r0 = r, c0 = c;
            line_feed();
            if (newline) c = 0;
            if (r != r0 || c != c0) wrap_pending = false;
        }
    }
    for (int row = lay.bottom - came_in; row < lay.bottom; ++row) {
        const LazyRow* lazy = lazy_row(row);
        if (lazy->length > 0) g.put_text(row, 0, lazy->text, lazy->length, pen);
    }
    if (put_row >= 0) {
        // As the glyph callback leaves them after the last of these.
        if (!all_at_substitution) substitution = {VTermPos{put_row, put_col}, 0, {}};
        last_put = {put_row, put_col};
        last_put_width = 1;
        behind.last_row = put_row;
        behind.last_col = put_col;
        behind.last_char = p[put_at];
    }
    behind.last_at = put_row >= 0 ? put_at : SIZE_MAX;
    behind.on = true;
    behind.row = r;
    behind.col = c;
    behind.wrap_pending = wrap_pending;
    return end;
}

// libvterm is given the last character drawn in its place, unseen (the glyph
// callback keeps it for a repeat, as any other), which leaves libvterm waiting
// to wrap, or ready to join a combining mark to it, as if it had drawn all the
// text; then the cursor, unless it stands right there. A character that a
// scroll has moved up since is still given where it was drawn: libvterm's
// memory of it stays there too.
void Screen::Impl::catch_up_vterm() {
    if (!behind.on) return;
    behind.on = false;
    move_vterm_cursor(behind.last_row, behind.last_col);
    suppress_put = true;
    vterm_input_write(vt, reinterpret_cast<const char*>(&behind.last_char), 1);
    suppress_put = false;
    const bool right_after = behind.row == behind.last_row && behind.col == behind.last_col + 1;
    if (!behind.wrap_pending && !right_after) move_vterm_cursor(behind.row, behind.col);
}

namespace {

size_t utf8_length(uint8_t lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xC0 && lead < 0xE0) return 2;
    return 1;
}
bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Bytes at the end that start a UTF-8 character without finishing it.
size_t unfinished_utf8(const uint8_t* p, size_t n) {
    size_t k = 0;
    while (k < n && k < 3 && is_continuation(p[n - 1 - k])) ++k;
    if (k == n) return 0;
    return utf8_length(p[n - 1 - k]) > k + 1 ? k + 1 : 0;
}

}  // namespace

// A wide combining mark joins the character just drawn when the cursor
// still stands after it (or on it, at the right edge, where the next
// character wraps). Anywhere else it gets a blank of its own, which is also
// how its cell is read back when written out.
void Screen::Impl::add_mark(uint32_t mark) {
    // A character left unfinished before the mark is cut short by it.
    if (!utf8_carry.empty()) {
        utf8_carry.clear();
        vterm_input_write(vt, "\xEF\xBF\xBD", 3);
    }
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    const Grid& g = active();
    const int end = last_put.col + last_put_width;
    const bool inside = last_put.row >= 0 && last_put.row < g.rows() && last_put.col >= 0 && last_put.col < g.cols();
    const bool after_last = inside && pos.row == last_put.row &&
                            (pos.col == end || (pos.col == last_put.col && end >= g.cols()));
    if (!after_last) {
        vterm_input_write(vt, " ", 1);
        if (last_put.row != pos.row || last_put.col != pos.col) return;  // nowhere to draw it
    }
    Cell cell = g.cell(last_put.row, last_put.col);
    if (cell.width == 0) return;
    active().put(last_put.row, last_put.col, screen_detail::cell_char_with(cell.ch, mark), cell.width, cell.attrs);
}

// Up to the end of the row, as libvterm's own repeat does; nothing before
// the first character.
void Screen::Impl::repeat_last_glyph(uint16_t count) {
    const LastGlyph last = last_glyph;  // each copy sets it again
    if (last.base.empty()) return;
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    const int room = std::min<int>(count, (cols - pos.col) / std::max(last.width, 1));
    if (last.widen == 0 && last.joins.empty()) {
        std::string copies;
        for (int i = 0; i < room; ++i) copies += last.base + last.rest;
        if (!copies.empty()) write_vterm(reinterpret_cast<const uint8_t*>(copies.data()), copies.size());
        return;
    }
    // Stand-ins are written one copy at a time, each with its real
    // characters ready for the glyph callback.
    for (int i = 0; i < room; ++i) {
        pending_widen = last.widen;
        vterm_input_write(vt, last.base.data(), last.base.size());
        pending_widen = 0;
        if (last.rest.empty()) continue;
        substitution.joins.insert(substitution.joins.end(), last.joins.begin(), last.joins.end());
        vterm_input_write(vt, last.rest.data(), last.rest.size());
    }
}

// Two habits of libvterm shape how bytes reach it. It decodes a UTF-8
// character that a write leaves unfinished as U+FFFD instead of waiting for
// the rest, and output blocks end anywhere: so an unfinished character is held
// back and handed over whole with the next bytes. And it decodes the text of
// a write into an array on the stack, four bytes per byte: so writes are cut
// into pieces of at most 4 KiB.
void Screen::Impl::write_vterm(const uint8_t* p, size_t n) {
    constexpr size_t PIECE = 4096;
    while (n > PIECE) {
        write_vterm_piece(p, PIECE);
        p += PIECE;
        n -= PIECE;
    }
    write_vterm_piece(p, n);
}

void Screen::Impl::write_vterm_piece(const uint8_t* p, size_t n) {
    if (!utf8_carry.empty()) {
        size_t need = utf8_length(uint8_t(utf8_carry[0])) - utf8_carry.size();
        size_t take = 0;
        while (take < need && take < n && is_continuation(p[take])) ++take;
        utf8_carry.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        if (take < need && n == 0) return;  // still unfinished: wait for more
        if (take < need) utf8_carry = "\xEF\xBF\xBD";  // cut short: one replacement character
        // A wide combining mark cut between blocks, which the scanner saw
        // in neither.
        uint32_t mark = 0;
        if (utf8_carry.size() == 3) {
            const auto b = [&](size_t i) { return uint32_t(uint8_t(utf8_carry[i])) & 0x3F; };
            mark = (b(0) & 0x0F) << 12 | b(1) << 6 | b(2);
        }
        if (screen_detail::wide_mark(mark)) {
            utf8_carry.clear();
            add_mark(mark);
        } else {
            vterm_input_write(vt, utf8_carry.data(), utf8_carry.size());
            utf8_carry.clear();
        }
    }
    size_t keep = unfinished_utf8(p, n);
    write_vterm_text(p, n - keep, keep > 0);
    utf8_carry.assign(reinterpret_cast<const char*>(p + n - keep), keep);
}

// Three habits of libvterm's UTF-8 decoder, which let the bytes of a broken
// character complete one elsewhere (a wide combining mark, say, drawn at a
// width of its own): it reads FE and FF, bytes that no UTF-8 holds, as a
// replacement character but leaves the character they cut into open, it
// takes F8 to FD for the first bytes of five and six byte characters, and it
// runs a control character inside a character and then goes on with it. Each
// byte from F8 up goes over as U+FFFD, and so does a character that a control
// cuts short, as terminals show it. `cut_at_end` says a new character follows the
// text, which cuts short one left open at its end.
void Screen::Impl::write_vterm_text(const uint8_t* p, size_t n, bool cut_at_end) {
    size_t from = 0;  // handed over up to here
    for (size_t k = 0; k < n; ++k) {
        const uint8_t b = p[k];
        if (b >= 0xF8) {
            write_vterm_closed(p + from, k - from);
            vterm_input_write(vt, "\xEF\xBF\xBD", 3);
            from = k + 1;
        } else if ((b < 0x20 || b == 0x7F) && k > from && unfinished_utf8(p + from, k - from) != 0) {
            write_vterm_closed(p + from, k - from);
            from = k;
        }
    }
    if (cut_at_end) write_vterm_closed(p + from, n - from);
    else if (n > from) vterm_input_write(vt, reinterpret_cast<const char*>(p + from), n - from);
}

// Text whose last characters, left open, are cut short: each goes over as
// U+FFFD. Handed over open, libvterm would keep the last of them past this
// write and draw its U+FFFD only in front of the next plain character it
// decodes, wherever the cursor has gone by then (or never, when the screen
// writes that text itself).
void Screen::Impl::write_vterm_closed(const uint8_t* p, size_t n) {
    std::string cut;
    while (const size_t open = unfinished_utf8(p, n)) {
        n -= open;
        cut += "\xEF\xBF\xBD";
    }
    if (n > 0) vterm_input_write(vt, reinterpret_cast<const char*>(p), n);
    if (!cut.empty()) vterm_input_write(vt, cut.data(), cut.size());
}

void Screen::Impl::answer(const screen_detail::ScanStop& stop) {
    auto pos = cursor();
    auto report = [&](const char* lead) {
        replies += lead;
        replies += std::to_string(pos.row + 1);
        replies += ';';
        replies += std::to_string(pos.col + 1);
        replies += 'R';
    };
    const auto& modes = scanner.modes();
    switch (stop.query) {
        case Query::PrimaryAttributes: replies += "\x1b[?62;22c"; break;
        case Query::SecondaryAttributes: replies += "\x1b[>1;10;0c"; break;
        case Query::DeviceStatus: replies += "\x1b[0n"; break;
        case Query::CursorPosition: report("\x1b["); break;
        case Query::CursorPositionPrivate: report("\x1b[?"); break;
        case Query::TextAreaSize:
            replies += "\x1b[8;" + std::to_string(main.rows()) + ";" + std::to_string(main.cols()) + "t";
            break;
        case Query::Version: {
            // Printable ASCII only, whatever the server was told.
            std::string text;
            for (char c : terminal_facts().version)
                if (c >= 0x20 && c < 0x7f) text += c;
            replies += "\x1bP>|" + text + "\x1b\\";
            break;
        }
        case Query::ModeReport: {
            // 1 set, 2 reset, 0 a mode we do not know.
            int state = 0;
            auto set = [&](bool on) { state = on ? 1 : 2; };
            switch (stop.mode) {
                case 1: set(modes.application_cursor_keys); break;
                case 7: set(modes.autowrap); break;
                case 25: set(cursor_visible); break;
                case 1004: set(modes.focus_events); break;
                case 1049: set(alt != nullptr); break;
                case 2004: set(modes.bracketed_paste); break;
                case 2026: set(modes.synchronized_output); break;
                default: break;
            }
            replies += "\x1b[?" + std::to_string(stop.mode) + ";" + std::to_string(state) + "$y";
            break;
        }
        case Query::KeyboardFlags: {
            const auto& stack = keyboard_stack();
            replies += "\x1b[?" + std::to_string(stack.empty() ? 0 : stack.back()) + "u";
            break;
        }
        case Query::None: break;
    }
}

namespace {

constexpr size_t MAX_LINKS = 4096;
constexpr size_t MAX_LINK_BYTES = 512 * 1024;
constexpr size_t MAX_URI = 2048;
// OSC 52 payloads beyond this are not passed on (about 750 KB of text).
constexpr size_t MAX_CLIPBOARD = 1 << 20;

bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool is_base64(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

std::string hex16(uint8_t v) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 2; ++i) {
        s += DIGITS[v >> 4];
        s += DIGITS[v & 15];
    }
    return s;
}

std::string rgb_text(Color c) { return "rgb:" + hex16(c.r) + "/" + hex16(c.g) + "/" + hex16(c.b); }

}  // namespace

// The commands the scanner stopped for. Answers are built from our own
// values only: nothing the program wrote is echoed back to it.
void Screen::Impl::act_on_osc() {
    std::string_view text = scanner.osc_text();
    const std::string_view end = scanner.osc_ended_by_bel() ? "\a" : "\x1b\\";
    size_t semi = text.find(';');
    std::string_view number = text.substr(0, semi);
    std::string_view rest = text.substr(semi + 1);
    if (number == "8") {
        size_t split = rest.find(';');
        if (split != std::string_view::npos) set_link(rest.substr(0, split), rest.substr(split + 1));
    } else if (number == "52") {
        size_t split = rest.find(';');
        if (split == std::string_view::npos) return;
        std::string_view targets = rest.substr(0, split), data = rest.substr(split + 1);
        // A read ("?") is never passed on: another program's clipboard is not
        // this one's to see.
        if (data == "?" || data.size() > MAX_CLIPBOARD || !is_base64(data)) return;
        std::string kept;
        for (char c : targets)
            if (std::string_view("cpqs01234567").find(c) != std::string_view::npos && kept.size() < 8) kept += c;
        signals.clipboard = "\x1b]52;" + kept + ";" + std::string(data) + "\x1b\\";
    } else if (kind == Kind::Local && (number == "10" || number == "11")) {
        // "10;?;?" asks for the foreground and then the background.
        int which = number == "10" ? 10 : 11;
        for (size_t at = 0; at <= rest.size() && which <= 11; ++which) {
            size_t next = rest.find(';', at);
            if (rest.substr(at, next - at) != "?") break;
            const auto& facts = terminal_facts();
            replies += "\x1b]" + std::to_string(which) + ";" +
                       rgb_text(which == 10 ? facts.foreground : facts.background) + std::string(end);
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
    } else if (kind == Kind::Local && number == "4") {
        // Pairs of an index and "?"; setting colours is left alone.
        size_t at = 0;
        while (at < rest.size()) {
            size_t a = rest.find(';', at);
            if (a == std::string_view::npos) break;
            size_t b = rest.find(';', a + 1);
            std::string_view index = rest.substr(at, a - at), spec = rest.substr(a + 1, b - a - 1);
            int value = 0;
            bool number_ok = !index.empty() && index.size() <= 3;
            for (char c : index) {
                number_ok = number_ok && c >= '0' && c <= '9';
                value = value * 10 + (c - '0');
            }
            if (number_ok && value <= 255 && spec == "?")
                replies += "\x1b]4;" + std::to_string(value) + ";" + rgb_text(palette_color(uint8_t(value))) +
                           std::string(end);
            if (b == std::string_view::npos) break;
            at = b + 1;
        }
    }
    scanner.release_osc();
}

void Screen::Impl::set_link(std::string_view params, std::string_view uri) {
    uint16_t id = 0;
    if (!uri.empty() && uri.size() <= MAX_URI && printable_ascii(uri)) {
        // Of the parameters, only "id" means anything to a terminal.
        std::string_view link_id;
        while (!params.empty()) {
            size_t colon = params.find(':');
            std::string_view param = params.substr(0, colon);
            if (param.starts_with("id=")) link_id = param.substr(3);
            params = colon == std::string_view::npos ? std::string_view() : params.substr(colon + 1);
        }
        if (link_id.size() > 250 || !printable_ascii(link_id)) link_id = {};
        std::string key = std::string(link_id) + "\n" + std::string(uri);
        if (auto it = link_ids.find(key); it != link_ids.end()) {
            id = it->second;
        } else if (links.size() < MAX_LINKS && link_bytes + key.size() <= MAX_LINK_BYTES) {
            // Past the cap the text is kept and only the link is lost.
            links.push_back({std::string(link_id), std::string(uri)});
            link_bytes += key.size();
            id = uint16_t(links.size());
            link_ids.emplace(std::move(key), id);
        }
    }
    link = id;
    pen.link = id;
}

void Screen::Impl::change_keyboard(const screen_detail::KeyboardChange& change) {
    using Op = screen_detail::KeyboardChange::Op;
    constexpr size_t MAX_DEPTH = 16;  // as the protocol's terminals keep
    constexpr uint32_t KNOWN_FLAGS = 31;  // disambiguate .. report associated text
    auto& stack = keyboard_stack();
    switch (change.op) {
        case Op::Push:
            if (stack.size() >= MAX_DEPTH) stack.erase(stack.begin());
            stack.push_back(change.value & KNOWN_FLAGS);
            break;
        case Op::Pop: stack.resize(change.value >= stack.size() ? 0 : stack.size() - change.value); break;
        case Op::Set: {
            if (stack.empty()) stack.push_back(0);
            uint32_t flags = change.value & KNOWN_FLAGS;
            if (change.mode == 1) stack.back() = flags;
            else if (change.mode == 2) stack.back() |= flags;
            else if (change.mode == 3) stack.back() &= ~flags;
            break;
        }
        case Op::ModifyOtherKeys: modify_other_keys = int(std::min<uint32_t>(change.value, 2)); break;
        case Op::None: break;
    }
}

// libvterm's DECRC leaves the character sets as they are; they come back
// with the cursor, as the scanner saved them.
void Screen::Impl::restore_charsets() {
    const auto& modes = scanner.modes();
    const char seq[] = {'\x1b', '(', char(modes.g0), '\x1b', ')', char(modes.g1), modes.shifted ? '\x0e' : '\x0f'};
    vterm_input_write(vt, seq, sizeof seq);
}

// libvterm restores a saved cursor as it was, also beyond the edges of a
// screen that has shrunk since, and then reads and writes its per-row data
// out of bounds.
void Screen::Impl::keep_cursor_on_screen() {
    VTermPos p;
    vterm_state_get_cursorpos(state, &p);
    if (p.row >= 0 && p.row < main.rows() && p.col >= 0 && p.col < main.cols()) return;
    auto fixed = cursor();
    std::string cup = "\x1b[" + std::to_string(fixed.row + 1) + ";" + std::to_string(fixed.col + 1) + "H";
    vterm_input_write(vt, cup.data(), cup.size());
}

// libvterm restored the cursor from its one saved place; the grid in use
// may have saved it elsewhere.
void Screen::Impl::restore_cursor() {
    const auto& saved = saved_cursor[alt ? 1 : 0];
    VTermPos p;
    vterm_state_get_cursorpos(state, &p);
    if (saved && (saved->row != p.row || saved->col != p.col)) {
        const int row = std::clamp(saved->row, 0, active().rows() - 1);
        const int col = std::clamp(saved->col, 0, active().cols() - 1);
        std::string cup = "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
        vterm_input_write(vt, cup.data(), cup.size());
    }
    keep_cursor_on_screen();
}

CursorPos Screen::Impl::cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(state, &p);
    return {std::clamp(p.row, 0, main.rows() - 1), std::clamp(p.col, 0, main.cols() - 1)};
}

void Screen::Impl::set_alternate(bool on) {
    if (on && !alt) {
        main_cursor = cursor();
        alt = std::make_unique<Grid>(main.rows(), main.cols(), &generation);
        keyboard_alt.clear();
        offset = 0;
    } else if (!on && alt) {
        alt.reset();
        shown_since = generation;
    }
}

void Screen::Impl::push_history(int count) {
    for (int r = 0; r < count && r < main.rows(); ++r) {
        auto v = main.row(r);
        history.push(v.cells, v.used, v.fill, main.cols());
    }
    if (offset > 0) offset = std::min(offset + size_t(count), history.size());
}

void Screen::Impl::push_history_text(const uint8_t* text, int length) {
    history.push_text(text, length, pen, pen.bg, main.cols());
    if (offset > 0) offset = std::min(offset + 1, history.size());
}

void Screen::Impl::resize(int rows, int cols, VTermPos* delta) {
    CursorPos cur;
    {
        VTermPos p;
        vterm_state_get_cursorpos(state, &p);
        cur = {std::clamp(p.row, 0, main.rows() - 1), std::clamp(p.col, 0, main.cols() - 1)};
    }
    int main_cursor_row = alt ? main_cursor.row : cur.row;
    int top = rows_off_top(main, rows, main_cursor_row);
    if (top > 0) push_history(top);
    int pull = 0;
    if (!alt && rows > main.rows()) pull = int(std::min(size_t(rows - main.rows()), history.size()));
    main = main.reshaped(rows, cols, top - pull);
    for (int i = pull - 1; i >= 0; --i) {
        history.pop_newest(scratch);
        main.set_row(i, scratch.data(), int(scratch.size()));
    }
    offset = std::min(offset, history_lines());
    int main_shift = pull - top;
    if (alt) {
        int alt_top = rows_off_top(*alt, rows, cur.row);
        *alt = alt->reshaped(rows, cols, alt_top);
        main_cursor.row = std::clamp(main_cursor.row + main_shift, 0, rows - 1);
        main_cursor.col = std::clamp(main_cursor.col, 0, cols - 1);
        if (delta) delta->row = -alt_top;
    } else if (delta) {
        delta->row = main_shift;
    }
}

void Screen::Impl::visible_row(int r, std::vector<Cell>& out) const {
    const int cols = main.cols();
    size_t h = history_lines();
    size_t o = std::min(offset, h);
    if (size_t(r) < o) {
        history.line(h - o + size_t(r), out);
        if (int(out.size()) > cols) {
            out.resize(size_t(cols));
            if (out.back().width == 2) out.back() = blank_cell(out.back().attrs.bg);
        }
        out.resize(size_t(cols), Cell{});
        return;
    }
    out.resize(size_t(cols));
    active().copy_row(r - int(o), out.data());
}

// ---- Screen ----------------------------------------------------------------------

ScreenSize clamp_remote_size(uint32_t rows, uint32_t cols) {
    return {uint16_t(std::clamp<uint32_t>(rows, 1, MAX_ROWS)), uint16_t(std::clamp<uint32_t>(cols, 1, MAX_COLS))};
}

Screen::Screen(int rows, int cols, size_t scrollback_lines, Kind kind)
    : m(std::make_unique<Impl>(clamp_rows(rows), clamp_cols(cols), scrollback_lines, kind)) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    m->generation = next_generation();
    m->feed(bytes);
}

uint64_t Screen::generation() const { return m->generation; }

void Screen::set_fast_text(bool on) { m->fast_text_on = on; }

std::string Screen::take_replies() { return std::exchange(m->replies, std::string()); }

void Screen::resize(int rows, int cols) {
    rows = clamp_rows(rows);
    cols = clamp_cols(cols);
    if (rows == m->main.rows() && cols == m->main.cols()) return;
    m->generation = next_generation();
    m->layout.known = false;
    vterm_set_size(m->vt, rows, cols);
    // libvterm keeps a scroll region and left and right margins that no
    // longer fit a smaller screen, and later scrolls them with negative sizes
    // (memory corruption). As xterm does, a resize resets them; the cursor
    // stays where it is. A sequence that the program left unfinished is
    // cancelled first, in libvterm and in the scanner alike.
    if (!m->scanner.in_ground()) {
        vterm_input_write(m->vt, "\x18", 1);
        m->scanner.cancel();
        m->unparsed.clear();
        m->unparsed_lost = false;
    }
    m->scanner.reset_margins();
    auto cur = m->cursor();
    std::string reset = "\x1b[?69l\x1b[r\x1b[" + std::to_string(cur.row + 1) + ";" + std::to_string(cur.col + 1) + "H";
    vterm_input_write(m->vt, reset.data(), reset.size());
}

int Screen::rows() const { return m->main.rows(); }
int Screen::cols() const { return m->main.cols(); }
CursorPos Screen::cursor() const { return m->cursor(); }
bool Screen::cursor_hidden() const { return !m->cursor_visible; }
bool Screen::alternate_screen() const { return m->alt != nullptr; }
bool Screen::application_cursor_keys() const { return m->scanner.modes().application_cursor_keys; }
bool Screen::application_keypad() const { return m->scanner.modes().application_keypad; }
bool Screen::bracketed_paste() const { return m->scanner.modes().bracketed_paste; }
MouseMode Screen::mouse_mode() const { return m->scanner.modes().mouse; }
MouseEncoding Screen::mouse_encoding() const { return m->scanner.modes().encoding; }
const std::string& Screen::title() const { return m->scanner.title(); }
const std::string& Screen::unparsed_output() const { return m->unparsed; }
bool Screen::focus_events() const { return m->scanner.modes().focus_events; }
bool Screen::synchronized_output() const { return m->scanner.modes().synchronized_output; }
int Screen::cursor_shape() const { return m->scanner.modes().cursor_shape; }
uint32_t Screen::keyboard_flags() const {
    const auto& stack = m->alt ? m->keyboard_alt : m->keyboard_main;
    return stack.empty() ? 0 : stack.back();
}
int Screen::modify_other_keys() const { return m->modify_other_keys; }
const Hyperlink* Screen::link(uint16_t id) const {
    return id == 0 || id > m->links.size() ? nullptr : &m->links[id - 1];
}
uint32_t Screen::pending_bells() const { return m->signals.bells; }
Screen::Signals Screen::take_signals() { return std::exchange(m->signals, Signals{}); }

namespace {
TerminalFacts g_facts;
}  // namespace

void set_terminal_facts(TerminalFacts facts) { g_facts = std::move(facts); }
const TerminalFacts& terminal_facts() { return g_facts; }

Color palette_color(uint8_t index) {
    // xterm's defaults for the first 16.
    static constexpr uint8_t BASE[16][3] = {
        {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238}, {205, 0, 205},
        {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
        {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
    };
    if (index < 16) {
        Color told = g_facts.palette[index];
        if (told.kind == Color::Kind::Rgb) return told;
        return Color::rgb(BASE[index][0], BASE[index][1], BASE[index][2]);
    }
    if (index < 232) {
        int i = index - 16;
        auto level = [](int v) { return uint8_t(v == 0 ? 0 : 55 + 40 * v); };
        return Color::rgb(level(i / 36), level(i / 6 % 6), level(i % 6));
    }
    uint8_t grey = uint8_t(8 + 10 * (index - 232));
    return Color::rgb(grey, grey, grey);
}

size_t Screen::history_lines() const { return m->history_lines(); }
size_t Screen::scrollback_offset() const { return m->offset; }
void Screen::set_scrollback_offset(size_t offset) {
    offset = std::min(offset, m->history_lines());
    if (offset != m->offset) m->generation = m->shown_since = next_generation();
    m->offset = offset;
}

uint64_t Screen::row_stamp(int row) const {
    // Rows read from the history move with every line that enters it.
    if (row < 0 || row >= rows() || std::min(m->offset, m->history_lines()) > 0) return m->generation;
    return std::max(m->shown_since, m->active().stamp(row));
}

std::pair<int, int> Screen::changed_columns(int row, uint64_t since) const {
    if (row_stamp(row) == since) return {0, 0};
    const std::pair<int, int> all{0, cols()};
    if (row < 0 || row >= rows() || std::min(m->offset, m->history_lines()) > 0 || m->shown_since > since) return all;
    const Grid::Change change = m->active().change(row);
    return change.before == since ? std::pair{change.from, change.to} : all;
}

void Screen::row_cells(int row, int from, int to, std::vector<Cell>& out) const {
    from = std::clamp(from, 0, cols());
    to = std::clamp(to, from, cols());
    out.resize(size_t(to - from));
    if (row < 0 || row >= rows()) {
        std::fill(out.begin(), out.end(), Cell{});
    } else if (std::min(m->offset, m->history_lines()) == 0) {
        m->active().copy_cells(row, from, to, out.data());
    } else {
        m->visible_row(row, m->scratch);
        std::copy(m->scratch.begin() + from, m->scratch.begin() + to, out.begin());
    }
}

void Screen::row_cells(int row, std::vector<Cell>& out) const {
    if (row < 0 || row >= rows()) {
        out.assign(size_t(cols()), Cell{});
        return;
    }
    m->visible_row(row, out);
}

std::vector<Cell> Screen::row_cells(int row) const {
    std::vector<Cell> out;
    row_cells(row, out);
    return out;
}

Cell Screen::cell(int row, int col) const {
    if (row < 0 || row >= rows() || col < 0 || col >= cols()) return {};
    m->visible_row(row, m->scratch);
    return m->scratch[size_t(col)];
}

ScreenImage Screen::image() const {
    ScreenImage img;
    img.rows = rows();
    img.cols = cols();
    img.cells.reserve(size_t(img.rows) * size_t(img.cols));
    for (int r = 0; r < img.rows; ++r) {
        m->visible_row(r, m->scratch);
        img.cells.insert(img.cells.end(), m->scratch.begin(), m->scratch.end());
    }
    img.cursor = cursor();
    img.cursor_hidden = cursor_hidden();
    return img;
}

std::vector<std::string> Screen::visible_rows_text() const {
    std::vector<std::string> out(static_cast<size_t>(rows()));
    for (int r = 0; r < rows(); ++r) {
        m->visible_row(r, m->scratch);
        append_text(out[size_t(r)], m->scratch);
    }
    return out;
}

std::vector<std::string> Screen::bottom_rows_text(int n) const {
    const Grid& g = m->active();
    n = std::clamp(n, 0, g.rows());
    std::vector<std::string> out(static_cast<size_t>(n));
    m->scratch.resize(size_t(g.cols()));
    for (int i = 0; i < n; ++i) {
        g.copy_row(g.rows() - n + i, m->scratch.data());
        append_text(out[size_t(i)], m->scratch);
    }
    return out;
}

void Screen::live_row_cells(int row, std::vector<Cell>& out) const {
    const Grid& g = m->active();
    out.resize(size_t(g.cols()));
    if (row < 0 || row >= g.rows()) {
        std::fill(out.begin(), out.end(), Cell{});
        return;
    }
    g.copy_row(row, out.data());
}

int Screen::last_text_row() const {
    const Grid& g = m->active();
    for (int r = g.rows() - 1; r >= 0; --r) {
        const auto v = g.row(r);
        if (std::any_of(v.cells, v.cells + v.used, [](const Cell& c) { return c.ch != ' ' && c.width != 0; })) return r;
    }
    return -1;
}

}  // namespace ruk
