/*
 * Tests how a prefix key is parsed from text and chosen from the RUK_PREFIX variable or the config
 * file, and that the keys help text names it. Parsing accepts the ctrl+, C- and ^ spellings and
 * gives each key a single ctrl+ name. It refuses keys that are not control keys, the escape key,
 * and keys that programs need. A bad setting falls back to ctrl+b with an error that names where
 * the setting came from.
 */
#include "prefix_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "test_support.h"
#include "texts.h"

namespace ruk {
namespace {

// A parse case: when want is set, parsing must succeed with that key; otherwise it must fail with
// exactly this error.
struct KeyCase {
    std::string_view text;
    std::optional<PrefixKey> want;
    std::string_view error;
};

// ctrl+a is byte 0x01 and ctrl+] is 0x1d, as in ASCII; ctrl+[ is 0x1b, the escape key.
const KeyCase KEY_CASES[] = {
    {"ctrl+a", PrefixKey{0x01, "ctrl+a"}, ""},
    {"C-a", PrefixKey{0x01, "ctrl+a"}, ""},
    {"^A", PrefixKey{0x01, "ctrl+a"}, ""},
    {"Ctrl-Space", std::nullopt, "prefix 'Ctrl-Space' is not a control key (write it like ctrl+a)"},
    {"ctrl+]", PrefixKey{0x1d, "ctrl+]"}, ""},
    {"a", std::nullopt, "prefix 'a' is not a control key (write it like ctrl+a)"},
    {"ctrl+1", std::nullopt, "prefix 'ctrl+1' is not a control key (write it like ctrl+a)"},
    {"ctrl+[", std::nullopt, "prefix 'ctrl+[' is the escape key (choose another, like ctrl+a)"},
    {"ctrl+m", std::nullopt, "prefix 'ctrl+m' is a key programs need (choose another, like ctrl+a)"},
    {"ctrl+c", std::nullopt, "prefix 'ctrl+c' is a key programs need (choose another, like ctrl+a)"},
};

TEST(PrefixKey, ParsesControlKeysAndRefusesTheRest) {
    for (const auto& c : KEY_CASES) {
        SCOPED_TRACE(c.text);
        test::expect_value_or_error(parse_prefix_key(c.text), c.want, c.error);
    }
}

TEST(PrefixKey, TheVariableWinsOverTheFileAndABadOneFallsBack) {
    test::TempDir dir;
    // Points the config directory at an empty temp dir and unsets the variable, so neither source
    // exists and the default applies.
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    test::ScopedEnv variable("RUK_PREFIX", std::nullopt);
    EXPECT_EQ(read_prefix_setting().key, PrefixKey{}) << "no setting: ctrl+b";

    ::mkdir((dir / "ruk").c_str(), 0700);
    // Whitespace around the file's value is trimmed.
    test::write_file(dir / "ruk/prefix", "  ctrl+a\n");
    EXPECT_EQ(read_prefix_setting().key.name, "ctrl+a");
    {
        // While this scoped variable is set, it wins over the file, and C-t is named ctrl+t.
        test::ScopedEnv chosen("RUK_PREFIX", "C-t");
        EXPECT_EQ(read_prefix_setting().key.name, "ctrl+t");
    }
    // A file value that is not a control key falls back to the default, with the parse error, the
    // file path and the fallback appended.
    test::write_file(dir / "ruk/prefix", "alt+a\n");
    const PrefixSetting bad = read_prefix_setting();
    EXPECT_EQ(bad.key, PrefixKey{});
    EXPECT_EQ(bad.error, "prefix 'alt+a' is not a control key (write it like ctrl+a) in " + (dir / "ruk/prefix") +
                             "; using ctrl+b");
}

TEST(PrefixKey, TheKeysTextNamesTheChosenPrefix) {
    // With the default prefix the help text is KEYS_TEXT unchanged; with another prefix every
    // mention of ctrl+b is replaced.
    EXPECT_EQ(keys_text("ctrl+b"), KEYS_TEXT);
    const std::string text = keys_text("ctrl+a");
    EXPECT_TRUE(text.starts_with("keys (prefix is ctrl+a):\n")) << text;
    EXPECT_NE(text.find("\n  prefix ctrl+a  send a literal ctrl+a\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ctrl+b"), std::string::npos) << text;
}

}  // namespace
}  // namespace ruk
