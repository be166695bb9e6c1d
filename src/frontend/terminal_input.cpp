/*
 * Decodes what the user's terminal sends besides plain typing. Keys reported in the extended form
 * (ESC [ … u, or ESC [ 27 ; mods ; code ~) are translated by read_encoded_key into the bytes a
 * plain terminal would send, using read_plain_csi for the numbers and legacy_key for the mapping.
 * take_terminal_answer recognises the terminal's replies to TERMINAL_QUERIES, records keyboard
 * protocol support in the frontend state and stores reported colours through terminal_facts and
 * set_terminal_facts, so those bytes are used up rather than typed into a window. When the bytes
 * could be the start of a reply, it says so through `unfinished` so the caller can wait for more.
 */
#include "frontend/terminal_input.h"

#include <vector>

#include "frontend/frontend_state.h"
#include "screen/screen.h"
#include "util/utf8.h"

namespace ruk {

// Asks for the keyboard protocol flags, the default foreground and background colours and palette
// colours 0 to 15, each colour query ended by ESC \; the replies arrive as input and are taken by
// take_terminal_answer.
const std::string_view TERMINAL_QUERIES =
    "\x1b[?u"
    "\x1b]10;?\x1b\\\x1b]11;?\x1b\\"
    "\x1b]4;0;?;1;?;2;?;3;?;4;?;5;?;6;?;7;?;8;?;9;?;10;?;11;?;12;?;13;?;14;?;15;?\x1b\\";

namespace {

constexpr uint8_t ESC = 0x1b;

// Numbers of a control sequence's arguments: groups split by ';', each a
// list split by ':' (missing numbers are 0).
struct CsiArgs {
    // Always at least one group, each with at least one number.
    std::vector<std::vector<uint32_t>> groups;
    uint8_t final_byte = 0;
    // Bytes used up to and including the final byte.
    size_t used = 0;
};

// ESC [ followed by digits, ';' and ':' only, then a final byte.
std::optional<CsiArgs> read_plain_csi(std::span<const uint8_t> bytes) {
    // Needs at least ESC, '[' and a final byte.
    if (bytes.size() < 3 || bytes[0] != ESC || bytes[1] != '[') return std::nullopt;
    CsiArgs args;
    args.groups.emplace_back(1, 0);
    // Only the first 64 bytes are scanned; a sequence with no final byte in them, or cut short by
    // the end of input, is not read.
    for (size_t i = 2; i < bytes.size() && i < 64; ++i) {
        uint8_t c = bytes[i];
        if (c >= '0' && c <= '9') {
            uint32_t& v = args.groups.back().back();
            // Digits stop being added once a number reaches 10000000, so it stays below 100000000
            // and cannot overflow.
            if (v < 10000000) v = v * 10 + (c - '0');
        } else if (c == ';') {
            args.groups.emplace_back(1, 0);
        } else if (c == ':') {
            args.groups.back().push_back(0);
        } else if (c >= 0x40 && c <= 0x7e) {
            args.final_byte = c;
            args.used = i + 1;
            return args;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A sub-number that was not sent reads as 0.
uint32_t at(const std::vector<uint32_t>& group, size_t i) { return i < group.size() ? group[i] : 0; }

// The bytes a plain terminal sends for this key and modifiers (bit 0 shift,
// 1 alt, 2 ctrl, as the protocols count them less one).
std::string legacy_key(uint32_t code, uint32_t shifted, uint32_t mods) {
    // Example: the protocol's mods 5 arrives here as 4, ctrl only, and code 'c' then gives "\x03".
    const bool shift = mods & 1, alt = mods & 2, ctrl = mods & 4;
    std::string out;
    switch (code) {
        case 13: out = "\r"; break;
        // Shift+tab becomes back-tab.
        case 9: out = shift ? "\x1b[Z" : "\t"; break;
        // Ctrl+backspace sends BS, plain backspace DEL.
        case 127: out = ctrl ? "\x08" : "\x7f"; break;
        case 27: out = "\x1b"; break;
        default:
            // Keypad, media and lone modifier keys have no plain form.
            if (code >= 57344 && code <= 63743) return {};
            // Codes beyond Unicode and surrogates cannot be written as UTF-8.
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
            // The shifted code is used when the terminal sent one; otherwise shift only
            // upper-cases ASCII letters.
            if (shift && shifted != 0) code = shifted;
            else if (shift && code >= 'a' && code <= 'z') code -= 32;
            if (ctrl) {
                // Ctrl maps letters of either case to 1–26, space, '@' and '2' to NUL, '[' to '_'
                // to 0x1b–0x1f, and '/' to 0x1f; other characters keep their code.
                if ((code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z')) code &= 0x1f;
                else if (code == ' ' || code == '@' || code == '2') code = 0;
                else if (code >= '[' && code <= '_') code -= 0x40;
                else if (code == '/') code = 0x1f;
            }
            append_utf8(out, char32_t(code));
    }
    // Alt is sent as a leading ESC, e.g. alt+x as "\x1bx".
    if (alt) out.insert(out.begin(), '\x1b');
    return out;
}

// 0xff marks a byte that is not a hex digit.
uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return 0xff;
}

// "rgb:R/G/B" with 1 to 4 hex digits a component.
std::optional<Color> parse_rgb(std::string_view text) {
    if (!text.starts_with("rgb:")) return std::nullopt;
    text.remove_prefix(4);
    uint8_t parts[3];
    for (int k = 0; k < 3; ++k) {
        size_t slash = text.find('/');
        std::string_view part = text.substr(0, k < 2 ? slash : std::string_view::npos);
        // The first two components must be followed by '/', and each has 1 to 4 digits.
        if (part.empty() || part.size() > 4 || (k < 2 && slash == std::string_view::npos)) return std::nullopt;
        uint32_t v = 0;
        for (char c : part) {
            uint8_t h = hex_value(c);
            if (h == 0xff) return std::nullopt;
            v = v * 16 + h;
        }
        // Each component is scaled to 8 bits by its own width: "ffff" gives 255, a single "8"
        // gives 8*255/15 = 136.
        const uint32_t max = (1u << (4 * part.size())) - 1;
        parts[k] = uint8_t(v * 255 / max);
        if (k < 2) text.remove_prefix(slash + 1);
    }
    return Color::rgb(parts[0], parts[1], parts[2]);
}

// "10;rgb:...", "11;rgb:..." or "4;N;rgb:..." pairs.
void take_colours(std::string_view text) {
    // The stored facts are copied, changed and stored back; 10 and 11 store only when their colour
    // parses.
    TerminalFacts facts = terminal_facts();
    size_t semi = text.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view number = text.substr(0, semi), rest = text.substr(semi + 1);
    if (number == "10" || number == "11") {
        auto colour = parse_rgb(rest);
        if (!colour) return;
        (number == "10" ? facts.foreground : facts.background) = *colour;
    } else if (number == "4") {
        while (!rest.empty()) {
            size_t a = rest.find(';');
            if (a == std::string_view::npos) break;
            size_t b = rest.find(';', a + 1);
            // The colour runs from after the index to the next ';', or to the end for the last
            // pair.
            std::string_view index = rest.substr(0, a), spec = rest.substr(a + 1, b - a - 1);
            // Only an index of one or two characters in 0 to 15 is stored; others are skipped and
            // the next pair read.
            int value = index.size() == 1 || index.size() == 2 ? std::atoi(std::string(index).c_str()) : -1;
            if (auto colour = parse_rgb(spec); colour && value >= 0 && value < 16) facts.palette[value] = *colour;
            if (b == std::string_view::npos) break;
            rest.remove_prefix(b + 1);
        }
    } else {
        return;
    }
    set_terminal_facts(std::move(facts));
}

}  // namespace

std::optional<EncodedKey> read_encoded_key(std::span<const uint8_t> bytes) {
    auto args = read_plain_csi(bytes);
    if (!args) return std::nullopt;
    EncodedKey key;
    key.used = args->used;
    const auto& g = args->groups;
    if (args->final_byte == 'u') {
        // code[:shifted[:base]] ; mods[:event] ; text
        const uint32_t mods = g.size() > 1 ? at(g[1], 0) : 1;
        const uint32_t event = g.size() > 1 ? at(g[1], 1) : 1;
        // A release gives no bytes, so a key is typed only once.
        key.release = event == 3;
        if (!key.release) key.legacy = legacy_key(at(g[0], 0), at(g[0], 1), mods > 0 ? mods - 1 : 0);
        return key;
    }
    // The other encoding: 27, then the modifiers, then the key code.
    if (args->final_byte == '~' && g.size() == 3 && at(g[0], 0) == 27) {
        const uint32_t mods = at(g[1], 0);
        key.legacy = legacy_key(at(g[2], 0), 0, mods > 0 ? mods - 1 : 0);
        return key;
    }
    return std::nullopt;
}

// Returns the bytes a reply used, or 0 when they are not one; `unfinished` is set when they may
// still become a reply once more input comes.
size_t take_terminal_answer(FrontendParts server, std::span<const uint8_t> bytes, bool& unfinished) {
    unfinished = false;
    if (bytes.size() < 2 || bytes[0] != ESC) return 0;
    if (bytes[1] == ']') {
        // Only the colour answers ruk asked for; alt+] is a key.
        const std::string_view body(reinterpret_cast<const char*>(bytes.data()) + 2, bytes.size() - 2);
        bool known = false, cut = false;
        // A body that is still shorter than a lead it begins, such as "1", may yet become "10;",
        // so it is reported as unfinished.
        for (std::string_view lead : {"4;", "10;", "11;"}) {
            known = known || body.starts_with(lead);
            cut = cut || (body.size() < lead.size() && lead.starts_with(body));
        }
        if (!known) {
            unfinished = cut;
            return 0;
        }
        // A reply ends with BEL or ESC \; an ESC at the very end may be the start of ESC \, so
        // more input is awaited.
        for (size_t i = 2; i < bytes.size(); ++i) {
            size_t end = 0, body_end = i;
            if (bytes[i] == 0x07) end = i + 1;
            else if (bytes[i] == ESC && i + 1 < bytes.size() && bytes[i + 1] == '\\') end = i + 2;
            else if (bytes[i] == ESC && i + 1 == bytes.size()) break;
            else if (bytes[i] == ESC) return 0;  // not a string after all
            if (end == 0) continue;
            // The colours are read from the body without ESC ] and without the terminator.
            take_colours({reinterpret_cast<const char*>(bytes.data()) + 2, body_end - 2});
            return end;
        }
        // A colour answer is short; a long unended string is typed text.
        unfinished = bytes.size() < 512;
        return 0;
    }
    // The keyboard protocol reply is ESC [ ? digits u; finding it records that the terminal
    // supports the protocol.
    if (bytes.size() >= 3 && bytes[1] == '[' && bytes[2] == '?') {
        for (size_t i = 3; i < bytes.size() && i < 16; ++i) {
            if (bytes[i] >= '0' && bytes[i] <= '9') continue;
            if (bytes[i] != 'u') return 0;
            server.frontend.terminal_has_keyboard_protocol = true;
            return i + 1;
        }
        // Only digits so far within 16 bytes may still be a reply; longer runs are left as input.
        unfinished = bytes.size() < 16;
    }
    return 0;
}

}  // namespace ruk
