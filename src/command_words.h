// How many words each command that the server runs takes, and its usage line.
// The command line checks the count before it looks for a server, so a
// mistyped command gets its usage even when no session runs; the server
// checks again for the prompt and for older clients.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ruk {

inline constexpr size_t ANY_WORDS = std::numeric_limits<size_t>::max();

struct CommandWords {
    std::string_view name;
    size_t min_words, max_words;  // the command word included
    std::string_view usage;
};

inline constexpr std::string_view NEW_USAGE = "new RUNTIME [--name NAME] [--on HOST] [-- AGENT-ARGS...]";
inline constexpr std::string_view NOTIFY_USAGE = "notify [on|off|test]";

inline constexpr CommandWords COMMAND_WORDS[] = {
    {"agents", 1, 1, "agents"},
    {"hosts", 1, 1, "hosts"},
    {"version", 1, 1, "version"},
    {"name", 1, 2, "name [NAME]"},
    {"rename", 3, 3, "rename OLD NEW"},
    {"swap-window", 2, 3, "swap-window WINDOW [OTHER]   (OTHER defaults to the current window)"},
    {"send", 3, ANY_WORDS, "send NAME MESSAGE...   (or: send NAME - to read it from stdin)"},
    {"connect", 2, ANY_WORDS, "connect HOST [REMOTE-RUK-COMMAND]"},
    {"disconnect", 2, 2, "disconnect HOST"},
    {"notify", 1, 2, NOTIFY_USAGE},
    {"new", 2, ANY_WORDS, NEW_USAGE},
    {"__names", 1, 1, "__names"},
};

inline const CommandWords* find_command_words(std::string_view name) {
    for (const auto& command : COMMAND_WORDS)
        if (command.name == name) return &command;
    return nullptr;
}

// "usage: ruk LINE" when the words do not fit their command; nothing when
// they do, or when the command is not in the table.
inline std::optional<std::string> usage_error(std::span<const std::string> words) {
    if (words.empty()) return std::nullopt;
    const CommandWords* command = find_command_words(words[0]);
    if (!command || (words.size() >= command->min_words && words.size() <= command->max_words)) return std::nullopt;
    return "usage: ruk " + std::string(command->usage);
}

}  // namespace ruk
