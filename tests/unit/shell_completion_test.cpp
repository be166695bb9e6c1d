#include "shell_completion.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ruk {
namespace {

using Words = std::vector<std::string>;

constexpr std::string_view COMMANDS[] = {"help", "agents", "rename", "swap-window", "send", "new", "notify", "update"};

struct Case {
    Words words;  // after "ruk"; the last is being completed
    Words want;
    bool asks_server = false;
};

const Case CASES[] = {
    {{""}, Words(std::begin(COMMANDS), std::end(COMMANDS))},
    {{"s"}, {"swap-window", "send"}},
    {{"rename", ""}, {"api", "web", "trainer@far"}, true},
    {{"rename", "a"}, {"api"}, true},
    {{"rename", "api", ""}, {}},  // the new name is the user's to choose
    {{"swap-window", "api", "w"}, {"web"}, true},
    {{"swap-window", "api", "web", "t"}, {"trainer@far"}, true},  // as the prompt completes it
    {{"send", "t"}, {"trainer@far"}, true},
    {{"send", "api", ""}, {}},
    {{"notify", ""}, {"on", "off", "test"}},
    {{"update", "c"}, {"check"}},
    {{"new", "c"}, {"claude", "codex"}},
    {{"new", "claude", "--"}, {"--name", "--on", "--"}},
    {{"new", "claude", "--name", ""}, {}},
    {{"new", "claude", "--", "-"}, {}},  // the agent's own words
    {{"agents", ""}, {}},
};

TEST(ShellCompletion, CommandsTheirWordsAndTheServersNames) {
    for (const auto& c : CASES) {
        std::string trace;
        for (const auto& w : c.words) trace += "[" + w + "]";
        SCOPED_TRACE(trace);
        bool asked = false;
        auto names = [&] {
            asked = true;
            // A window and its agent may be listed under one name twice.
            return Words{"api", "web", "api", "trainer@far"};
        };
        EXPECT_EQ(completion_candidates(c.words, COMMANDS, names), c.want);
        EXPECT_EQ(asked, c.asks_server) << "the server is asked only for names";
    }
}

}  // namespace
}  // namespace ruk
