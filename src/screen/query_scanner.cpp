// The scanner's parse mirrors libvterm's: an ESC always starts a new escape
// (ending any string or control sequence in progress), CAN and SUB cancel,
// NUL and DEL are ignored, other C0 controls run in the middle of a sequence
// without ending it, ESC "[" / "]" / "P" open a control sequence, an OSC or a
// DCS string even after intermediate bytes, and only those two open strings.
// Device control strings never reach libvterm at all (see ScanStop::cancel),
// nor do SOS, PM and APC strings (ESC X, ESC ^, ESC _), whose bodies libvterm
// would print as text: programs send them to ask for features such as
// kitty's graphics, and a terminal that does not know them shows nothing.
#include "screen/query_scanner.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/sanitize.h"
#include "util/width.h"

namespace ruk::screen_detail {

namespace {

constexpr uint32_t ARG_CAP = 0x7FFFFFFE;

// The operating system commands the screen acts on: colours asked (4, 10,
// 11), hyperlinks (8) and clipboard writes (52). libvterm handles the title.
bool is_wanted_osc(std::string_view text) {
    size_t semi = text.find(';');
    std::string_view number = text.substr(0, semi);
    return semi != std::string_view::npos &&
           (number == "4" || number == "8" || number == "10" || number == "11" || number == "52");
}

ScanStop stop_at(size_t end) {
    ScanStop stop;
    stop.end = end;
    return stop;
}

// Wide characters that libvterm 0.1.4 counts one column wide (emoji of
// Unicode 10 and later, and a few scripts), where wcwidth, tmux and the
// terminals count two.
constexpr std::pair<uint32_t, uint32_t> LIBVTERM_NARROW_WIDE[] = {
    {0x16FE1, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x187ED, 0x187F7}, {0x18AF3, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B002, 0x1B122}, {0x1B132, 0x1B132},
    {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F260, 0x1F265},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6F7, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F90C, 0x1F90F}, {0x1F91F, 0x1F91F}, {0x1F928, 0x1F92F}, {0x1F931, 0x1F932}, {0x1F93F, 0x1F93F},
    {0x1F94C, 0x1F94F}, {0x1F95F, 0x1F97F}, {0x1F992, 0x1F9BF}, {0x1F9C1, 0x1F9FF}, {0x1FA70, 0x1FA7C},
    {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8},
    {0x1FAF0, 0x1FAF8},
};

bool libvterm_counts_narrow(uint32_t cp) {
    for (auto [first, last] : LIBVTERM_NARROW_WIDE)
        if (cp >= first && cp <= last) return true;
    return false;
}

// The UTF-8 character at p (at most `left` bytes): its code point and length,
// or length 0 when it is not whole.
std::pair<uint32_t, size_t> decode(const uint8_t* p, size_t left) {
    size_t len = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 1;
    if (len > left) return {0, 0};
    uint32_t cp = len == 1 ? p[0] : p[0] & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return {0, 0};
        cp = cp << 6 | (p[k] & 0x3F);
    }
    return {cp, len};
}

// What follows a zero width joiner and becomes one character with what
// precedes it, as tmux and the terminals draw 👩‍💻: a wide character or a
// symbol such as ♀.
bool joins(uint32_t cp) { return char_width(char32_t(cp)) == 2 || (cp >= 0x2600 && cp <= 0x27BF); }

}  // namespace

bool wide_mark(uint32_t cp) { return (cp >= 0x302A && cp <= 0x302F) || cp == 0x3099 || cp == 0x309A; }

void QueryScanner::release_osc() {
    if (m_string.capacity() > STRING_CAP) std::string().swap(m_string);
}

