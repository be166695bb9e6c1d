// What the sidebar and the status bar show, read from the server. The drawing
// code takes these plain descriptions and never sees the server; this is the
// one place that knows both.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "ui/sidebar.h"
#include "ui/status_bar.h"

namespace ruk {

struct Server;

// An agent's kind and state as other machines publish them.
Runtime runtime_from_kind(std::string_view kind);
AgentState state_from_text(std::string_view state);

SidebarInput sidebar_input(const Server& server);
StatusBarInput status_bar_input(const Server& server);

// The same, drawn.
std::vector<SidebarAgent> sidebar_agents(const Server& server);
Sidebar build_sidebar(const Server& server, int width, int height, size_t scroll = 0);
StatusBar build_status_bar(const Server& server);

// The target of a terminal row (0-based) in the sidebar last built for the client.
std::optional<SidebarTarget> sidebar_target_at(const Server& server, int row);
// The window under a 0-based column of the status bar the client last got.
std::optional<View> status_window_at(const Server& server, int column);

}  // namespace ruk
