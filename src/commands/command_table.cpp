/*
 * Answers questions about the COMMANDS table: finding a row by word or by id, whether the server
 * answers it, whether completion offers it, what argument kind sits at a position, and whether the
 * word count fits. It also builds the prompt's ordered list and the usage text, which is made once
 * on first use.
 */
#include "commands/command_table.h"

#include <algorithm>

namespace ruk {

namespace {

// The column where the help lines of the usage text start, after two blanks
// and the synopsis.
constexpr size_t HELP_COLUMN = 17;

// Starts with the fixed no-command line, then one entry for each row with a synopsis, in table
// order. For example, "\n  hosts" is 8 characters, so 10 blanks bring its help to column 17. For
// "\n  connect HOST [CMD]", 21 characters, only two blanks are added.
std::string build_usage_text() {
    std::string out =
        "usage: ruk [command]\n"
        "\n"
        "  (no command)   attach to the session, starting it if needed";
    const std::string indent(HELP_COLUMN, ' ');
    for (const CommandEntry& command : COMMANDS) {
        if (command.synopsis.empty()) continue;
        std::string line = "\n  " + std::string(command.synopsis);
        if (!command.help.empty() && !command.help.front().empty()) {
            // A synopsis that ends before the column is padded to it (the
            // line starts with its "\n"); a longer one keeps two blanks.
            line.append(line.size() < HELP_COLUMN + 1 ? HELP_COLUMN + 1 - line.size() : 2, ' ');
            line += command.help.front();
        }
        out += line;
        for (size_t i = 1; i < command.help.size(); ++i) out += "\n" + indent + std::string(command.help[i]);
    }
    return out;
}

}  // namespace

// Checks each row's name, then its aliases, in table order, so "-h" finds the help row.
const CommandEntry* find_command(std::string_view word) {
    for (const CommandEntry& command : COMMANDS) {
        if (command.name == word) return &command;
        if (std::find(command.aliases.begin(), command.aliases.end(), word) != command.aliases.end()) return &command;
    }
    return nullptr;
}

// Linear search; the id must have a row, since the result is dereferenced unchecked.
const CommandEntry& command_entry(CommandId id) {
    const auto found = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                    [&](const CommandEntry& c) { return c.id == id; });
    return *found;  // every id has its row; the table's test walks them
}

// Both counts as served, so `version` also gets the word-count check.
bool served(const CommandEntry& command) { return command.runs_in != RunsIn::Client; }

bool offered(const CommandEntry& command) { return !command.name.starts_with('-') && !command.name.starts_with("__"); }

// Position 0 is the command word. For rename, position 1 is a Window and every position from 2 on
// is Free through the repeating last argument. For notify, position 2 gives nothing.
const CommandArg* argument_at(const CommandEntry& command, size_t position) {
    const auto& args = command.args;
    if (position == 0 || args.empty()) return nullptr;
    if (position <= args.size()) return &args[position - 1];
    return args.back().repeats ? &args.back() : nullptr;
}

// Rows that run only in the client never produce a usage error here. "rename a" has 2 words, below
// the minimum of 3, so it gets "usage: ruk rename OLD NEW". With ANY_WORDS only the minimum is
// checked.
std::optional<std::string> usage_error(std::span<const std::string> words) {
    if (words.empty()) return std::nullopt;
    const CommandEntry* command = find_command(words[0]);
    if (!command || !served(*command)) return std::nullopt;
    if (words.size() >= command->min_words && words.size() <= command->max_words) return std::nullopt;
    return "usage: ruk " + std::string(command->usage);
}

// From the table this gives swap-window, rename, name, send, connect, disconnect, notify.
// std::sort is not stable, so equal places could come in either order.
std::vector<std::string_view> prompt_commands() {
    std::vector<const CommandEntry*> rows;
    for (const CommandEntry& command : COMMANDS)
        if (command.prompt_place > 0) rows.push_back(&command);
    std::sort(rows.begin(), rows.end(),
              [](const CommandEntry* a, const CommandEntry* b) { return a->prompt_place < b->prompt_place; });
    std::vector<std::string_view> names;
    for (const CommandEntry* row : rows) names.push_back(row->name);
    return names;
}

const std::string& usage_text() {
    // A function-local static, built on the first call and shared afterwards.
    static const std::string text = build_usage_text();
    return text;
}

}  // namespace ruk