// Text from i up to `limit` that libvterm would lay out otherwise than the
// terminals do, or where the character set changes: the first such place is
// where the block is cut (end == NO_STOP: nowhere).
ScanStop QueryScanner::text_stop(const uint8_t* p, size_t i, size_t limit) {
    ScanStop none = stop_at(NO_STOP);
    if (i >= limit) return none;
    // SO and SI matter to what is drawn only once G1 holds another set than
    // G0's ASCII. An SO before that still decides which set the text gets
    // once G1 changes, so it is tracked too (it is rare: one search).
    // The shift takes effect only with the stop after it: a stop for a
    // character before it leaves the text up to there in the set in use.
    bool shift = m_modes.shifted;
    if (m_modes.g1 == 'B' && !m_modes.shifted) {
        if (const void* so = std::memchr(p + i, 0x0e, limit - i)) {
            shift = true;
            limit = size_t(static_cast<const uint8_t*>(so) - p) + 1;
            none = stop_at(limit);
            none.charset = true;
        }
    } else {
        for (size_t k = i; k < limit; ++k) {
            if (p[k] != 0x0e && p[k] != 0x0f) continue;
            shift = p[k] == 0x0e;
            limit = k + 1;
            none = stop_at(k + 1);
            none.charset = true;
            break;
        }
    }
    // The first wide combining mark ends the text that the searches below
    // look at; the stop for it is taken if they find none before it.
    ScanStop mark = none;
    for (auto e = static_cast<const uint8_t*>(std::memchr(p + i, 0xE3, limit - i)); e;) {
        size_t k = size_t(e - p);
        auto [cp, len] = decode(e, limit - k);
        if (len == 3 && wide_mark(cp)) {
            mark = stop_at(k);
            mark.mark = cp;
            mark.skip = 3;
            limit = k;
            break;
        }
        e = k + 1 < limit ? static_cast<const uint8_t*>(std::memchr(e + 1, 0xE3, limit - k - 1)) : nullptr;
    }
    if (mark.mark != 0) none = mark;
    const uint8_t* zwj = static_cast<const uint8_t*>(std::memchr(p + i, 0xE2, limit - i));
    const uint8_t* four = static_cast<const uint8_t*>(std::memchr(p + i, 0xF0, limit - i));
    while (zwj || four) {
        if (four && (!zwj || four < zwj)) {
            size_t k = size_t(four - p);
            auto [cp, len] = decode(four, limit - k);
            if (len != 0 && libvterm_counts_narrow(cp)) {
                ScanStop stop = stop_at(k);
                stop.widen = cp;
                stop.skip = uint8_t(len);
                return stop;
            }
            four = k + 1 < limit ? static_cast<const uint8_t*>(std::memchr(four + 1, 0xF0, limit - k - 1)) : nullptr;
        } else {
            size_t k = size_t(zwj - p);
            if (k + 3 < limit && zwj[1] == 0x80 && zwj[2] == 0x8D) {
                auto [cp, len] = decode(zwj + 3, limit - k - 3);
                if (len != 0 && joins(cp)) {
                    ScanStop stop = stop_at(k + 3);
                    stop.join = cp;
                    stop.skip = uint8_t(len);
                    return stop;
                }
            }
            zwj = k + 1 < limit ? static_cast<const uint8_t*>(std::memchr(zwj + 1, 0xE2, limit - k - 1)) : nullptr;
        }
    }
    if (none.charset) m_modes.shifted = shift;
    return none;
}

