// Local window numbers and names. A window's id never changes; its number is
// what users see and can be moved; its name is either one a user gave or a
// default that follows the agent in it. Every change of a number or a name is
// told through the windows' hooks (other machines hear of it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "windows/window.h"
#include "windows/windows_state.h"

namespace ruk {

inline constexpr size_t MAX_WINDOW_NAME = 32;
// The highest number a move or swap may give a window (here or asked by
// another machine): the status bar, the switcher and the digit keys are laid
// out for numbers a person types, not for 4294967295.
inline constexpr uint32_t MAX_WINDOW_NUMBER = 99999;

// An unsigned 32-bit decimal number as users type window numbers: an optional
// "+", then digits only; anything else (signs, blanks, overflow) is not one.
std::optional<uint32_t> parse_window_number(std::string_view text);

// Refuses a number above MAX_WINDOW_NUMBER.
Result<void> check_window_number(uint32_t number);

// 'text', as messages quote what the user typed.
std::string quoted(std::string_view text);

// The smallest number that no local window has.
uint32_t allocate_window_number(const LocalWindowsState& local);

// Puts the window at its place by number and returns it.
Window& insert_window(LocalWindowsState& local, std::unique_ptr<Window> window);

Window* find_window(LocalWindowsState& local, WindowId id);
const Window* find_window(const LocalWindowsState& local, WindowId id);

Result<void> validate_window_name(std::string_view name);

// The default name of an agent window before it is made unique: the project's
// slug, "-" and the runtime name, or the runtime name alone.
std::string default_name_base(std::optional<std::string_view> project_name, std::string_view runtime_name);

// `base`, or `base-N` for the smallest N >= 2, whichever no local window
// other than `self` is named.
std::string unique_window_name(const LocalWindowsState& local, std::string_view base, WindowId self);

// A local window by exact name, else by number.
std::optional<WindowId> find_local_window(const LocalWindowsState& local, std::string_view text);

Result<void> rename_local_window(LocalWindowsState& local, WindowId id, std::string_view name);

// Drops the window's name; an agent window gets its default name at once.
Result<void> reset_window_name(LocalWindowsState& local, WindowId id);

// The window takes `number`; a window that held it takes the old number.
Result<void> move_local_window(LocalWindowsState& local, WindowId id, uint32_t number);

// Gives agent windows their default names, follows changes of project and
// runtime, and drops default names from windows whose agent has gone.
void refresh_default_names(LocalWindowsState& local);

}  // namespace ruk
