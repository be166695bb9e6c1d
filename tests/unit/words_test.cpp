// Splitting a line into words and joining words back.
#include "util/words.h"

#include <gtest/gtest.h>

namespace ruk {
namespace {

TEST(Words, SplitAtAnyWhiteSpaceAndAskedSeparators) {
    struct Case {
        std::string_view text, also_at;
        std::vector<std::string_view> words;
    } cases[] = {
        {"", "", {}},
        {" \t ", "", {}},
        {"rename  old\tnew\n", "", {"rename", "old", "new"}},
        {"\xc2\xa0x\xe3\x80\x80y\xe2\x80\x83", "", {"x", "y"}},  // no-break, ideographic, em space
        {"caf\xc3\xa9 \xe2\x80\x8b", "", {"caf\xc3\xa9", "\xe2\x80\x8b"}},  // a zero-width space is no white space
        {"q\xa0r \xc0\xa0", "", {"q\xa0r", "\xc0\xa0"}},  // bytes that are not UTF-8 split nothing
        {"shell@box one", "@", {"shell", "box", "one"}},
        {"@@a@", "@", {"a"}},
        {"shell@box", "", {"shell@box"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_words(c.text, c.also_at), c.words);
    }
}

TEST(Words, JoinPutsTheSeparatorOnlyBetween) {
    const std::vector<std::string> none, one{"a"}, three{"a", "", "c"};
    EXPECT_EQ(join(none, ", "), "");
    EXPECT_EQ(join(one, ", "), "a");
    EXPECT_EQ(join(three, ", "), "a, , c");
}

}  // namespace
}  // namespace ruk
