/*
 * Checks how answer_upgrade replies to the arguments of `__upgrade BUILD PATH`, and how
 * version_line renders a build number as a UTC time. An offered build no newer than the running
 * one is answered as current. A newer one is refused with the text saying the server keeps the old
 * program. A build that is not an unsigned decimal within 64 bits is rejected, and so is a wrong
 * argument count.
 */
#include "update/upgrade.h"

#include <gtest/gtest.h>

#include "texts.h"

namespace ruk {
namespace {

TEST(AnswerUpgrade, ComparesTheOfferedBuild) {
    const std::string build = std::to_string(BUILD_NUMBER);
    // The refusal text for any offered build newer than the running one.
    const std::string keeps = "it keeps running the old ruk until it restarts (ruk kill-server ends every window)";
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string text;
    };
    // A leading '+' is accepted, but a lone '+', a '-', an empty string, a letter, or a value past
    // 2^64-1 such as 18446744073709551616 gives "bad build".
    const Case cases[] = {
        {{"__upgrade", "5", "/p"}, true, "current"},
        {{"__upgrade", build, "/p"}, true, "current"},
        {{"__upgrade", "+" + build, "/p"}, true, "current"},
        {{"__upgrade", std::to_string(BUILD_NUMBER + 1), "/p"}, false, keeps},
        {{"__upgrade", "18446744073709551615", "/p"}, false, keeps},
        {{"__upgrade", "18446744073709551616", "/p"}, false, "bad build"},  // past 64 bits
        {{"__upgrade", "123456789012345678901", "/p"}, false, "bad build"},
        {{"__upgrade", "12a", "/p"}, false, "bad build"},
        {{"__upgrade", "-5", "/p"}, false, "bad build"},
        {{"__upgrade", "+", "/p"}, false, "bad build"},
        {{"__upgrade", "", "/p"}, false, "bad build"},
        {{"__upgrade", build}, false, "usage: ruk __upgrade BUILD PATH"},
        {{"__upgrade", build, "/p", "more"}, false, "usage: ruk __upgrade BUILD PATH"},
    };
    for (const auto& c : cases) {
        // Traces by the build argument, or by nothing when it is missing.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
        const auto got = answer_upgrade(c.args);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.text, c.text);
    }
}

TEST(VersionLine, ReadsTheBuildNumberAsMilliseconds) {
    EXPECT_EQ(version_line(), "ruk 0.1.4 4b1d0e9, built 2026-10-05 15:24:23 UTC");
    EXPECT_EQ(version_line(0), "ruk 0.1.4 4b1d0e9, built 1970-01-01 00:00:00 UTC");
}

}  // namespace
}  // namespace ruk
