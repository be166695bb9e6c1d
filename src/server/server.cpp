#include "server/server.h"

#include <algorithm>

#include "frontend/remote_view.h"
#include "frontend/view.h"
#include "remote/peers.h"
#include "server/commands.h"
#include "windows/window.h"

namespace ruk {

namespace {

// Where the view goes when the window it shows has closed: the window that
// took its place in the list (or the one before, at the end), else the first
// window of a connected machine, else nowhere.
void move_view_off(Server& server, WindowId closed, size_t position) {
    if (!server.frontend.view || server.frontend.view->machine != 0 || server.frontend.view->window != closed) return;
    std::optional<View> next;
    if (!server.local.windows.empty()) {
        const size_t at = std::min(position, server.local.windows.size() - 1);
        next = View{0, server.local.windows[at]->id};
    } else {
        for (const auto& machine : server.remote.machines) {
            if (!machine.windows.empty()) {
                next = View{machine.id, machine.windows.front().id};
                break;
            }
        }
    }
    if (next) switch_view(server, *next);
    else clear_view(server);
}

// The viewed window of that machine is gone: its first window, else the
// first local one, else the first window anywhere, else nothing.
void move_view_off_machine(Server& server, MachineId id) {
    const Machine* machine = find_machine(server.remote, id);
    if (machine && !machine->windows.empty()) return switch_view(server, id, machine->windows.front().id);
    if (!server.local.windows.empty()) return switch_view(server, 0, server.local.windows.front()->id);
    for (const Machine& other : server.remote.machines)
        if (!other.windows.empty()) return switch_view(server, other.id, other.windows.front().id);
    clear_view(server);
}

// A machine that left the list takes the view and the scrollback with it.
void forget_view_of(Server& server, MachineId id) {
    if (server.frontend.view && server.frontend.view->machine == id) {
        if (server.local.windows.empty()) server.frontend.view.reset();
        else server.frontend.view = View{0, server.local.windows.front()->id};
    }
    if (server.frontend.scrollback.active && server.frontend.scrollback.machine == id) end_scrollback(server);
}

}  // namespace

Server::Server() {
    // `this` outlives its records' hooks: a Server is never copied or moved.
    local.hooks = WindowHooks{
        .windows_changed = [this] { publish_windows(*this); },
        .window_resized = [this](WindowId id) { refresh_peers_viewing(*this, id); },
        .window_wrote = [this](WindowId id,
                               std::span<const uint8_t> bytes) { forward_output_to_peers(*this, id, bytes); },
        .window_rang = [this](WindowId id) { tell_peers_of_bell(*this, id); },
        .window_closed =
            [this](WindowId id, size_t position) {
                move_view_off(*this, id, position);
                publish_windows(*this);
            },
    };
    remote.hooks = RemoteHooks{
        .viewed_window_gone = [this](MachineId id) { move_view_off_machine(*this, id); },
        .window_opened = [this](View view) { switch_view(*this, view); },
        .machine_dropped = [this](MachineId id) { forget_view_of(*this, id); },
        .screen_output =
            [this](Machine& machine, protocol::server::PeerOutput&& output) {
                feed_remote_output(*this, machine, std::move(output));
            },
    };
    frontend.hooks = FrontendHooks{
        .command_entered = [this](const std::vector<std::string>& words,
                                  std::optional<View> context) { return run_command(*this, words, context); },
    };
}

Server::~Server() = default;

}  // namespace ruk
