// The sidebar: every agent on every machine, grouped by machine and project,
// and the click targets of its lines. It is drawn from a plain description of
// what it shows, never from the server's own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "core/ids.h"

namespace ruk {

inline constexpr int SIDEBAR_WIDTH = 24;

struct SidebarAgent {
    std::string name;  // the window's name, or the runtime's
    std::optional<std::string> project_root;
    std::optional<std::string> branch;
    MachineId machine = 0;
    WindowId window_id = 0;
    uint32_t number = 0;
    uint64_t overdue_messages = 0;  // queued messages, once the oldest waited 120 s
    AgentState state = AgentState::Idle;
    bool done = false;
    bool unreachable = false;
    bool current = false;  // the client views this window
    Runtime runtime = Runtime::Other;
    bool operator==(const SidebarAgent&) const = default;
};

struct SidebarTarget {
    enum class Kind { None, ToWindow, ToMachine };
    Kind kind = Kind::None;
    MachineId machine = 0;
    WindowId window = 0;
    bool operator==(const SidebarTarget&) const = default;
};

// What an agent shows, first match wins: unreachable, needs input, working,
// done (only while nobody views it), idle.
enum class DisplayState { Unreachable, NeedsInput, Working, Done, Idle };
DisplayState display_state(const SidebarAgent& agent);

struct StateLook {
    std::string_view label;  // "needs input", ...
    int colour = 0;  // 256-colour palette index
    std::string_view mark;  // a spinner frame for a working agent
};
// The spinner turns once per tick.
StateLook state_look(DisplayState state, uint64_t tick);
// The colour of an agent's name; none for an agent of another kind.
std::optional<int> runtime_colour(Runtime runtime);

// What the sidebar shows of one machine: this one first, then the others in
// the order they were added.
struct SidebarMachine {
    MachineId id = 0;
    std::string name;
    int colour = 0;  // 256-colour palette index of its header
    std::optional<std::string> status;  // present while not connected
    std::vector<SidebarAgent> agents;  // by window number
    bool operator==(const SidebarMachine&) const = default;
};

// Everything the sidebar is drawn from.
struct SidebarInput {
    std::vector<SidebarMachine> machines;
    uint64_t tick = 0;  // turns the spinner
    bool operator==(const SidebarInput&) const = default;
};

// Every agent, local then remote, in sidebar order: machines in order, project
// groups by their first agent, agents by window number within a group.
std::vector<SidebarAgent> sidebar_agents(const SidebarInput& input);

struct Sidebar {
    std::vector<std::string> lines;  // each exactly `width` display columns plus SGR
    std::vector<SidebarTarget> targets;
    size_t scroll = 0;  // the scroll offset used, within its bounds
};
// When not every agent fits, the viewed one and those that need input are
// always shown, the others in order from `scroll` (agents skipped), and the
// last line says how many are out of sight: "+N more".
Sidebar build_sidebar(const SidebarInput& input, int width, int height, size_t scroll = 0);

}  // namespace ruk