ScanStop QueryScanner::scan(std::span<const uint8_t> data, size_t from) {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    size_t i = from;
    if (m_state == State::CsiDiscard || m_state == State::DcsDiscard) {
        // A control sequence up to and with its final byte, a control string
        // up to and with BEL; an ESC, CAN or SUB ends either and is left for
        // libvterm (ESC \ is then a harmless string terminator).
        const bool csi = m_state == State::CsiDiscard;
        while (i < n) {
            uint8_t c = p[i];
            if (c == 0x1b || c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
                break;
            }
            ++i;
            if (csi ? (c >= 0x40 && c <= 0x7e) : c == 0x07) {
                m_state = State::Ground;
                break;
            }
        }
        ScanStop stop = stop_at(i);
        stop.discard = true;
        return stop;
    }
    while (i < n) {
        if (m_state == State::Ground && !m_in_esc) {
            // Only after an ASCII byte: the screen holds back what looks like
            // the start of a UTF-8 character at the end of what it hands on.
            if (m_stop_before_text && i > from && p[i - 1] < 0x80 && (p[i] >= 0x20 || p[i] == '\r' || p[i] == '\n') &&
                p[i] < 0x7f)
                return stop_at(i);
            const void* esc = std::memchr(p + i, 0x1b, n - i);
            size_t text_end = esc ? size_t(static_cast<const uint8_t*>(esc) - p) : n;
            // C1 controls written as UTF-8 (U+0080..U+009F, C2 80..C2 9F):
            // libvterm gives them a width of -1 and moves its cursor left,
            // off the screen at the start of a row. They are dropped.
            if (m_pending_c2 && i == from && i < n) {
                m_pending_c2 = false;
                if (p[i] >= 0x80 && p[i] <= 0x9f) {
                    ScanStop stop = stop_at(i);
                    stop.skip = 1;
                    stop.drop_carry = true;
                    return stop;
                }
            }
            size_t c1 = text_end;
            for (size_t k = i; k < text_end;) {
                const void* lead = std::memchr(p + k, 0xc2, text_end - k);
                if (lead == nullptr) break;
                k = size_t(static_cast<const uint8_t*>(lead) - p);
                if (k + 1 == n) {
                    m_pending_c2 = true;  // the next block decides
                    break;
                }
                if (p[k + 1] >= 0x80 && p[k + 1] <= 0x9f) {
                    c1 = k;
                    break;
                }
                ++k;
            }
            if (c1 > i)
                if (ScanStop stop = text_stop(p, i, c1); stop.end != NO_STOP) return stop;
            if (c1 != text_end) {
                ScanStop stop = stop_at(c1);
                stop.skip = 2;
                return stop;
            }
            if (esc == nullptr) return stop_at(n);
            i = text_end + 1;
            m_in_esc = true;
            m_esc_inter_len = 0;
            continue;
        }
        uint8_t c = p[i++];
        if (c == 0x00 || c == 0x7f) continue;
        if (c == 0x18 || c == 0x1a) {
            m_in_esc = false;
            m_string_esc = false;
            m_state = State::Ground;
            continue;
        }
        if (c == 0x1b) {
            m_in_esc = true;
            m_esc_inter_len = 0;
            m_string_esc = m_state == State::String;
            m_state = State::Ground;
            continue;
        }
        if (c == 0x07 && m_state == State::String) {
            m_state = State::Ground;
            ScanStop stop = end_string(i, true);
            if (stop.any()) return stop;
            continue;
        }
        if (c < 0x20) {
            if (c == 0x0e) m_modes.shifted = true;
            if (c == 0x0f) m_modes.shifted = false;
            continue;
        }

        if (m_in_esc) {
            // Only ESC \ completes a string; libvterm drops one that another
            // escape cuts off.
            if (std::exchange(m_string_esc, false) && c == '\\') {
                m_in_esc = false;
                ScanStop stop = end_string(i, false);
                if (stop.any()) return stop;
                continue;
            }
            // "[", "]" and "P" open a sequence even after intermediates;
            // anything else from 0x30 to 0x7E ends an escape sequence.
            if (c == '[') {
                m_in_esc = false;
                m_state = State::CsiLeader;
                m_leader_len = 0;
                m_inter_len = 0;
            } else if (c == ']') {
                m_in_esc = false;
                m_state = State::String;
                m_string.clear();
                m_string_overflow = false;
            } else if (c == 'P' || (m_esc_inter_len == 0 && (c == 'X' || c == '^' || c == '_'))) {
                m_in_esc = false;
                m_state = State::DcsDiscard;
                ScanStop stop = stop_at(i - 1);
                stop.cancel = true;
                return stop;
            } else if (c >= 0x20 && c <= 0x2f) {
                if (m_esc_inter_len == 0) m_esc_inter = c;
                if (m_esc_inter_len < 255) ++m_esc_inter_len;
            } else if (c >= 0x30 && c <= 0x7e) {
                m_in_esc = false;
                ScanStop stop = escape(c);
                if (stop.any()) {
                    stop.end = i;
                    return stop;
                }
            }
            continue;  // anything else inside an escape is dropped, as libvterm does
        }

        switch (m_state) {
            case State::CsiLeader:
                if (c >= 0x3c && c <= 0x3f) {
                    if (m_leader_len == 0) m_leader = c;
                    if (m_leader_len < 255) ++m_leader_len;
                    continue;
                }
                m_state = State::CsiArgs;
                m_argi = 0;
                m_args[0] = MISSING;
                m_more = 0;
                [[fallthrough]];
            case State::CsiArgs:
                if (c >= '0' && c <= '9') {
                    uint32_t& a = m_args[m_argi];
                    if (a == MISSING) a = 0;
                    a = a > (ARG_CAP - 9) / 10 ? ARG_CAP : a * 10 + uint32_t(c - '0');
                    continue;
                }
                if (c == ':' || c == ';') {
                    if (m_argi + 1 >= MAX_ARGS) {
                        m_state = State::CsiDiscard;
                        ScanStop stop = stop_at(i - 1);
                        stop.cancel = true;
                        return stop;
                    }
                    if (c == ':') m_more |= 1u << m_argi;
                    m_args[++m_argi] = MISSING;
                    continue;
                }
                m_argc = m_argi + 1;
                m_state = State::CsiInter;
                [[fallthrough]];
            case State::CsiInter:
                if (c >= 0x20 && c <= 0x2f) {
                    if (m_inter_len == 0) m_inter = c;
                    if (m_inter_len < 255) ++m_inter_len;
                    continue;
                }
                m_state = State::Ground;
                if (c >= 0x40 && c <= 0x7e) {
                    ScanStop stop = csi(c);
                    if (stop.any()) {
                        // A repeat stops before its final byte: libvterm is
                        // given the rest, cancelled, and never the final byte.
                        stop.end = stop.repeat != 0 || stop.escape != 0 ? i - 1 : i;
                        return stop;
                    }
                }
                continue;
            case State::String:
                // Clipboard writes may be long; nothing else needs to be.
                if (m_string.size() < (m_string.starts_with("52;") ? MAX_OSC : STRING_CAP)) m_string.push_back(char(c));
                else m_string_overflow = true;
                continue;
            case State::Ground:
            case State::CsiDiscard:
            case State::DcsDiscard: continue;
        }
    }
    return stop_at(n);
}

