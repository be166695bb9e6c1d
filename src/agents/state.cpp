// The reading looks at the rows a person would look at: the 30 that end at
// the lower of the shown cursor and the last row with text, so a dialog that
// a program draws at the top of a tall window is read, and at the window's
// title. A wrong "idle" is the costly mistake (a queued message typed into
// a question answers it), so every hint that the agent asks something is
// tried before any hint that it works: a question on screen wins over an
// interrupt hint beside it.
#include "agents/state.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utf8proc.h>
#include <vector>

#include "screen/screen.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace ruk {
namespace {

constexpr int ROWS_READ = 30;

constexpr std::string_view QUESTIONS[] = {"do you want to", "would you like to", "yes, i trust this folder",
                                          "trust this folder", "allow this"};
constexpr std::string_view POINTERS[] = {"\u276F", "\u203A", "\u2192"};  // ❯ › →
// Pointers of menus beyond a question: the above and an ASCII ">".
constexpr std::string_view MENU_POINTERS[] = {"\u276F", "\u203A", "\u2192", ">"};
// Footers of pickers and dialogs: a list to move through, a field to search,
// an Enter that picks or confirms, an Esc that closes. "esc to cancel" alone
// is none of these: a program may offer to cancel its work that way.
constexpr std::string_view NAVIGATION_HINTS[] = {"to navigate", "\u2191\u2193 navigate", "\u2191/\u2193 navigate",
                                                 "type to search"};
constexpr std::string_view ENTER_KEYS[] = {"enter/space", "enter/tab", "enter"};
constexpr std::string_view ENTER_ACTIONS[] = {"select", "confirm", "continue", "submit", "toggle",
                                              "resume", "save",    "change",   "choose"};
constexpr std::string_view ESC_KEYS[] = {"escape", "esc"};
constexpr std::string_view ESC_ACTIONS[] = {"close", "back", "go back", "dismiss", "exit"};
// Text fields that wait for the user to type something: a key or a code to
// paste.
constexpr std::string_view TEXT_FIELDS[] = {"paste or type", "paste code", "paste your", "paste here"};
constexpr std::string_view KEY_REQUESTS[] = {"paste", "type", "enter your"};
constexpr std::string_view INTERRUPT_HINTS[] = {"esc to interrupt",    "esc interrupt",      "esc again to interrupt",
                                                "escape to interrupt", "(escape to cancel)", "(esc to cancel)"};
// Marks that a program puts in the window title when it waits on the user.
constexpr std::string_view TITLE_QUESTIONS[] = {"action required", "needs input", "waiting for input",
                                                "needs your input", "permission required"};
constexpr std::string_view HEAVY_BAR = "\u2503";  // ┃
constexpr std::string_view FRAMES[] = {"\u2502", "\u2503", "\u2551"};  // │ ┃ ║
constexpr std::string_view RADIO_ON = "(\u25CF)", RADIO_OFF = "(\u25CB)";  // (●) (○)

// The first code point of valid UTF-8 text and its length in bytes; 0 for
// empty text.
std::pair<char32_t, size_t> first_char(std::string_view text) {
    const Decoded d = decode_utf8_at(text);
    return {d.cp, d.length};
}

bool starts_with_letter_or_digit(std::string_view text) {
    return !text.empty() && is_letter_or_digit(first_char(text).first);
}

bool is_braille(char32_t cp) { return cp >= 0x2801 && cp <= 0x28FF; }

std::string lower(std::string_view row) {
    std::string out(row);
    if (std::all_of(row.begin(), row.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return out;
    }
    out.clear();
    while (!row.empty()) {
        const auto [cp, len] = first_char(row);
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        row.remove_prefix(len);
    }
    return out;
}

bool contains(std::string_view row, std::string_view phrase) { return row.find(phrase) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view row, const std::string_view (&phrases)[N]) {
    return std::any_of(std::begin(phrases), std::end(phrases), [&](std::string_view p) { return contains(row, p); });
}

// One row as the reading sees it.
struct Row {
    std::string text;  // lower case, trailing blanks removed
    // Where the text inside a frame starts and ends: without the vertical
    // bars that a dialog's box draws at its edges.
    size_t inner_at = 0, inner_end = 0;
    // The text (lower case) of a stretch of the row that stands out from the
    // rows above and below it by its background or by reverse video: how a
    // list marks its selected option when it draws no pointer. A mark in
    // front of the option ("● Corpus Model") is left out.
    std::string highlight;
    // That stretch is a bar across a coloured panel: a dialog's selection.
    bool highlight_on_panel = false;

    std::string_view inner() const { return std::string_view(text).substr(inner_at, inner_end - inner_at); }
};

std::string_view strip_frame(std::string_view row) {
    const std::string_view start = trim_start_white_space(row);
    for (std::string_view bar : FRAMES)
        if (start.starts_with(bar)) {
            row = start.substr(bar.size());
            break;
        }
    const std::string_view end = trim_end_white_space(row);
    for (std::string_view bar : FRAMES)
        if (end.ends_with(bar)) return trim_end_white_space(end.substr(0, end.size() - bar.size()));
    return row;
}

// "❯ 1. Yes": a pointer at a choice that starts with a letter or digit.
template <size_t N>
std::optional<std::string_view> pointed_choice(std::string_view row, const std::string_view (&pointers)[N]) {
    row = trim_start_white_space(row);
    for (std::string_view pointer : pointers) {
        if (!row.starts_with(pointer)) continue;
        const std::string_view after = row.substr(pointer.size());
        const std::string_view choice = trim_start_white_space(after);
        // ">foo" is text, not a pointer at foo.
        if (pointer == ">" && choice.size() == after.size()) return std::nullopt;
        if (starts_with_letter_or_digit(choice)) return choice;
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_pointer_row(std::string_view row) { return pointed_choice(row, POINTERS).has_value(); }

// "  2. No": an indented choice beside the pointed one.
bool is_option_row(std::string_view row) {
    return row.starts_with("  ") && starts_with_letter_or_digit(trim_start_white_space(row));
}

// The choice a row marks as selected: by a pointer, or by colour alone.
template <size_t N>
std::optional<std::string_view> selected_choice(const Row& row, const std::string_view (&pointers)[N]) {
    if (auto choice = pointed_choice(row.inner(), pointers)) return choice;
    if (starts_with_letter_or_digit(row.highlight)) return row.highlight;
    return std::nullopt;
}

bool pointer_beside_option(std::span<const Row> rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!is_pointer_row(rows[i].text) && !starts_with_letter_or_digit(rows[i].highlight)) continue;
        if (i + 1 < rows.size() && is_option_row(rows[i + 1].text)) return true;
        if (i > 0 && is_option_row(rows[i - 1].text)) return true;
    }
    return false;
}

// "1. Yes", "2) No": a numbered choice.
bool is_numbered(std::string_view choice) {
    size_t digits = 0;
    while (digits < choice.size() && choice[digits] >= '0' && choice[digits] <= '9') ++digits;
    if (digits == 0 || digits > 2 || digits + 1 >= choice.size()) return false;
    return (choice[digits] == '.' || choice[digits] == ')') && choice[digits + 1] == ' ';
}

// A numbered choice marked as selected beside another numbered choice,
// inside a frame or not: a menu whatever the question says. An idle prompt
// drawn with the same pointer has no numbered options around it, and an
// answer that lists numbered items marks none of them.
bool numbered_menu(std::span<const Row> rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto choice = selected_choice(rows[i], MENU_POINTERS);
        if (!choice || !is_numbered(*choice)) continue;
        for (size_t j : {i + 1, i - 1}) {
            if (j >= rows.size()) continue;
            const std::string_view other = rows[j].inner();
            if (other.starts_with("  ") && is_numbered(trim_start_white_space(other))) return true;
        }
    }
    return false;
}

// A key hint such as "enter to select", "Enter/Space to change", "esc back":
// one of the keys at the start of a word, then " to " or a blank, then one
// of the actions.
template <size_t K, size_t A>
bool has_key_hint(std::string_view row, const std::string_view (&keys)[K], const std::string_view (&actions)[A]) {
    for (std::string_view key : keys) {
        for (size_t at = row.find(key); at != std::string_view::npos; at = row.find(key, at + 1)) {
            if (at > 0 && is_letter_or_digit(static_cast<unsigned char>(row[at - 1]))) continue;
            std::string_view rest = row.substr(at + key.size());
            if (rest.starts_with(" to ")) rest.remove_prefix(4);
            else if (rest.starts_with(' ')) rest.remove_prefix(1);
            else continue;
            for (std::string_view action : actions)
                if (rest.starts_with(action) && (rest.size() == action.size() ||
                                                 !is_letter_or_digit(static_cast<unsigned char>(rest[action.size()]))))
                    return true;
        }
    }
    return false;
}

// "Select model          esc": a dialog's title with its close key at the
// right.
bool is_dialog_title(std::string_view row) {
    row = trim_white_space(row);
    if (!row.ends_with("  esc")) return false;
    return !trim_white_space(row.substr(0, row.size() - 3)).empty();
}

// "Press esc to cancel" on a row of its own: what a dialog offers that waits
// for the user elsewhere (a browser, a device code). Beside the work it
// cancels, "(escape to cancel)" is no such row.
bool is_cancel_row(std::string_view row) {
    row = trim_white_space(row);
    if (row.starts_with("press ")) row.remove_prefix(6);
    return row == "esc to cancel" || row == "escape to cancel";
}

// "(1/29)": where a scrolling list stands.
bool is_list_counter(std::string_view row) {
    row = trim_white_space(row);
    if (row.size() < 5 || row.front() != '(' || row.back() != ')') return false;
    const std::string_view inside = row.substr(1, row.size() - 2);
    const size_t slash = inside.find('/');
    auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return slash != std::string_view::npos && digits(inside.substr(0, slash)) && digits(inside.substr(slash + 1));
}

// An empty search field (">") with a selected choice just below it.
bool search_above_choice(std::span<const Row> rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (trim_white_space(rows[i].inner()) != ">") continue;
        for (size_t j = i + 1; j < rows.size() && j <= i + 3; ++j)
            if (pointed_choice(rows[j].inner(), MENU_POINTERS)) return true;
    }
    return false;
}

