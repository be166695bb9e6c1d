// What the remote side owns: the machines this server shows, the servers that
// show ours, and the requests travelling between them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "protocol/messages.h"
#include "protocol/peer.h"
#include "remote/machine.h"
#include "remote/peer_connection.h"

namespace ruk {

struct LoopCore;
struct LocalWindowsState;

// What happens among the machines that the rest of the server acts on (mostly
// the attached client's view). The server sets these when it starts; one left
// empty is a part tested alone, and nobody hears.
struct RemoteHooks {
    // The window viewed on that machine is no longer listed there.
    std::function<void(MachineId)> viewed_window_gone;
    // A window that this server asked the machine to open is there.
    std::function<void(View)> window_opened;
    // The machine was disconnected and left the list.
    std::function<void(MachineId)> machine_dropped;
    // Output for the copy of one of the machine's screens arrived.
    std::function<void(Machine&, protocol::server::PeerOutput&&)> screen_output;
};

struct RemoteState {
    // Other servers that show our windows, in order of arrival.
    std::vector<PeerConnection> peers;
    // What each viewing server (by instance) was answered for its last
    // request ids: a request that comes again is answered, not done again.
    std::map<std::string, std::deque<std::pair<uint64_t, protocol::PeerEvent>>> answered;
    // The last keys id typed (or cancelled) for each viewing server: keys
    // with that id or an earlier one are never typed (again).
    std::map<std::string, uint64_t> keys_typed;
    // Messages sent to the machines of peers, waiting for their answer.
    std::vector<PendingPeerRequest> pending_peer_requests;

    // Remote machines in the order they were added; ids from 1.
    std::vector<Machine> machines;
    MachineId next_machine_id = 1;
    uint64_t next_link_id = 1;
    // Commands that wait for another machine's answer, oldest first.
    std::vector<PendingRemoteRequest> pending_remote_requests;
    uint64_t next_request_id = 0;
    RemoteHooks hooks;
};

// The records that the remote part reads: the loop's, this machine's windows
// (which peers view and machines send messages to), its own, and the window
// the attached client views.
struct ConstRemoteParts {
    const LoopCore& core;
    const LocalWindowsState& local;
    const RemoteState& remote;
    const std::optional<View>& view;
};

// The same records, for changing; the server converts to either.
struct RemoteParts {
    LoopCore& core;
    LocalWindowsState& local;
    RemoteState& remote;
    std::optional<View>& view;

    operator ConstRemoteParts() const { return {core, local, remote, view}; }
};

Machine* find_machine(RemoteState& remote, MachineId id);
const Machine* find_machine(const RemoteState& remote, MachineId id);

}  // namespace ruk