ScanStop QueryScanner::escape(uint8_t final_byte) {
    ScanStop stop;
    if (m_esc_inter_len == 1 && m_esc_inter == '(') {
        m_modes.g0 = final_byte;
        m_modes.g0_line_drawing = final_byte == '0';
        stop.charset = true;
        return stop;
    }
    if (m_esc_inter_len == 1 && m_esc_inter == ')') {
        m_modes.g1 = final_byte;
        stop.charset = true;
        return stop;
    }
    if (m_esc_inter_len == 1 && m_esc_inter == '#') m_odd_text = true;
    if (m_esc_inter_len != 0) return stop;
    switch (final_byte) {
        case 'n':  // LS2, LS3, SS2, SS3
        case 'o':
        case 'N':
        case 'O': m_odd_text = true; break;
        case '=': m_modes.application_keypad = true; break;
        case '>': m_modes.application_keypad = false; break;
        case '7':
            save();
            stop.cursor_saved = 1;
            break;
        case '8': restore(stop); break;
        case 'c':
            m_modes = TrackedModes{};
            m_saved = Saved{};
            m_margin_mode = false;
            m_odd_text = false;
            ++m_layout_epoch;
            set_pen(Attrs{}, stop);
            stop.hard_reset = true;
            break;
        default: break;
    }
    return stop;
}

