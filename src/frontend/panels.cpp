// The server's windows, machines and views as the sidebar and the status bar
// show them. Text that came from another machine or a program is made safe to
// print here, before it reaches the drawing code.
#include "frontend/panels.h"

#include <algorithm>

#include "core/layout.h"
#include "frontend/compose_state.h"
#include "frontend/frontend_state.h"
#include "help/help.h"
#include "hosts/host_names.h"
#include "remote/references.h"
#include "util/sanitize.h"
#include "windows/local_windows.h"
#include "windows/message_queue.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

// The window must have an agent, since it is dereferenced; sidebar_input calls this only for such
// windows.
SidebarAgent local_agent(ConstFrontendParts server, const Window& window) {
    const Agent& agent = *window.agent;
    SidebarAgent a;
    a.name = window.name ? *window.name : std::string(runtime_name(agent.runtime));
    if (agent.location) {
        a.project_root = sanitize_text(agent.location->root);
        if (agent.location->branch) a.branch = sanitize_text(*agent.location->branch);
    }
    a.machine = 0;
    a.window_id = window.id;
    a.number = window.number;
    // Counts the window's overdue queued messages.
    a.overdue_messages = overdue_messages(window);
    a.state = agent.state;
    a.done = agent.done;
    // Current when the frontend views this window on machine 0.
    a.current = server.frontend.view == View{0, window.id};
    a.runtime = agent.runtime;
    return a;
}

// info.agent must be set; sidebar_input calls this only then. Name, project root and branch came
// from another machine and are sanitised.
SidebarAgent remote_agent(ConstFrontendParts server, const Machine& machine, const protocol::WindowInfo& info) {
    const protocol::AgentInfo& agent = *info.agent;
    SidebarAgent a;
    a.runtime = runtime_from_kind(agent.kind);
    a.name = info.name ? sanitize_text(*info.name) : std::string(runtime_name(a.runtime));
    if (agent.location) {
        a.project_root = sanitize_text(agent.location->root);
        if (agent.location->branch) a.branch = sanitize_text(*agent.location->branch);
    }
    a.machine = machine.id;
    a.window_id = info.id;
    a.number = info.index;
    // The remote sends a queue count and an overdue flag, and the count is shown only while the
    // flag is set.
    a.overdue_messages = agent.overdue ? agent.queued : 0;
    // Any state text besides "working" and "needs_input" reads as Idle.
    a.state = state_from_text(agent.state);
    // Done comes from the machine's own set of window ids, not from the agent info.
    a.done = machine.done.contains(info.id);
    // A disconnected machine's agents stay listed but marked unreachable; prefix_attention skips
    // them.
    a.unreachable = !machine.connected;
    a.current = server.frontend.view == View{machine.id, info.id};
    return a;
}

// Local windows give their number, remote ones their index; a window that is gone gives nothing.
std::optional<uint32_t> window_number(ConstFrontendParts server, View view) {
    if (view.machine == 0) {
        if (const Window* w = find_window(server.local, view.window)) return w->number;
        return std::nullopt;
    }
    if (const Machine* m = find_machine(server.remote, view.machine)) {
        for (const auto& info : m->windows)
            if (info.id == view.window) return info.index;
    }
    return std::nullopt;
}

// The label of an unnamed local window is what runs in it; looking that up
// only refreshes the window's cache of its foreground process.
std::string local_label(const Window& window) {
    if (window.name) return *window.name;
    return process_display_name(const_cast<Window&>(window));
}

void add_window_list(ConstFrontendParts server, StatusBarInput& input) {
    // With no view the local machine's windows are listed.
    const MachineId machine = server.frontend.view ? server.frontend.view->machine : 0;
    const bool any_connected = std::any_of(server.remote.machines.begin(), server.remote.machines.end(),
                                           [](const Machine& m) { return m.connected; });
    input.machine = machine;
    // While no remote machine is connected, the label is plain "ruk"; otherwise it is the viewed
    // machine's sanitised name.
    input.label = any_connected ? sanitize_text(machine_display_name(server, machine)) : "ruk";
    // Kept for the local machine; a remote machine's colour replaces it below.
    input.colour = LOCAL_COLOUR;
    auto is_viewed = [&](WindowId id) { return server.frontend.view == View{machine, id}; };
    if (machine == 0) {
        for (const auto& w : server.local.windows) {
            input.windows.push_back({.number = w->number,
                                     .label = local_label(*w),
                                     .id = w->id,
                                     .viewed = is_viewed(w->id),
                                     .attention = w->bell || (w->agent && w->agent->state == AgentState::NeedsInput),
                                     .done = w->agent && w->agent->done});
        }
    } else if (const Machine* m = find_machine(server.remote, machine)) {
        input.colour = m->colour;
        for (const auto& info : m->windows) {
            // Remote bells are kept per machine by window id. Attention is a bell or an agent
            // whose state text is "needs_input".
            const bool rang = m->bells.contains(info.id);
            // An unnamed remote window is labelled with its process name, sanitised like the name.
            input.windows.push_back({.number = info.index,
                                     .label = sanitize_text(info.name ? *info.name : info.process),
                                     .id = info.id,
                                     .viewed = is_viewed(info.id),
                                     .attention = rang || (info.agent && info.agent->state == "needs_input"),
                                     .done = info.agent && m->done.contains(info.id)});
        }
    }
    input.available_release = server.core.available_release;
}

}  // namespace

// A kind that parse_runtime does not know becomes Runtime::Other.
Runtime runtime_from_kind(std::string_view kind) {
    auto runtime = parse_runtime(kind);
    return runtime ? *runtime : Runtime::Other;
}

