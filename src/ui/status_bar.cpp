// The status bar says the most urgent thing there is: what the user is typing,
// then what just happened, then where they are in the help or the scrollback,
// then that their machine is gone; only when none of these applies does it
// list the windows. Every variant is exactly as wide as the terminal.
#include "ui/status_bar.h"

#include <algorithm>

#include "util/sanitize.h"
#include "util/width.h"

namespace ruk {

namespace {

constexpr std::string_view BLACK_ON_YELLOW = "\x1b[30;43m";
constexpr std::string_view WHITE_ON_RED = "\x1b[97;41m";

StatusBar plain(std::string_view colour, std::string_view text, int cols) {
    return {std::string(colour) + fit_columns(sanitize_text(text), cols), {}};
}

std::string prompt_text(const StatusBarInput::Prompt& prompt, int cols) {
    std::string lead = " :";
    std::string hint = prompt.hint.value_or("(tab completes, enter runs, esc cancels)");
    if (prompt.rename) {
        const auto& number = prompt.window_number;
        lead = " rename window " + (number ? std::to_string(*number) : std::string("?")) + ": ";
        hint = prompt.hint.value_or("(enter to save, empty for default, esc to cancel)");
    }
    // Input wider than the bar shows its end, where the typing is.
    const std::string input = sanitize_text(prompt.input);
    const int room = cols - display_width(lead) - 1;
    const std::string shown = display_width(input) > room ? shorten_keep_end(input, std::max(room, 1)) : input;
    return lead + shown + "█   " + hint;
}

std::string help_text(const StatusBarInput::Help& help) {
    const size_t lines = help.lines;
    // The first line shown, as the help view limits it: the last page is full.
    const size_t first = std::min(help.offset, lines > help.rows ? lines - help.rows : 0);
    const size_t last = std::min(first + help.rows, lines);
    return " help " + std::to_string(first + 1) + "-" + std::to_string(last) + "/" + std::to_string(lines) +
           "   arrows/j/k line · pgup/pgdn page · g/G top/bottom · q leave";
}

std::string scrollback_text(const StatusBarInput::Scrollback& scrollback) {
    return " scrollback " + std::to_string(scrollback.offset) + "/" + std::to_string(scrollback.max_offset) +
           "   arrows/j/k line · pgup/pgdn page · g/G top/bottom · q leave";
}

char mark_of(const StatusWindow& w) {
    if (w.viewed) return '*';
    if (w.attention) return '!';
    if (w.done) return '+';
    return ' ';
}

StatusBar window_list(const StatusBarInput& input) {
    const int cols = input.cols;
    const MachineId machine = input.machine;
    const std::string& label = input.label;
    const int colour = input.colour;
    struct Entry {
        uint32_t number;
        std::string_view label;
        char mark;
        WindowId id;
    };
    std::vector<Entry> entries;
    for (const auto& w : input.windows) entries.push_back({w.number, w.label, mark_of(w), w.id});

    StatusBar bar;
    const std::string head = "[" + label + "] ";
    std::vector<std::string> texts;
    int all_width = display_width(head);
    size_t viewed = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        texts.push_back(std::to_string(entries[i].number) + ":" + std::string(entries[i].label) + entries[i].mark);
        all_width += display_width(texts.back()) + 1;
        if (entries[i].mark == '*') viewed = i;
    }

    int list_cols = cols;
    std::string notice;
    if (input.available_release) {
        notice = " ruk " + *input.available_release + " available: run ruk update ";
        const int notice_width = display_width(notice);
        if (all_width + notice_width <= cols) list_cols = cols - notice_width;
        else notice.clear();
    }

    // Too many windows for the line: a run of them around the viewed one,
    // widened on both sides while it fits, with "<" and ">" where windows
    // are left out.
    size_t first = 0, last = entries.empty() ? 0 : entries.size() - 1;
    if (all_width > list_cols && !entries.empty()) {
        auto width_of = [&](size_t a, size_t b) {
            int w = display_width(head) + (a > 0 ? 2 : 0) + (b + 1 < entries.size() ? 1 : 0);
            for (size_t i = a; i <= b; ++i) w += display_width(texts[i]) + 1;
            return w;
        };
        first = last = viewed;
        for (bool grew = true; grew;) {
            grew = false;
            if (last + 1 < entries.size() && width_of(first, last + 1) <= list_cols) ++last, grew = true;
            if (first > 0 && width_of(first - 1, last) <= list_cols) --first, grew = true;
        }
    }

    std::string text = head;
    int column = display_width(text);
    if (first > 0) {
        text += "< ";
        column += 2;
    }
    for (size_t i = first; !entries.empty() && i <= last; ++i) {
        const int width = display_width(texts[i]);
        bar.hits.push_back({column, column + width, machine, entries[i].id});
        text += texts[i];
        text += ' ';
        column += width + 1;
    }
    if (!entries.empty() && last + 1 < entries.size()) text += ">";

    // A click lands only on what is shown.
    std::erase_if(bar.hits, [&](const StatusHit& h) { return h.first >= list_cols; });
    for (auto& h : bar.hits) h.end = std::min(h.end, list_cols);

    bar.line = "\x1b[30;48;5;" + std::to_string(colour) + "m" + fit_columns(text, list_cols) + notice;
    return bar;
}

}  // namespace

StatusBar build_status_bar(const StatusBarInput& input) {
    const int cols = input.cols;
    if (input.prompt) return plain(BLACK_ON_YELLOW, prompt_text(*input.prompt, cols), cols);
    if (input.message) return plain(WHITE_ON_RED, " " + *input.message, cols);
    if (input.help) return plain(BLACK_ON_YELLOW, help_text(*input.help), cols);
    if (input.scrollback) return plain(BLACK_ON_YELLOW, scrollback_text(*input.scrollback), cols);
    if (input.offline)
        return plain(WHITE_ON_RED, " [" + input.offline->machine + "] offline, reconnecting: " + input.offline->reason,
                     cols);
    return window_list(input);
}

}  // namespace ruk
