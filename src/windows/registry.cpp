// Local window numbers and names. Every operation checks everything it can
// before it changes anything, so a failure leaves the state as it was.
#include "windows/registry.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "location/location.h"
#include "util/sanitize.h"

namespace ruk {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

namespace {

// The character that starts at `at`, as a message can show it: messages are
// one line and reach a terminal, so control and bidirectional characters are
// written as U+XXXX and a broken UTF-8 sequence as U+FFFD.
std::string shown_character(std::string_view text, size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    // ASCII is one byte; a lead byte from 0x80 to 0xC1 (a continuation byte or an overlong
    // two-byte start) gets length 0, which makes the character invalid below.
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // The lead keeps only its payload bits. For "é" (C3 A9), 0xC3 & 0x1F = 3, and the loop then
    // gives (3 << 6) | 0x29 = 0xE9.
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // A sequence cut off by the end of the text is invalid, so the loop never reads past the view.
    bool valid = length != 0 && at + length <= text.size();
    for (size_t i = 1; valid && i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) return "U+FFFD";
    // C0 controls, DEL and C1 controls, the bidirectional embeddings and overrides U+202A to
    // U+202E, and the isolates U+2066 to U+2069.
    bool hidden = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
                  (cp >= 0x2066 && cp <= 0x2069);
    if (hidden) {
        char buf[16];
        // %04X pads to four hex digits, so a tab becomes "U+0009".
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
        return buf;
    }
    return std::string(text.substr(at, length));
}

// A default name that still fits its base: the base itself, or the base with
// the "-N" that made it unique, so that a second agent keeps "-2".
bool fits_base(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    auto rest = name.substr(base.size());
    if (rest.empty()) return true;
    // "x-2" fits base "x" but "x-y" does not. The suffix must parse as a window number.
    return rest.starts_with('-') && parse_window_number(rest.substr(1)).has_value();
}

// The window itself is skipped, so its own current name never counts as taken.
bool name_taken(const LocalWindowsState& local, std::string_view name, WindowId self) {
    return std::any_of(local.windows.begin(), local.windows.end(),
                       [&](const auto& w) { return w->id != self && w->name && *w->name == name; });
}

}  // namespace

std::optional<uint32_t> parse_window_number(std::string_view text) {
    // A leading '+' is accepted, so "+7" gives 7; "+" alone is empty and gives nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // The check runs after each digit. The value before it is at most UINT32_MAX, so times ten
        // plus nine cannot overflow 64 bits, and "4294967296" is rejected.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Exact whatever the order of the list: the numbers are collected and sorted
// rather than trusting that the windows are.
uint32_t allocate_window_number(const LocalWindowsState& local) {
    std::vector<uint32_t> used;
    used.reserve(local.windows.size());
    for (const auto& w : local.windows) used.push_back(w->number);
    std::sort(used.begin(), used.end());
    // This finds the lowest unused number. For {0,1,3} the candidate goes 0, 1, 2, then 3 > 2
    // stops it at 2. A duplicate such as {0,0,1} is passed over because it is below the candidate.
    uint32_t candidate = 0;
    for (uint32_t number : used) {
        if (number == candidate) ++candidate;
        else if (number > candidate) break;
    }
    return candidate;
}

Window& insert_window(LocalWindowsState& local, std::unique_ptr<Window> window) {
    // upper_bound keeps the list sorted by number and puts the new window after any window with an
    // equal number.
    auto at = std::upper_bound(local.windows.begin(), local.windows.end(), window->number,
                               [](uint32_t number, const auto& w) { return number < w->number; });
    // insert returns an iterator to the stored unique_ptr; the double dereference gives the window
    // that is now owned by the list.
    return **local.windows.insert(at, std::move(window));
}

Window* find_window(LocalWindowsState& local, WindowId id) {
    for (auto& w : local.windows)
        if (w->id == id) return w.get();
    return nullptr;
}

const Window* find_window(const LocalWindowsState& local, WindowId id) {
    // The const overload reuses the mutable search and only hands back a const pointer.
    return find_window(const_cast<LocalWindowsState&>(local), id);
}

Result<void> validate_window_name(std::string_view name) {
    if (name.empty()) return fail("name is empty");
    // The length is counted in bytes. Accepted names are all ASCII, so for them bytes equal
    // characters.
    if (name.size() > MAX_WINDOW_NAME)
        return fail("name is longer than " + std::to_string(MAX_WINDOW_NAME) + " characters");
    if (!is_ascii_letter(name[0]) && !is_ascii_digit(name[0])) return fail("name must start with a letter or digit");
    // Only the first character that is not allowed is reported, and it is shown through
    // shown_character so the message stays one printable line.
    for (size_t i = 0; i < name.size(); ++i)
        if (!is_name_char(name[i]))
            return fail("name may not contain '" + shown_character(name, i) + "' (use letters, digits, - _ .)");
    // Rejecting names made only of digits keeps names and numbers apart; find_local_window and the
    // self-send check in queue_message rely on this.
    if (std::all_of(name.begin(), name.end(), is_ascii_digit))
        return fail("name may not be only digits (those refer to window numbers)");
    return {};
}

std::string default_name_base(std::optional<std::string_view> project_name, std::string_view runtime_name) {
    constexpr size_t MAX_SLUG = 22;
    std::string slug;
    if (project_name) {
        // Byte by byte: every byte of a non-ASCII character is "other", and a
        // run of them gives one "-" like any other run.
        for (char c : *project_name) {
            // OR with 0x20 lowercases an ASCII letter.
            if (is_ascii_letter(c)) slug += static_cast<char>(c | 0x20);
            else if (is_ascii_digit(c) || c == '.' || c == '_') slug += c;
            else if (slug.empty() || slug.back() != '-') slug += '-';
        }
        auto edge = [](char c) { return c == '-' || c == '.'; };
        size_t begin = 0, end = slug.size();
        while (begin < end && edge(slug[begin])) ++begin;
        while (end > begin && edge(slug[end - 1])) --end;
        // The slug is trimmed of '-' and '.' at both ends before the cap of 22 bytes is applied.
        slug = slug.substr(begin, std::min(end - begin, MAX_SLUG));
    }
    // A project with no usable characters leaves just the runtime name.
    if (slug.empty()) return std::string(runtime_name);
    return slug + "-" + std::string(runtime_name);
}

std::string unique_window_name(const LocalWindowsState& local, std::string_view base, WindowId self) {
    if (!name_taken(local, base, self)) return std::string(base);
    // Suffixes start at 2, giving "a", "a-2", "a-3". The loop ends because only finitely many
    // windows hold names.
    for (uint64_t n = 2;; ++n) {
        std::string candidate = std::string(base) + "-" + std::to_string(n);
        if (!name_taken(local, candidate, self)) return candidate;
    }
}

// Names are checked before numbers. A name can never be all digits, so text of plain digits always
// means a number.
std::optional<WindowId> find_local_window(const LocalWindowsState& local, std::string_view text) {
    for (const auto& w : local.windows)
        if (w->name && *w->name == text) return w->id;
    if (auto number = parse_window_number(text))
        for (const auto& w : local.windows)
            if (w->number == *number) return w->id;
    return std::nullopt;
}

Result<void> rename_local_window(LocalWindowsState& local, WindowId id, std::string_view name) {
    // Validation and the taken check both run before anything is written, so a failure leaves the
    // name unchanged.
    RUK_TRY(validate_window_name(name));
    if (name_taken(local, name, id)) return fail("name " + quoted(name) + " is already taken");
    Window* window = find_window(local, id);
    if (!window) return fail("window is gone");
    window->name = std::string(name);
    window->name_is_default = false;
    tell_windows_changed(local);
    return {};
}

Result<void> reset_window_name(LocalWindowsState& local, WindowId id) {
    Window* window = find_window(local, id);
    if (!window) return fail("window is gone");
    // With the name cleared, refresh_default_names gives a window that runs an agent a fresh
    // default name; any other window stays unnamed.
    window->name.reset();
    window->name_is_default = false;
    refresh_default_names(local);
    tell_windows_changed(local);
    return {};
}

Result<void> check_window_number(uint32_t number) {
    if (number > MAX_WINDOW_NUMBER) return fail("window numbers go up to " + std::to_string(MAX_WINDOW_NUMBER));
    return {};
}

Result<void> move_local_window(LocalWindowsState& local, WindowId id, uint32_t number) {
    Window* window = find_window(local, id);
    if (!window) return fail("window is gone");
    // The number is checked before any window is touched.
    RUK_TRY(check_window_number(number));
    for (auto& w : local.windows)
        if (w->id != id && w->number == number) w->number = window->number;
    window->number = number;
    // stable_sort brings the list back into number order after the swap.
    std::stable_sort(local.windows.begin(), local.windows.end(),
                     [](const auto& a, const auto& b) { return a->number < b->number; });
    tell_windows_changed(local);
    return {};
}

void refresh_default_names(LocalWindowsState& local) {
    bool changed = false;
    for (auto& w : local.windows) {
        if (w->agent) {
            std::optional<std::string> project;
            if (w->agent->location) project = project_name(w->agent->location->root);
            std::string base = default_name_base(project, runtime_name(w->agent->runtime));
            // An agent window without a name gets a default one. A default name that no longer
            // fits its base, for example after the project changes, is replaced. Names the user
            // chose are left alone.
            if (!w->name) {
                w->name = unique_window_name(local, base, w->id);
                w->name_is_default = true;
                changed = true;
            } else if (w->name_is_default && !fits_base(*w->name, base)) {
                w->name = unique_window_name(local, base, w->id);
                changed = true;
            }
        } else if (w->name && w->name_is_default && !w->started_as_agent) {
            w->name.reset();
            w->name_is_default = false;
            changed = true;
        }
    }
    // Listeners are told once, however many names changed.
    if (changed) tell_windows_changed(local);
}

}  // namespace ruk