// "◉ Current Folder | ○ All": a choice of options on one row.
bool is_radio_choice_row(std::string_view row) {
    return contains(row, "\u25CB ") && (contains(row, "\u25C9 ") || contains(row, "\u25CF "));  // ○ ◉ ●
}

// The list of commands that opens under the input line while the user types
// "/": the agent waits at its prompt; the user is typing, not answering.
bool command_completion(std::span<const Row> rows) {
    size_t run = 0;  // rows in a row that begin with a command
    for (const Row& row : rows) {
        std::string_view text = trim_white_space(row.inner());
        if (auto choice = pointed_choice(text, MENU_POINTERS)) text = *choice;
        else
            for (std::string_view pointer : MENU_POINTERS)
                if (text.starts_with(pointer)) text = trim_start_white_space(text.substr(pointer.size()));
        if (text == "/") return true;
        // "/help  Show help", not "/root/project": a word after one slash.
        const std::string_view word = text.substr(0, std::min(text.find(' '), text.size()));
        const bool command = word.size() > 1 && word[0] == '/' &&
                             is_letter_or_digit(static_cast<unsigned char>(word[1])) &&
                             word.find('/', 1) == std::string_view::npos;
        run = command ? run + 1 : 0;
        if (run >= 2) return true;
    }
    return false;
}