ScanStop QueryScanner::csi(uint8_t final_byte) {
    ScanStop stop;
    const bool plain = m_leader_len == 0 && m_inter_len == 0;
    const bool dec = m_leader_len == 1 && m_leader == '?' && m_inter_len == 0;
    const uint32_t p = arg(0);
    if (final_byte == 'h' || final_byte == 'l' || final_byte == 'r' || final_byte == 's' || final_byte == 'p')
        ++m_layout_epoch;
    switch (final_byte) {
        case 'c':
            if (!m_answer || m_inter_len != 0 || (p != MISSING && p != 0)) break;
            if (m_leader_len == 0) stop.query = Query::PrimaryAttributes;
            else if (m_leader_len == 1 && m_leader == '>') stop.query = Query::SecondaryAttributes;
            break;
        case 'n':
            if (!m_answer) break;
            if (plain && p == 5) stop.query = Query::DeviceStatus;
            else if (plain && p == 6) stop.query = Query::CursorPosition;
            else if (dec && p == 6) stop.query = Query::CursorPositionPrivate;
            break;
        case 't':
            if (m_answer && plain && p == 18) stop.query = Query::TextAreaSize;
            break;
        case 'q':
            if (m_leader_len == 0 && m_inter_len == 1 && m_inter == ' ') {
                m_modes.cursor_shape = uint8_t(p == MISSING || p > 6 ? 0 : p);
            } else if (m_answer && m_leader_len == 1 && m_leader == '>' && m_inter_len == 0 &&
                       (p == MISSING || p == 0)) {
                stop.query = Query::Version;
            }
            break;
        case 'J':
            if (plain && p == 3) stop.erase_saved_lines = true;
            break;
        case 'h':
        case 'l':
            if (dec) dec_modes(final_byte == 'h', stop);
            // libvterm reads only the first argument of a plain mode change.
            if (plain && p == 4) m_modes.insert = final_byte == 'h';
            if (plain && p == 20) m_modes.newline = final_byte == 'h';
            if (dec && p == 6) m_modes.layout_origin = final_byte == 'h';
            if (dec && p == 7) m_modes.layout_autowrap = final_byte == 'h';
            if (dec && p == 69) m_modes.layout_margins = final_byte == 'h';
            break;
        case 'm':
            if (plain) {
                Attrs before = m_pen;
                sgr();
                stop.pen_changed = !(m_pen == before);
            } else if (m_leader_len == 1 && m_leader == '>' && m_inter_len == 0 && p == 4) {
                stop.keyboard = {KeyboardChange::Op::ModifyOtherKeys, arg(1) == MISSING ? 0 : arg(1)};
            }
            break;
        case 'r':
            if (plain) {
                m_modes.region_top = p == MISSING ? 1 : p;
                m_modes.region_bottom = arg(1) == MISSING ? 0 : arg(1);
            }
            break;
        case 's':
            // Without left and right margin mode, a terminal reads this as
            // saving the cursor (SCOSC); libvterm reads it as setting the
            // margins and homes the cursor, so it gets a DECSC instead.
            if (plain && !m_margin_mode) {
                save();
                withhold(stop, '7');
                stop.cursor_saved = 1;
            }
            break;
        case 'b':
            if (plain) {
                stop.repeat = uint16_t(p == MISSING || p == 0 ? 1 : std::min<uint32_t>(p, 0xFFFF));
                stop.cancel = true;
                stop.skip = 1;
            }
            break;
        case 'u':
            if (plain) {
                // SCORC, which libvterm ignores: a DECRC in its place.
                restore(stop);
                withhold(stop, '8');
            } else if (m_leader_len == 1 && m_inter_len == 0) {
                using Op = KeyboardChange::Op;
                if (m_leader == '?' && m_answer) stop.query = Query::KeyboardFlags;
                else if (m_leader == '>') stop.keyboard = {Op::Push, p == MISSING ? 0 : p};
                else if (m_leader == '<') stop.keyboard = {Op::Pop, p == MISSING ? 1 : p};
                else if (m_leader == '=')
                    stop.keyboard = {Op::Set, p == MISSING ? 0 : p, arg(1) == MISSING ? 1 : arg(1)};
            }
            break;
        case 'p':
            // DECSTR, the soft reset: libvterm resets these along with its own state.
            if (m_leader_len == 0 && m_inter_len == 1 && m_inter == '!') {
                m_modes.application_cursor_keys = false;
                m_modes.application_keypad = false;
                m_modes.autowrap = true;
                // libvterm 0.1.4 reads this sequence as another and keeps
                // its character sets, modes and line sizes: its text is no
                // longer known to be plain until a hard reset.
                m_odd_text = true;
                m_modes.g0_line_drawing = false;
                m_modes.g0 = m_modes.g1 = 'B';
                m_modes.shifted = false;
                m_modes.region_top = m_modes.region_bottom = 0;
                m_saved = Saved{};
                set_pen(Attrs{}, stop);
            } else if (m_answer && dec_request(final_byte)) {
                stop.query = Query::ModeReport;
                stop.mode = p == MISSING ? 0 : p;
            }
            break;
        default: break;
    }
    return stop;
}

