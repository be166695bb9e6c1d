// The switcher's entries, read from the local windows and the window lists
// that other machines published. Every text from outside passes through
// sanitize_text: the switcher writes them straight into the pane.
#include <algorithm>

#include "core/layout.h"
#include "frontend/frontend_state.h"
#include "frontend/panels.h"
#include "frontend/switcher.h"
#include "location/location.h"
#include "remote/references.h"
#include "util/sanitize.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

// Ranks that sort entries: the viewed window gets 0, windows in the view history their position
// plus 1, other windows 1000 plus their index, machine entries 2000 plus their index.
constexpr size_t OTHER_WINDOW_RANK = 1000;
constexpr size_t MACHINE_RANK = 2000;

// Project and branch are set only when the agent published a location; both come from outside and
// are sanitized.
void set_location(SwitcherEntry& entry, const std::optional<protocol::Location>& location) {
    if (!location) return;
    entry.project = sanitize_text(project_name(location->root));
    if (location->branch) entry.branch = sanitize_text(*location->branch);
}

SwitcherEntry local_entry(ConstFrontendParts server, const Window& window, const std::string& host) {
    SwitcherEntry e;
    // Machine 0 marks a local window.
    e.target = {0, window.id};
    // Looking up what runs in the window only refreshes its cache.
    e.name = window.name ? *window.name : process_display_name(const_cast<Window&>(window));
    e.host = e.host_alt = host;
    e.colour = LOCAL_COLOUR;
    e.number = window.number;
    if (window.agent) {
        e.runtime = window.agent->runtime;
        e.state = window.agent->state;
        // A finished agent is not flagged done while its window is the one being viewed.
        e.done = window.agent->done && server.frontend.view != View{0, window.id};
        set_location(e, window.agent->location);
    }
    return e;
}

SwitcherEntry remote_entry(const Machine& machine, const protocol::WindowInfo& info, const std::string& host,
                           const std::string& host_alt) {
    SwitcherEntry e;
    e.target = {machine.id, info.id};
    // A remote window without a name is listed by its process text, sanitized because the machine
    // wrote it.
    e.name = sanitize_text(info.name ? *info.name : info.process);
    e.host = host;
    e.host_alt = host_alt;
    e.colour = machine.colour;
    e.number = info.index;
    // Windows of an offline machine stay listed, marked unreachable.
    e.unreachable = !machine.connected;
    if (info.agent) {
        e.runtime = runtime_from_kind(info.agent->kind);
        e.state = state_from_text(info.agent->state);
        // For remote windows the done flag comes from the set the machine keeps, not from the
        // current view.
        e.done = machine.done.contains(info.id);
        set_location(e, info.agent->location);
    }
    return e;
}

}  // namespace

// Local windows come first, in the server's order, then each machine's windows.
std::vector<SwitcherEntry> switcher_entries(ConstFrontendParts server) {
    std::vector<SwitcherEntry> entries;
    const std::string local_host = sanitize_text(server.core.host_name);
    for (const auto& window : server.local.windows) entries.push_back(local_entry(server, *window, local_host));

    for (const Machine& machine : server.remote.machines) {
        const std::string host = sanitize_text(machine_display_name(server, machine.id));
        const std::string host_alt = sanitize_text(machine.host);
        // A machine that published no windows gets one entry with no window, so it can still be
        // chosen to open a new shell there.
        if (machine.windows.empty()) {
            SwitcherEntry e;
            e.target = {machine.id, std::nullopt};
            e.name = "new shell";
            e.host = host;
            e.host_alt = host_alt;
            e.colour = machine.colour;
            e.unreachable = !machine.connected;
            entries.push_back(std::move(e));
            continue;
        }
        for (const auto& info : machine.windows) entries.push_back(remote_entry(machine, info, host, host_alt));
    }

    // Ranks depend on each entry's index, so this pass runs after every entry is in place.
    for (size_t i = 0; i < entries.size(); ++i) {
        SwitcherEntry& e = entries[i];
        if (e.is_machine()) {
            e.rank = MACHINE_RANK + i;
            continue;
        }
        // Entries past the is_machine check are read as having a window here.
        const View view{e.target.machine, *e.target.window};
        const auto& history = server.frontend.view_history;
        const auto seen = std::find(history.begin(), history.end(), view);
        // Example: viewed window X gets 0; with history [A, B], A gets 1 and B 2; an unseen window
        // at index 4 gets 1004; a machine entry at index 6 gets 2006.
        if (server.frontend.view == view) e.rank = 0;
        else if (seen != history.end()) e.rank = size_t(seen - history.begin()) + 1;
        else e.rank = OTHER_WINDOW_RANK + i;
    }
    return entries;
}

}  // namespace ruk