// "┃ › (●) Allow": a marker of one character, then a radio button.
bool is_radio_row(std::string_view row) {
    while (true) {
        if (row.starts_with(HEAVY_BAR)) {
            row.remove_prefix(HEAVY_BAR.size());
            continue;
        }
        const auto trimmed = trim_start_white_space(row);
        if (trimmed.size() == row.size()) break;
        row = trimmed;
    }
    const size_t first_end = std::min(row.find(' '), row.size());
    const std::string_view first = row.substr(0, first_end);
    if (first.empty() || first_char(first).second != first.size()) return false;
    if (first_end == row.size()) return false;
    std::string_view rest = row.substr(first_end + 1);
    const std::string_view second = rest.substr(0, std::min(rest.find(' '), rest.size()));
    return second == RADIO_ON || second == RADIO_OFF;
}

// "⠹ Working...": a braille spinner before the word alone.
bool is_spinner_row(std::string_view row) {
    row = trim_start_white_space(row);
    const auto [cp, len] = first_char(row);
    if (len == 0 || !is_braille(cp)) return false;
    return trim_white_space(row.substr(len)) == "working...";
}

// "⠙ Thinking": a braille spinner, a blank, then a word.
bool is_braille_spinner_row(std::string_view row) {
    row = trim_start_white_space(strip_frame(row));
    const auto [cp, len] = first_char(row);
    if (len == 0 || !is_braille(cp)) return false;
    const std::string_view rest = row.substr(len);
    const std::string_view word = trim_start_white_space(rest);
    return word.size() < rest.size() && starts_with_letter_or_digit(word);
}

