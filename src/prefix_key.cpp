/*
 * Turns a written control-key name into the byte the prefix sends and the name the help shows. It
 * then picks the setting: the environment variable first, else the configuration file, else the
 * default. An unusable setting still yields the default key, together with a message saying where
 * the bad value came from.
 */
#include "prefix_key.h"

#include "core/setting_file.h"
#include "paths.h"
#include "sys/sys.h"

namespace ruk {

namespace {

// Non-letters allowed after the control lead. '[' is accepted here and then refused on its own.
constexpr std::string_view MARKS = "[\\]^_";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The first lead that matches wins. Mixed spellings such as "cTrl+" are not recognised.
std::optional<std::string_view> strip_control(std::string_view text) {
    for (std::string_view lead : {"ctrl+", "ctrl-", "Ctrl+", "Ctrl-", "CTRL+", "CTRL-", "C-", "c-", "^"})
        if (text.starts_with(lead)) return text.substr(lead.size());
    return std::nullopt;
}

}  // namespace

Result<PrefixKey> parse_prefix_key(std::string_view text) {
    const auto key = strip_control(text);
    const bool one = key && key->size() == 1;
    const char c = one ? lower((*key)[0]) : 0;
    if (!one || !((c >= 'a' && c <= 'z') || MARKS.find(c) != std::string_view::npos))
        return fail("prefix '" + std::string(text) + "' is not a control key (write it like ctrl+a)");
    // ctrl+[ is escape, which starts every arrow key and mouse report.
    if (c == '[') return fail("prefix '" + std::string(text) + "' is the escape key (choose another, like ctrl+a)");
    // Letters map to 1 through 26 (a to 1, b to 2), and the marks map to their character minus '@'
    // (for example '_' to 0x1F).
    const uint8_t byte = c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 1) : uint8_t(c - '@');
    // The keys that end lines, move between fields or stop programs would
    // take a key every program needs.
    if (byte == '\r' || byte == '\t' || byte == '\n' || byte == 0x08 || byte == 0x03)
        return fail("prefix '" + std::string(text) + "' is a key programs need (choose another, like ctrl+a)");
    // The name is rebuilt from the lower-cased character, so "^A" and "C-A" both show as "ctrl+a".
    return PrefixKey{byte, std::string("ctrl+") + c};
}

PrefixSetting read_prefix_setting() {
    std::optional<std::string> text = sys::env("RUK_PREFIX");
    std::string where = "RUK_PREFIX";
    // An empty RUK_PREFIX counts as unset and falls through to the file.
    if (!text || text->empty()) {
        where = join_path(config_dir(), "prefix");
        text = read_setting_word(where);
    }
    // A missing or empty setting gives ctrl+b with no error.
    if (!text || text->empty()) return {};
    auto key = parse_prefix_key(*text);
    if (!key) return {PrefixKey{}, key.error().message + " in " + where + "; using ctrl+b"};
    return {*key, std::nullopt};
}

}  // namespace ruk
