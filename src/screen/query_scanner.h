// The sequence scanner that runs over every output block before libvterm sees
// it. libvterm keeps several input modes to itself and answers terminal
// queries with texts of its own, so this scanner tracks those modes, finds the
// queries that we answer, and keeps the pen itself: libvterm 0.1.4 drops
// faint, concealed, overline, underline styles and colours, and reads the
// arguments of a colour it does not know (SGR 58) as attributes. It also
// collects the operating system commands (OSC) that the screen acts on. It
// never changes the bytes.
//
// It also keeps the window title that OSC 0 and 2 set. libvterm 0.1.4 drops
// an OSC string that arrives in two writes, and output blocks end anywhere,
// so the title is collected here, where the parse carries across blocks.
//
// It parses exactly as libvterm's parser does (where a sequence starts and
// ends, which bytes cancel it, how strings end) so that both agree on every
// sequence. Text is skipped with memchr for ESC; only escape sequences are
// looked at byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "screen/screen.h"

namespace ruk::screen_detail {

enum class Query : uint8_t {
    None,
    PrimaryAttributes,  // ESC [ c, ESC [ 0 c
    SecondaryAttributes,  // ESC [ > c
    DeviceStatus,  // ESC [ 5 n
    CursorPosition,  // ESC [ 6 n
    CursorPositionPrivate,  // ESC [ ? 6 n
    TextAreaSize,  // ESC [ 18 t
    Version,  // ESC [ > q, ESC [ > 0 q (XTVERSION)
    ModeReport,  // ESC [ ? Ps $ p (DECRQM); the mode is ScanStop::mode
    KeyboardFlags,  // ESC [ ? u: the keyboard protocol flags in force
};

// A change to the keyboard protocol's stack of flags (ESC [ > f u, ESC [ < n u,
// ESC [ = f ; m u), or modifyOtherKeys (ESC [ > 4 ; n m).
struct KeyboardChange {
    enum class Op : uint8_t { None, Push, Pop, Set, ModifyOtherKeys };
    Op op = Op::None;
    uint32_t value = 0;  // Push, Set: flags; Pop: how many; ModifyOtherKeys: the level
    uint32_t mode = 1;  // Set: 1 replaces, 2 adds, 3 removes
};

// Where scanning stopped: right after a sequence that the screen must act on
// once libvterm has parsed everything up to `end`, or at the end of the block.
// The combining marks that libvterm counts two columns wide (see
// ScanStop::mark): U+302A..U+302F, U+3099 and U+309A.
bool wide_mark(uint32_t cp);

struct ScanStop {
    size_t end = 0;
    Query query = Query::None;
    bool pen_changed = false;  // pen() changed
    int8_t alternate = 0;  // +1 / -1: mode 47 switched the alternate screen on / off
    bool hard_reset = false;  // ESC c
    bool erase_saved_lines = false;  // ESC [ 3 J
    uint32_t mode = 0;  // Query::ModeReport: the mode asked about
    KeyboardChange keyboard;
    // An operating system command ended here; its text is osc_text().
    bool osc = false;
    // The character set in use changed here (libvterm maps characters with it).
    bool charset = false;
    // The next `skip` bytes hold a character that libvterm would lay out
    // otherwise than terminals do: one to widen to two columns, or one that
    // joins the character before it after a zero width joiner.
    uint32_t widen = 0, join = 0;
    // A combining mark that libvterm counts wide when it comes with its
    // base character (the kana voicing and ideographic tone marks), where
    // terminals count nothing: the screen adds it to the cell itself.
    uint32_t mark = 0;
    // The cursor was restored from where it was saved, perhaps before a
    // resize, and libvterm does not keep it on the screen.
    bool cursor_restored = false;
    // The cursor was saved here: 1 for the grid in use, 2 for the main grid
    // (mode 1049 saves it, then switches away).
    uint8_t cursor_saved = 0;
    // Sequences that libvterm must never see: a control sequence with more
    // arguments than its parser can hold (it writes past its array), and
    // device control strings (it formats some of its answers to them with a
    // broken printf format, and we drop its answers anyway), and SOS, PM
    // and APC strings (it prints their bodies). libvterm gets a
    // CAN after `end` to forget what it has seen of one; the rest is
    // discarded.
    bool cancel = false;
    bool discard = false;  // the bytes from where scanning started to `end` are dropped
    // A repeat of the last character (CSI n b): `end` is its final byte,
    // which is skipped, and libvterm gets a CAN for the rest, because it
    // loops for ever on a repeat when nothing was printed before. The screen
    // prints the copies itself.
    uint16_t repeat = 0;
    // A control sequence that libvterm reads otherwise than terminals do is
    // withheld like a repeat, and libvterm gets ESC and this byte instead.
    uint8_t escape = 0;
    // Bytes after `end` to drop, and whether the unfinished UTF-8 character
    // held back from the previous block goes too: a C1 control in UTF-8.
    uint8_t skip = 0;
    bool drop_carry = false;
    bool any() const {
        return query != Query::None || pen_changed || alternate != 0 || hard_reset || cursor_restored || cancel ||
               discard || skip != 0 || erase_saved_lines || keyboard.op != KeyboardChange::Op::None || osc || charset ||
               repeat != 0 || escape != 0 || cursor_saved != 0;
    }
    // A change of colours or styles and nothing else.
    bool only_pen_changed() const {
        ScanStop rest = *this;
        rest.pen_changed = false;
        return pen_changed && !rest.any() && widen == 0 && join == 0 && mark == 0 && !drop_carry;
    }
};

struct TrackedModes {
    bool application_cursor_keys = false;
    bool application_keypad = false;
    bool bracketed_paste = false;
    bool autowrap = true;
    // The modes that change how text and line feeds are laid out, as
    // libvterm takes them (from the first argument only): insert, new line
    // (ESC [ 4 h, ESC [ 20 h), origin, autowrap and left and right margins
    // (ESC [ ? 6 h, 7 h, 69 h).
    bool insert = false, newline = false;
    bool layout_origin = false, layout_autowrap = true, layout_margins = false;
    bool g0_line_drawing = false;
    // The final bytes of the G0 and G1 designations ('B': ASCII, '0': line
    // drawing, ...) and whether SO shifted G1 in.
    uint8_t g0 = 'B', g1 = 'B';
    bool shifted = false;
    bool focus_events = false;  // 1004
    bool synchronized_output = false;  // 2026
    // DECSCUSR: 0 the terminal's default, 1-6 block, underline and bar, blinking or steady.
    uint8_t cursor_shape = 0;
    MouseMode mouse = MouseMode::None;
    MouseEncoding encoding = MouseEncoding::Default;
    // The scroll region as the program set it (1-based rows; 0: not set).
    uint32_t region_top = 0, region_bottom = 0;
};

class QueryScanner {
public:
    // With answer_queries false, queries are parsed but never reported.
    explicit QueryScanner(bool answer_queries) : m_answer(answer_queries) {}