// "Please enter your API key to continue:", "Paste your API key here".
bool is_text_field_row(std::string_view row) {
    return contains_any(row, TEXT_FIELDS) || (contains(row, "api key") && contains_any(row, KEY_REQUESTS));
}

// "Retrying (2/3) in 4s...", "retrying in 4 seconds… (attempt 2/10)".
bool is_retrying_row(std::string_view row) {
    const size_t at = row.find("retrying");
    if (at == std::string_view::npos) return false;
    const std::string_view rest = row.substr(at);
    return std::any_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AgentState read_title(std::string_view raw) {
    const std::string title = lower(trim_white_space(raw));
    if (contains_any(title, TITLE_QUESTIONS)) return AgentState::NeedsInput;
    const auto [cp, len] = first_char(title);
    if (len != 0 && is_braille(cp)) return AgentState::Working;
    return AgentState::Idle;
}

AgentState read_rows(std::span<const Row> rows, std::string_view title) {
    auto any_row = [&](auto&& test) {
        return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return test(std::string_view(r.text)); });
    };
    const AgentState by_title = read_title(title);

    // The agent asks something.
    if (any_row([](std::string_view r) { return contains(r, "allow once") && contains(r, "reject"); }))
        return AgentState::NeedsInput;
    if (any_row([](std::string_view r) { return contains(r, "enter submit") && contains(r, "esc dismiss"); }))
        return AgentState::NeedsInput;
    if (any_row([](std::string_view r) { return contains_any(r, QUESTIONS); }) && pointer_beside_option(rows))
        return AgentState::NeedsInput;
    if (std::count_if(rows.begin(), rows.end(), [](const Row& r) { return is_radio_row(r.text); }) >= 2)
        return AgentState::NeedsInput;
    if (any_row(is_text_field_row)) return AgentState::NeedsInput;
    // Pickers and dialogs, unless what is open is the list of commands that
    // follows the user's typing.
    if (!command_completion(rows)) {
        if (any_row([](std::string_view r) {
                return contains_any(r, NAVIGATION_HINTS) || has_key_hint(r, ENTER_KEYS, ENTER_ACTIONS) ||
                       has_key_hint(r, ESC_KEYS, ESC_ACTIONS) || is_cancel_row(r) || is_dialog_title(r) ||
                       is_list_counter(r) || is_radio_choice_row(r);
            }))
            return AgentState::NeedsInput;
        if (numbered_menu(rows) || search_above_choice(rows)) return AgentState::NeedsInput;
        if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.highlight_on_panel; }))
            return AgentState::NeedsInput;
    }
    if (by_title == AgentState::NeedsInput) return AgentState::NeedsInput;

    // The agent works.
    if (any_row([](std::string_view r) { return contains_any(r, INTERRUPT_HINTS); })) return AgentState::Working;
    if (any_row([](std::string_view r) {
            return is_spinner_row(r) || trim_end_white_space(r).ends_with("[stop]") || is_braille_spinner_row(r) ||
                   is_retrying_row(r);
        }))
        return AgentState::Working;
    return by_title;
}

