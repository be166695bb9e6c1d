// Completion works on the last word only and never reorders or rewrites
// what comes before it, so what the user typed stays theirs.
#include "frontend/prompt_completion.h"

#include <algorithm>

#include "util/words.h"

namespace ruk {

namespace {

// The command words offered when nothing before the last word has been typed; candidates and the
// hint keep this order.
constexpr std::string_view PROMPT_COMMANDS[] = {"swap-window", "rename",     "name",  "send",
                                                "connect",     "disconnect", "notify"};

// The common beginning, never ending inside a UTF-8 sequence.
std::string_view common_prefix(const std::vector<std::string_view>& texts) {
    // Needs at least one text, since it starts from the first; complete_command_line calls it only
    // with two or more candidates, shrinking the prefix against each text in turn, e.g. "build"
    // and "bugs" give "bu".
    std::string_view prefix = texts.front();
    for (std::string_view text : texts) {
        size_t n = 0;
        while (n < prefix.size() && n < text.size() && prefix[n] == text[n]) ++n;
        prefix = prefix.substr(0, n);
    }
    // If the shared bytes stop inside a character of the first text, this backs up to that
    // character's lead byte and drops it too; for "café" and "cafè" the shared "caf" plus lead
    // byte becomes "caf".
    size_t end = prefix.size();
    if (end < texts.front().size())
        while (end > 0 && (static_cast<unsigned char>(texts.front()[end]) & 0xC0) == 0x80) --end;
    return prefix.substr(0, end);
}

}  // namespace

// Everything up to the last blank is the head and is kept as typed; with no blank the whole input
// is the word and command words are offered.
Completion complete_command_line(std::string_view input, const std::vector<std::string>& window_names) {
    std::optional<std::string_view> head;
    std::string_view word = input;
    if (const auto blank = input.rfind(' '); blank != std::string_view::npos) {
        head = input.substr(0, blank);
        word = input.substr(blank + 1);
    }

    std::vector<std::string_view> candidates;
    if (!head) {
        candidates.assign(std::begin(PROMPT_COMMANDS), std::end(PROMPT_COMMANDS));
    } else {
        const auto head_words = split_words(*head);
        const std::string_view command = head_words.empty() ? std::string_view() : head_words.front();
        // Window names are offered for any word after swap-window, but for send and rename only as
        // their second word; any other head leaves no candidates.
        const bool names = command == "swap-window" ||
                           ((command == "send" || command == "rename") && head_words.size() == 1);
        if (names) candidates.assign(window_names.begin(), window_names.end());
    }
    // An empty word keeps every candidate, so tab after "swap-window " lists all windows.
    std::erase_if(candidates, [&](std::string_view c) { return !c.starts_with(word); });

    const std::string before = head ? std::string(*head) + " " : std::string();
    // No match leaves the input as it was; one match is completed and followed by a blank for the
    // next word.
    if (candidates.empty()) return {std::string(input), std::nullopt};
    if (candidates.size() == 1) return {before + std::string(candidates.front()) + " ", std::nullopt};
    std::string hint;
    for (std::string_view c : candidates) hint += (hint.empty() ? "" : "  ") + std::string(c);
    // Several matches only extend the word to what they share, e.g. "swap-window b" with "build"
    // and "bugs" becomes "swap-window bu" with the hint "build  bugs".
    return {before + std::string(common_prefix(candidates)), hint};
}

}  // namespace ruk
