// What the sidebar and the status bar show, read from the server. The drawing
// code takes these plain descriptions and never sees the server; this is the
// one place that knows both.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "frontend/frontend_state.h"
#include "ui/sidebar.h"
#include "ui/status_bar.h"

namespace ruk {

// An agent's kind and state as other machines publish them.
Runtime runtime_from_kind(std::string_view kind);
AgentState state_from_text(std::string_view state);

SidebarInput sidebar_input(ConstFrontendParts server);
StatusBarInput status_bar_input(ConstFrontendParts server);

// The same, drawn.
std::vector<SidebarAgent> sidebar_agents(ConstFrontendParts server);
Sidebar build_sidebar(ConstFrontendParts server, int width, int height, size_t scroll = 0);
StatusBar build_status_bar(ConstFrontendParts server);

// The target of a terminal row (0-based) in the sidebar last built for the client.
std::optional<SidebarTarget> sidebar_target_at(ConstFrontendParts server, int row);
// The window under a 0-based column of the status bar the client last got.
std::optional<View> status_window_at(ConstFrontendParts server, int column);

}  // namespace ruk
