// The one table of commands, walked row by row: every row is dispatched
// where it says it runs, completed where it may be typed and documented in
// the usage text and the key help, and the usage text it makes is the one
// users have always read.
#include "commands/command_table.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "entry.h"
#include "frontend/prompt_completion.h"
#include "server/commands.h"
#include "shell_completion.h"
#include "texts.h"

namespace ruk {
namespace {

using Words = std::vector<std::string>;

// The usage text is compared whole, byte for byte, with no newline after the last entry. Any
// change to a row's synopsis, its wrapping or the order of rows fails here, and this literal must
// be changed to match.
TEST(CommandTable, UsageTextIsTheFamiliarOne) {
    const std::string want =
        "usage: ruk [command]\n"
        "\n"
        "  (no command)   attach to the session, starting it if needed\n"
        "  agents         list running agents: name, window, state, project\n"
        "  name [NAME]    show or set the name of the window this command runs in\n"
        "  rename OLD NEW rename a window (OLD is a name or window number)\n"
        "  swap-window WINDOW [OTHER]\n"
        "                 swap two windows' numbers, or move a window to a free number; OTHER\n"
        "                 defaults to the window this runs in. A window is a number or a name,\n"
        "                 either may be followed by @HOST; both must be on the same machine\n"
        "  send NAME MSG  message an agent; queued until it is idle (MSG of - reads stdin)\n"
        "  new RUNTIME [--name NAME] [--on HOST] [-- ARGS]\n"
        "                 start an agent (claude, codex, opencode, pi, grok) in a new window, in\n"
        "                 this directory; --on starts it on a connected machine (HOST may be\n"
        "                 its short name, e.g. brenk-01). Prints the agent's name.\n"
        "  connect HOST [CMD]  show another machine's windows here, over ssh; CMD is how\n"
        "                 to run ruk there (default: ruk). Saved and reconnected automatically.\n"
        "  disconnect HOST  stop showing a machine\n"
        "  hosts          list connected machines\n"
        "  notify [on|off|test]  desktop notifications when an agent needs input or is done\n"
        "                 (on by default; test sends one to see how they look)\n"
        "  version        show the version of ruk and of the running server; running a newer\n"
        "                 ruk than the server upgrades it in place, keeping every window\n"
        "  update [check|on|off]\n"
        "                 install the latest release (the running server switches to it,\n"
        "                 keeping every window); check only reports; on/off controls the\n"
        "                 server's own checks, which announce new releases in the status bar\n"
        "  kill-server    kill the session and every shell in it";
    EXPECT_EQ(usage_text(), want);
}

// Each row's own fields are checked against lookup, dispatch, the server's word-count check, shell
// and prompt completion, and the usage and key help, so a new row must keep all of them
// consistent.
TEST(CommandTable, EveryRowIsFoundDispatchedCompletedAndDocumented) {
    // These sets collect every name, alias and id seen in earlier rows, so an insert that returns
    // false means the same word or id appears in two rows.
    std::set<std::string_view> words;
    std::set<CommandId> ids;
    std::vector<std::string_view> offered_words;
    // Built before the main loop because the shell completion below must see the whole list of
    // offered words, not only the rows walked so far.
    for (const CommandEntry& row : COMMANDS)
        if (offered(row)) offered_words.push_back(row.name);
    // A single window name lets the prompt check tell whether a command's first argument is
    // completed as a window: "a" becomes "api " only for a window argument.
    const Words window_names{"api"};
    const std::string keys = keys_text("ctrl+b");

    for (const CommandEntry& row : COMMANDS) {
        // Labels every failure in this iteration with the row's name.
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(ids.insert(row.id).second) << "one row per command";
        // Addresses are compared, so command_entry must return the table's own element and not a
        // copy of it.
        EXPECT_EQ(&command_entry(row.id), &row);
        EXPECT_TRUE(words.insert(row.name).second) << "a word names one command";
        // find_command likewise returns a pointer into COMMANDS, and each alias must lead to the
        // same row as the name.
        EXPECT_EQ(find_command(row.name), &row);
        for (auto alias : row.aliases) {
            EXPECT_TRUE(words.insert(alias).second);
            EXPECT_EQ(find_command(alias), &row);
        }
        // The usage string must start with the command word, because usage_error prints it after
        // "usage: ruk ".
        EXPECT_TRUE(row.usage.starts_with(row.name)) << row.usage;

        // Dispatched: the command line runs every row but the completion's
        // helper; the server answers exactly the rows that it runs.
        EXPECT_EQ(dispatches(row.id), row.id != CommandId::Names);
        EXPECT_EQ(serves(row.id), served(row));
        if (served(row)) {
            // min_words counts the command word itself, so a served command needs at least one
            // word.
            ASSERT_GE(row.min_words, 1u);
            if (row.min_words > 1) {
                // Only a command that needs arguments rejects its bare word. For example, a bare
                // "rename" is answered with "usage: ruk " followed by that row's usage.
                EXPECT_EQ(usage_error(Words{std::string(row.name)}), "usage: ruk " + std::string(row.usage));
            }
            // Exactly min_words words pass the count check even though every word here is the
            // command's name. Only the count is judged at this step.
            EXPECT_EQ(usage_error(Words(row.min_words, std::string(row.name))), std::nullopt);
        } else {
            // For rows the server does not serve, usage_error sets no count and leaves the words
            // to the command itself.
            EXPECT_EQ(usage_error(Words{std::string(row.name), "x", "y", "z"}), std::nullopt)
                << "the command checks its own words";
        }

        // Completed: the shells offer every command a user types; the
        // prompt offers its own and the window names its commands take.
        const Words typed{std::string(row.name)};
        // The callback supplies window names and returns none here, so only command words can be
        // candidates.
        const auto shell = completion_candidates(typed, offered_words, [] { return Words{}; });
        EXPECT_EQ(std::find(shell.begin(), shell.end(), row.name) != shell.end(), offered(row));
        const auto prompt = complete_command_line(row.name, window_names);
        if (row.prompt_place > 0) {
            EXPECT_EQ(prompt.input, std::string(row.name) + " ");
            // argument_at gives the first argument after the command word, or null for a command
            // that takes none.
            const CommandArg* first = argument_at(row, 1);
            const bool window = first && first->kind == CommandArg::Kind::Window;
            EXPECT_EQ(complete_command_line(std::string(row.name) + " a", window_names).input,
                      std::string(row.name) + (window ? " api " : " a"));
        } else {
            EXPECT_NE(prompt.input, std::string(row.name) + " ") << "the prompt may not run it";
        }

        // Documented: a listed command has its entry in the usage text, and
        // the key help names every command the prompt runs.
        if (!row.synopsis.empty()) {
            // Each synopsis is searched after a newline and two spaces, the indent every entry has
            // in the usage text.
            EXPECT_NE(usage_text().find("\n  " + std::string(row.synopsis)), std::string::npos);
        } else {
            // A row with no synopsis must either be one the shells don't offer, or be Help or
            // Bridge.
            EXPECT_TRUE(!offered(row) || row.id == CommandId::Help || row.id == CommandId::Bridge);
        }
        if (row.prompt_place > 0) {
            // This is a plain substring search of the key help for the command's name.
            EXPECT_NE(keys.find(row.name), std::string::npos);
        }
    }
}

TEST(CommandTable, ThePromptListsItsCommandsInItsOwnOrder) {
    // The prompt's own order, neither the table's nor alphabetical. Completing an empty prompt
    // shows the same order in its hint.
    const std::vector<std::string_view> want{"swap-window", "rename",     "name",  "send",
                                             "connect",     "disconnect", "notify"};
    EXPECT_EQ(prompt_commands(), want);
}

}  // namespace
}  // namespace ruk