    // Scans data from `from` on and stops after the first sequence that needs
    // the screen's attention (see ScanStop), or at the end.
    ScanStop scan(std::span<const uint8_t> data, size_t from);

    const TrackedModes& modes() const { return m_modes; }
    // True between sequences (a string or control sequence is not open).
    bool in_ground() const { return m_state == State::Ground && !m_in_esc; }
    // Between sequences, with nothing held back: the next byte is text.
    bool at_text() const { return in_ground() && !m_pending_c2; }
    // Text may be laid out otherwise than plain characters on plain rows:
    // double width or height lines, character sets shifted in by ESC n,
    // ESC o or for a single character, or a soft reset that libvterm does
    // not carry out. Until a hard reset, the screen leaves all text to
    // libvterm.
    bool odd_text() const { return m_odd_text; }
    // Grows with every sequence that may change libvterm's margins, scroll
    // region or modes (ESC [ ... h, l, r, s, p and the resets), so that
    // what the screen read of them is read again.
    uint32_t layout_epoch() const { return m_layout_epoch; }
    // Whether a scan also stops where text follows a sequence, for the
    // screen to write that text itself.
    void set_stop_before_text(bool on) { m_stop_before_text = on; }
    // The last byte was an ESC inside a string: the string's terminator may
    // be half read, and the string is still open.
    bool string_may_end() const { return m_in_esc && m_string_esc; }
    // Forgets an unfinished sequence, as a CAN does.
    void cancel() {
        m_state = State::Ground;
        m_in_esc = false;
    }
    void reset_margins() {
        m_modes.region_top = m_modes.region_bottom = 0;
        m_modes.layout_margins = false;
    }
    // The pen as the program's SGR sequences left it (no hyperlink).
    const Attrs& pen() const { return m_pen; }
    // The text of the last operating system command (after ESC ] up to its
    // terminator), and whether it ended with BEL rather than ESC \. Empty
    // when it was longer than it may be.
    std::string_view osc_text() const { return m_string_overflow ? std::string_view() : std::string_view(m_string); }
    bool osc_ended_by_bel() const { return m_string_bel; }
    // Frees a large command's buffer once it has been acted on.
    void release_osc();
    // The last title set with OSC 0 or 2, through sanitize_text and cut to at
    // most TITLE_CAP bytes on a character boundary; "" until one is set.
    const std::string& title() const { return m_title; }