// The background a cell shows, with reverse video told apart: what makes a
// selected option stand out when nothing else marks it.
struct Backdrop {
    Color color;
    bool reverse = false;
    bool operator==(const Backdrop&) const = default;
};
Backdrop backdrop(const Cell& c) {
    return c.attrs.has(attr::INVERSE) ? Backdrop{c.attrs.fg, true} : Backdrop{c.attrs.bg, false};
}

// The first stretch of at least three cells of row r with letters or digits
// in it whose backdrop is its own: not the default and unlike the cells
// above and below.
void find_highlight(const std::vector<std::vector<Cell>>& grid, size_t r, Row& out) {
    const auto& row = grid[r];
    const std::vector<Cell>* above = r > 0 ? &grid[r - 1] : nullptr;
    const std::vector<Cell>* below = r + 1 < grid.size() ? &grid[r + 1] : nullptr;
    if (!above && !below) return;
    auto stands_out = [&](size_t c) {
        const Backdrop b = backdrop(row[c]);
        if (b == Backdrop{}) return false;
        return (!above || backdrop((*above)[c]) != b) && (!below || backdrop((*below)[c]) != b);
    };
    for (size_t c = 0; c < row.size();) {
        if (!stands_out(c)) {
            ++c;
            continue;
        }
        const Backdrop b = backdrop(row[c]);
        const size_t start = c;
        while (c < row.size() && stands_out(c) && backdrop(row[c]) == b) ++c;
        if (c - start < 3) continue;
        std::string text;
        for (size_t k = start; k < c; ++k) row[k].append_text(text);
        std::string_view option = trim_white_space(text);
        for (int marks = 0; marks < 2 && !option.empty() && !starts_with_letter_or_digit(option); ++marks)
            option = trim_start_white_space(option.substr(first_char(option).second));
        if (!starts_with_letter_or_digit(option)) continue;
        out.highlight = lower(option);
        // At the edge of the rows read, the one neighbour there is decides.
        auto panel = [&](const std::vector<Cell>* near) {
            return !near || (!(backdrop((*near)[start]) == Backdrop{}) && !backdrop((*near)[start]).reverse);
        };
        out.highlight_on_panel = panel(above) && panel(below);
        return;
    }
}

}  // namespace

AgentState screen_state(const Screen& screen) {
    // A hidden cursor is parked wherever the program left it; only a shown
    // one marks a line that waits for input.
    const int cursor_row = screen.cursor_hidden() ? -1 : screen.cursor().row;
    const int bottom = std::max(cursor_row, screen.last_text_row());
    if (bottom < 0) return read_rows({}, screen.title());
    const int first = std::max(0, bottom + 1 - ROWS_READ);
    const size_t count = size_t(bottom + 1 - first);
    std::vector<std::vector<Cell>> grid(count);
    std::vector<Row> rows(count);
    for (size_t i = 0; i < count; ++i) {
        screen.live_row_cells(first + int(i), grid[i]);
        std::string text;
        for (const Cell& c : grid[i]) c.append_text(text);
        text.resize(trim_end_white_space(text).size());
        Row& row = rows[i];
        row.text = lower(text);
        const std::string_view inner = strip_frame(row.text);
        row.inner_at = size_t(inner.data() - row.text.data());
        row.inner_end = row.inner_at + inner.size();
    }
    for (size_t i = 0; i < count; ++i) find_highlight(grid, i, rows[i]);
    return read_rows(rows, screen.title());
}

void update_agent_state(Agent& agent, AgentState reading, bool viewing) {
    if (agent.state == AgentState::Working && reading == AgentState::Idle) {
        if (agent.idle_ticks == 0) {
            agent.idle_ticks = 1;
            agent.done = false;
            return;
        }
        agent.state = AgentState::Idle;
        agent.idle_ticks = 0;
        agent.done = !viewing;
        return;
    }
    agent.idle_ticks = 0;
    agent.state = reading;
    if (reading != AgentState::Idle || viewing) agent.done = false;
}

}  // namespace ruk
