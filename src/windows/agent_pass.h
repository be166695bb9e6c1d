// The agent pass of each tick: what runs in each local window.
#pragma once

#include <optional>

#include "core/ids.h"

namespace ruk {

struct LoopCore;
struct LocalWindowsState;

// One process snapshot; each local window's agent runtime, state and project.
// `watched` is the window the user has in front of them (attached, focused,
// viewing it): work that ends anywhere else was not seen, so it counts as done.
void refresh_agents(LoopCore& core, LocalWindowsState& local, std::optional<WindowId> watched);

}  // namespace ruk