// "working" gives Working; an empty or unknown text gives Idle.
AgentState state_from_text(std::string_view state) {
    if (state == "working") return AgentState::Working;
    if (state == "needs_input") return AgentState::NeedsInput;
    return AgentState::Idle;
}

// The local machine always comes first, with id 0 and the host name, followed by the remote
// machines in list order. Only windows with an agent become entries.
SidebarInput sidebar_input(ConstFrontendParts server) {
    SidebarInput input;
    input.tick = server.core.tick;
    SidebarMachine local{.id = 0, .name = server.core.host_name, .colour = LOCAL_COLOUR, .status = {}, .agents = {}};
    for (const auto& window : server.local.windows)
        if (window->agent) local.agents.push_back(local_agent(server, *window));
    input.machines.push_back(std::move(local));
    for (const Machine& machine : server.remote.machines) {
        SidebarMachine m{.id = machine.id,
                         .name = machine_display_name(server, machine.id),
                         .colour = machine.colour,
                         .status = {},
                         .agents = {}};
        // Only a disconnected machine gets a brief status, taken from its reason; a connected one
        // keeps an empty status.
        if (!machine.connected) m.status = status_in_brief(machine_reason(machine));
        for (const auto& info : machine.windows)
            if (info.agent) m.agents.push_back(remote_agent(server, machine, info));
        input.machines.push_back(std::move(m));
    }
    return input;
}

StatusBarInput status_bar_input(ConstFrontendParts server) {
    StatusBarInput input;
    input.cols = server.frontend.size.cols;
    if (server.frontend.prompt) {
        const PromptState& prompt = *server.frontend.prompt;
        const bool rename = prompt.kind == PromptState::Kind::Rename;
        // Only a rename prompt shows the number of the window it renames.
        input.prompt = StatusBarInput::Prompt{
            .rename = rename,
            .window_number = rename ? window_number(server, prompt.target) : std::nullopt,
            .input = prompt.input,
            .hint = prompt.hint};
    }
    // The message shows only while the tick is below its expiry.
    if (server.core.status_message && server.core.tick < server.core.status_message->expires)
        input.message = server.core.status_message->text;
    if (server.frontend.help.open) {
        const TermSize pane = pane_size(server.frontend.size);
        // Help lines are counted at pane width with the prefix name, since both shape the help
        // text.
        input.help = StatusBarInput::Help{.offset = server.frontend.help.offset,
                                          .lines = help_line_count(pane.cols, server.frontend.prefix.name),
                                          .rows = pane.rows};
    }
    const auto& scrollback = server.frontend.scrollback;
    // Scrollback state that belongs to another window than the viewed one stays as it is but is
    // not shown.
    if (scrollback.active && server.frontend.view == View{scrollback.machine, scrollback.window})
        input.scrollback = StatusBarInput::Scrollback{.offset = scrollback.offset, .max_offset = scrollback.max_offset};
    // A disconnected viewed machine gets an offline notice. Its reason is the last failure, else
    // the status, else "offline".
    if (server.frontend.view && server.frontend.view->machine != 0) {
        const Machine* m = find_machine(server.remote, server.frontend.view->machine);
        if (m && !m->connected)
            input.offline = StatusBarInput::Offline{
                .machine = machine_display_name(server, m->id),
                .reason = m->last_failure.value_or(m->status.value_or("offline")),
            };
    }
    add_window_list(server, input);
    return input;
}

// Both wrappers rebuild the sidebar input from the server on every call.
std::vector<SidebarAgent> sidebar_agents(ConstFrontendParts server) { return sidebar_agents(sidebar_input(server)); }

Sidebar build_sidebar(ConstFrontendParts server, int width, int height, size_t scroll) {
    return build_sidebar(sidebar_input(server), width, height, scroll);
}

StatusBar build_status_bar(ConstFrontendParts server) { return build_status_bar(status_bar_input(server)); }

// Reuses the targets of the last drawn frame when it was drawn at the current size, so a click
// matches what is on screen. Otherwise it builds the sidebar afresh with the current scroll. A row
// past the targets, or on a None target, gives nothing.
std::optional<SidebarTarget> sidebar_target_at(ConstFrontendParts server, int row) {
    if (row < 0 || !has_sidebar(server.frontend.size)) return std::nullopt;
    const FrameState* frame = server.frontend.client ? server.frontend.client->frame.get() : nullptr;
    std::vector<SidebarTarget> fresh;
    const std::vector<SidebarTarget>* targets = nullptr;
    if (frame && frame->drawn && frame->size == server.frontend.size) {
        targets = &frame->sidebar_targets;
    } else {
        fresh = build_sidebar(server, SIDEBAR_WIDTH, pane_size(server.frontend.size).rows,
                              server.frontend.sidebar_scroll)
                    .targets;
        targets = &fresh;
    }
    if (size_t(row) >= targets->size()) return std::nullopt;
    const SidebarTarget& target = (*targets)[size_t(row)];
    if (target.kind == SidebarTarget::Kind::None) return std::nullopt;
    return target;
}

// Uses the same choice between the drawn frame and a fresh build. Each hit covers columns from
// first up to but not including end: first 4 and end 7 cover 4, 5 and 6.
std::optional<View> status_window_at(ConstFrontendParts server, int column) {
    const FrameState* frame = server.frontend.client ? server.frontend.client->frame.get() : nullptr;
    std::vector<StatusHit> fresh;
    const std::vector<StatusHit>* hits = nullptr;
    if (frame && frame->drawn && frame->size == server.frontend.size) {
        hits = &frame->status_hits;
    } else {
        fresh = build_status_bar(server).hits;
        hits = &fresh;
    }
    for (const auto& h : *hits)
        if (column >= h.first && column < h.end) return View{h.machine, h.window};
    return std::nullopt;
}

}  // namespace ruk