void QueryScanner::dec_modes(bool set, ScanStop& stop) {
    auto mouse = [&](MouseMode mode) {
        if (set) m_modes.mouse = mode;
        else if (m_modes.mouse == mode) m_modes.mouse = MouseMode::None;
    };
    auto encoding = [&](MouseEncoding e) {
        if (set) m_modes.encoding = e;
        else if (m_modes.encoding == e) m_modes.encoding = MouseEncoding::Default;
    };
    for (int i = 0; i < m_argc; ++i) {
        switch (m_args[i]) {
            case 1: m_modes.application_cursor_keys = set; break;
            case 7: m_modes.autowrap = set; break;
            case 9: mouse(MouseMode::Press); break;
            case 47: stop.alternate = set ? 1 : -1; break;
            case 1000: mouse(MouseMode::PressRelease); break;
            case 1002: mouse(MouseMode::ButtonMotion); break;
            case 1003: mouse(MouseMode::AnyMotion); break;
            case 1005: encoding(MouseEncoding::Utf8); break;
            case 1006: encoding(MouseEncoding::Sgr); break;
            case 1004: m_modes.focus_events = set; break;
            case 2004: m_modes.bracketed_paste = set; break;
            case 2026: m_modes.synchronized_output = set; break;
            case 69: m_margin_mode = set; break;
            case 1048:
            case 1049:
                // The cursor is saved and restored with its pen here.
                if (set) {
                    save();
                    stop.cursor_saved = m_args[i] == 1049 ? 2 : 1;
                } else {
                    restore(stop);
                }
                break;
            default: break;
        }
    }
}

// Walks the arguments as a terminal does: a colour's arguments (38, 48 and
// 58, with ';' or ':') are never read as attributes, and "4:3" is a curly
// underline, not an underline and italics. ESC [ m arrives as one missing
// argument, which reads as 0.
void QueryScanner::sgr() {
    auto value = [&](int i) { return i < m_argc && m_args[i] != MISSING ? m_args[i] : 0u; };
    int a = 0;
    while (a < m_argc) {
        // A group: an argument and the sub-arguments that ':' joined to it.
        int end = a + 1;
        while (end < m_argc && end - 1 < MAX_ARGS && (m_more & (1u << (end - 1))) != 0) ++end;
        const bool sub = end - a > 1;
        const uint32_t v = value(a);
        Attrs& p = m_pen;
        auto flag = [&](uint8_t bit, bool on) { p.flags = on ? uint8_t(p.flags | bit) : uint8_t(p.flags & ~bit); };
        auto underline = [&](uint32_t style) {
            flag(attr::UNDERLINE, style != 0);
            p.underline = style >= 2 && style <= 5 ? UnderlineStyle(style - 1) : UnderlineStyle::Single;
        };
        int next = end;
        switch (v) {
            case 0: p = Attrs{}; break;
            case 1: flag(attr::BOLD, true); break;
            case 2: flag(attr::DIM, true); break;
            case 3: flag(attr::ITALIC, true); break;
            case 4: underline(sub ? value(a + 1) : 1); break;
            case 5:
            case 6: flag(attr::BLINK, true); break;
            case 7: flag(attr::INVERSE, true); break;
            case 8: flag(attr::HIDDEN, true); break;
            case 9: flag(attr::STRIKE, true); break;
            case 21: underline(2); break;
            case 22:
                flag(attr::BOLD, false);
                flag(attr::DIM, false);
                break;
            case 23: flag(attr::ITALIC, false); break;
            case 24: underline(0); break;
            case 25: flag(attr::BLINK, false); break;
            case 27: flag(attr::INVERSE, false); break;
            case 28: flag(attr::HIDDEN, false); break;
            case 29: flag(attr::STRIKE, false); break;
            case 38: next = color_arg(a, end, p.fg); break;
            case 39: p.fg = Color{}; break;
            case 48: next = color_arg(a, end, p.bg); break;
            case 49: p.bg = Color{}; break;
            case 53: p.overline = true; break;
            case 55: p.overline = false; break;
            case 58: next = color_arg(a, end, p.underline_color); break;
            case 59: p.underline_color = Color{}; break;
            default:
                if (v >= 30 && v <= 37) p.fg = Color::indexed(uint8_t(v - 30));
                else if (v >= 40 && v <= 47) p.bg = Color::indexed(uint8_t(v - 40));
                else if (v >= 90 && v <= 97) p.fg = Color::indexed(uint8_t(v - 90 + 8));
                else if (v >= 100 && v <= 107) p.bg = Color::indexed(uint8_t(v - 100 + 8));
                break;
        }
        a = std::max(next, a + 1);
    }
}

