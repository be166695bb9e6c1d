// The window switcher: a box over the pane in which the user types a few
// words and picks any window on any machine. Its state is FrontendState::switcher;
// the keys and clicks that drive it are read by the key handling.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "frontend/frontend_state.h"
#include "picker/entries.h"

namespace ruk {

// Local windows by number, then each remote machine's windows as it
// published them (or its machine entry), machines in the server's order.
std::vector<SwitcherEntry> switcher_entries(ConstFrontendParts server);

// The escape sequences that draw the open switcher's box over a copy of the
// pane, the cursor placed after the query; nothing when it is closed.
std::optional<std::string> switcher_overlay(FrontendParts server);

// After the query changed: the best match is selected and the list scrolled
// to its top.
void switcher_refresh_selection(FrontendParts server);

// Moves the selection by `delta` matching entries, wrapping around.
void switcher_move(FrontendParts server, int delta);

// Closes the switcher and goes to the selected entry (only closes when
// nothing matches).
void switcher_choose(FrontendParts server);

// Clicks, in pane coordinates from 0: whether the box covers the position,
// and the entry (an index into switcher_entries) that a click there chooses.
bool switcher_box_contains(ConstFrontendParts server, int x, int y);
std::optional<size_t> switcher_entry_at(ConstFrontendParts server, int x, int y);

// Closes the switcher and goes to the entry that switcher_entry_at gave.
void switcher_choose_at(FrontendParts server, size_t entry);

}  // namespace ruk