    static constexpr size_t TITLE_CAP = 256;
    // More of an OSC body than any title keeps is not collected; clipboard
    // writes (OSC 52) may be longer, up to MAX_OSC.
    static constexpr size_t STRING_CAP = 4096;
    static constexpr size_t MAX_OSC = 1 << 20;

private:
    enum class State : uint8_t { Ground, CsiLeader, CsiArgs, CsiInter, String, CsiDiscard, DcsDiscard };
    static constexpr int MAX_ARGS = 16;  // libvterm's CSI_ARGS_MAX
    static constexpr uint32_t MISSING = 0xFFFFFFFF;

    ScanStop escape(uint8_t final_byte);
    ScanStop csi(uint8_t final_byte);
    void dec_modes(bool set, ScanStop& stop);
    void sgr();
    int color_arg(int a, int end, Color& out) const;
    bool dec_request(uint8_t final_byte) const;
    void set_pen(const Attrs& pen, ScanStop& stop);
    void save();
    void restore(ScanStop& stop);
    static void withhold(ScanStop& stop, uint8_t final_byte);
    ScanStop end_string(size_t end, bool bel);
    static constexpr size_t NO_STOP = SIZE_MAX;
    ScanStop text_stop(const uint8_t* p, size_t i, size_t limit);
    uint32_t arg(int i) const { return i < m_argc ? m_args[i] : MISSING; }

    bool m_answer;
    State m_state = State::Ground;
    bool m_in_esc = false;
    bool m_pending_c2 = false;  // the last block ended in text with the byte C2
    uint8_t m_esc_inter = 0, m_esc_inter_len = 0;
    uint8_t m_leader = 0, m_leader_len = 0;
    uint8_t m_inter = 0, m_inter_len = 0;
    int m_argi = 0, m_argc = 0;
    uint32_t m_args[MAX_ARGS] = {};
    uint32_t m_more = 0;  // bit i: argument i was followed by ':'

    // The body of the OSC being parsed, kept up to a bound; whether the ESC
    // just seen ended a string (an ESC \\ then completes it).
    std::string m_string;
    bool m_string_esc = false;
    std::string m_title;

    TrackedModes m_modes;
    Attrs m_pen;
    // What DECSC saves besides the cursor: the pen and the character sets.
    struct Saved {
        Attrs pen;
        uint8_t g0 = 'B', g1 = 'B';
        bool shifted = false;
    } m_saved;
    bool m_string_overflow = false, m_string_bel = false;
    bool m_margin_mode = false;  // left and right margins (mode 69)
    bool m_odd_text = false;
    bool m_stop_before_text = false;
    uint32_t m_layout_epoch = 0;
};

}  // namespace ruk::screen_detail
