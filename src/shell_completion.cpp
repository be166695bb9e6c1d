#include "shell_completion.h"

#include <algorithm>

namespace ruk {

namespace {

using Words = std::vector<std::string>;

constexpr std::string_view RUNTIMES[] = {"claude", "codex", "opencode", "pi", "grok"};

Words of(std::initializer_list<std::string_view> list) { return Words(list.begin(), list.end()); }

// The candidates for the word at `position` (1: the first after the command word).
Words argument_candidates(std::string_view command, size_t position, std::string_view previous,
                          const std::function<Words()>& server_names) {
    if (command == "rename" && position == 1) return server_names();
    if (command == "send" && position == 1) return server_names();
    if (command == "swap-window" && position <= 2) return server_names();
    if (command == "notify" && position == 1) return of({"on", "off", "test"});
    if (command == "update" && position == 1) return of({"check", "on", "off"});
    if (command == "new") {
        if (previous == "--name" || previous == "--on") return {};
        if (position == 1) return Words(std::begin(RUNTIMES), std::end(RUNTIMES));
        return of({"--name", "--on", "--"});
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
        // After "--" everything is the agent's own.
        if (words[0] == "new" && std::find(words.begin(), words.end() - 1, "--") != words.end() - 1) return {};
        candidates = argument_candidates(words[0], words.size() - 1, words[words.size() - 2], server_names);
    }
    std::erase_if(candidates, [&](const std::string& c) { return !c.starts_with(current); });
    // Names may come twice (a window and its agent share one).
    Words unique;
    for (auto& c : candidates)
        if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
    return unique;
}

}  // namespace ruk
