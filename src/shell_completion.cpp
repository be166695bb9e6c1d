#include "shell_completion.h"

#include <algorithm>

#include "commands/command_table.h"

namespace ruk {

namespace {

using Words = std::vector<std::string>;

// The candidates for the word at `position` (1: the first after the command
// word), from what the command's table row says its arguments are.
Words argument_candidates(const CommandEntry& command, size_t position, std::string_view previous,
                          const std::function<Words()>& server_names) {
    const auto& options = command.options;
    if (!options.empty() && position > 1) {
        // An option's value is the user's to choose.
        if (previous != "--" && std::find(options.begin(), options.end(), previous) != options.end()) return {};
        return Words(options.begin(), options.end());
    }
    const CommandArg* arg = argument_at(command, position);
    if (!arg) return {};
    switch (arg->kind) {
        case CommandArg::Kind::Window: return server_names();
        case CommandArg::Kind::Choice: return Words(arg->choices.begin(), arg->choices.end());
        case CommandArg::Kind::Free: break;
    }
    return {};
}

}  // namespace

std::vector<std::string> completion_candidates(std::span<const std::string> words,
                                               std::span<const std::string_view> commands,
                                               const std::function<std::vector<std::string>()>& server_names) {
    if (words.empty()) return {};
    const std::string& current = words.back();
    Words candidates;
    if (words.size() == 1) {
        candidates.assign(commands.begin(), commands.end());
    } else {
        const CommandEntry* command = find_command(words[0]);
        if (!command) return {};
        // After "--" everything belongs to the program the command starts.
        const auto& options = command->options;
        const bool ended = std::find(words.begin(), words.end() - 1, "--") != words.end() - 1;
        if (ended && std::find(options.begin(), options.end(), "--") != options.end()) return {};
        candidates = argument_candidates(*command, words.size() - 1, words[words.size() - 2], server_names);
    }
    std::erase_if(candidates, [&](const std::string& c) { return !c.starts_with(current); });
    // Names may come twice (a window and its agent share one).
    Words unique;
    for (auto& c : candidates)
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
    return unique;
}

}  // namespace ruk
