#include "remote/remote.h"

#include <algorithm>

#include "core/layout.h"
#include "loop/loop_core.h"
#include "loop/status.h"
#include "remote/references.h"
#include "remote/remote_links.h"
#include "windows/registry.h"
#include "windows/windows_state.h"

namespace ruk {

using namespace protocol;

bool send_to_machine(Machine& machine, const ClientMessage& message) {
    if (!machine.link || !machine.connected) return false;
    return machine.link->send(message);
}

bool request_view(Machine& machine, std::optional<WindowId> window, uint16_t rows, uint16_t cols) {
    return send_to_machine(machine, client::Peer{peer_request::View{.window = window, .rows = rows, .cols = cols}});
}

namespace {

// A server that takes request ids answers a change either way; its failure
// then becomes the status message. An older one only reports failures.
bool request_change(RemoteParts server, MachineId machine, PeerRequest request) {
    Machine* m = find_machine(server.remote, machine);
    if (!m) return false;
    if (has_feature(*m, FEATURE_REQUEST_IDS))
        return ask_machine(server, machine, std::move(request), nullptr).has_value();
    return send_to_machine(*m, client::Peer{std::move(request)});
}

}  // namespace

bool request_move_window(RemoteParts server, MachineId machine, WindowId window, uint32_t number) {
    return request_change(server, machine,
                          peer_request::MoveWindow{.window = window, .index = number, .request = std::nullopt});
}

bool request_rename_window(RemoteParts server, MachineId machine, WindowId window, std::optional<std::string> name) {
    return request_change(server, machine,
                          peer_request::Rename{.window = window, .name = std::move(name), .request = std::nullopt});
}

bool request_new_window(RemoteParts server, MachineId machine, TermSize pane) {
    Machine* m = find_machine(server.remote, machine);
    if (!m) return false;
    std::optional<WindowId> near;
    if (server.view && server.view->machine == machine) near = server.view->window;
    const peer_request::NewWindow request{
        .near = near, .rows = pane.rows, .cols = pane.cols, .agent = std::nullopt, .request = std::nullopt};
    if (!send_to_machine(*m, client::Peer{request})) return false;
    m->follow_next_created = true;
    return true;
}

bool send_remote_input(RemoteParts server, MachineId machine, WindowId window, std::span<const uint8_t> bytes) {
    Machine* m = find_machine(server.remote, machine);
    if (!m) return false;
    if (machine_quiet(server, *m)) {
        // Keys held in the link would be typed whenever the machine wakes
        // up, long after the user moved on.
        set_status_message(server.core, machine_display_name(server, machine) + " is not answering; keys not sent");
        return false;
    }
    if (!has_feature(*m, FEATURE_INPUT_IDS))
        return send_to_machine(*m, client::PeerInput{window, Bytes(bytes.begin(), bytes.end())});
    // With an id the machine types these keys once, and a lost link can
    // later ask it whether they arrived.
    // Both sides take 0 for "no keys yet": the first keys must not have it.
    if (server.remote.next_request_id == 0) server.remote.next_request_id = 1;
    const uint64_t id = server.remote.next_request_id++;
    if (!send_to_machine(*m, client::PeerKeys{window, id, Bytes(bytes.begin(), bytes.end())})) return false;
    m->keys_sent = id;
    return true;
}

}  // namespace ruk