// The colour that follows 38, 48 or 58 at argument a, whose group ends at
// `end`; returns where the next attribute starts. "5;N" and "2;R;G;B" take
// the arguments after it; in the ':' form they are its sub-arguments, with an
// optional colour space before R (2::R:G:B). A colour cut short is ignored.
int QueryScanner::color_arg(int a, int end, Color& out) const {
    auto value = [&](int i) { return uint8_t(std::min<uint32_t>(m_args[i] == MISSING ? 0 : m_args[i], 255)); };
    auto kind = [&](int i) { return i < m_argc ? m_args[i] : MISSING; };
    if (end - a > 1) {
        const int n = end - a - 2;  // sub-arguments after the kind
        if (kind(a + 1) == 5 && n >= 1) out = Color::indexed(value(a + 2));
        else if (kind(a + 1) == 2 && n >= 3) {
            int first = n >= 4 ? a + 3 : a + 2;
            out = Color::rgb(value(first), value(first + 1), value(first + 2));
        }
        return end;
    }
    if (kind(a + 1) == 5) {
        if (a + 2 < m_argc) out = Color::indexed(value(a + 2));
        return std::min(a + 3, m_argc);
    }
    if (kind(a + 1) == 2) {
        if (a + 4 < m_argc) out = Color::rgb(value(a + 2), value(a + 3), value(a + 4));
        return std::min(a + 5, m_argc);
    }
    return a + 2;
}

bool QueryScanner::dec_request(uint8_t final_byte) const {
    return final_byte == 'p' && m_leader_len == 1 && m_leader == '?' && m_inter_len == 1 && m_inter == '$';
}

void QueryScanner::set_pen(const Attrs& pen, ScanStop& stop) {
    if (!(pen == m_pen)) stop.pen_changed = true;
    m_pen = pen;
}

// libvterm never sees the control sequence that ends here (it is cancelled
// before its final byte) and gets ESC `final_byte` in its place.
void QueryScanner::withhold(ScanStop& stop, uint8_t final_byte) {
    stop.cancel = true;
    stop.skip = 1;
    stop.escape = final_byte;
}

void QueryScanner::save() { m_saved = {m_pen, m_modes.g0, m_modes.g1, m_modes.shifted}; }

void QueryScanner::restore(ScanStop& stop) {
    set_pen(m_saved.pen, stop);
    m_modes.g0 = m_saved.g0;
    m_modes.g1 = m_saved.g1;
    m_modes.shifted = m_saved.shifted;
    m_modes.g0_line_drawing = m_modes.g0 == '0';
    stop.cursor_restored = true;
}

// The end of an OSC string: the title is kept here, and the commands the
// screen acts on stop the scan (the text stays for osc_text()).
ScanStop QueryScanner::end_string(size_t end, bool bel) {
    // OSC 0 sets the icon name and the title, OSC 2 the title alone.
    std::string_view body = m_string;
    if (!m_string_overflow && (body.starts_with("0;") || body.starts_with("2;"))) {
        std::string title = sanitize_text(body.substr(2));
        if (title.size() > TITLE_CAP) {
            size_t cut = TITLE_CAP;
            while (cut > 0 && (uint8_t(title[cut]) & 0xC0) == 0x80) --cut;
            title.resize(cut);
        }
        m_title = std::move(title);
    }
    m_string_bel = bel;
    ScanStop stop = stop_at(end);
    stop.osc = !m_string_overflow && is_wanted_osc(m_string);
    return stop;
}

}  // namespace ruk::screen_detail
