#include "server/server.h"

#include <algorithm>

#include "frontend/view.h"
#include "remote/peers.h"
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
}

Server::~Server() = default;

}  // namespace ruk
