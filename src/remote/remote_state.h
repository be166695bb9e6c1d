// What the remote side owns: the machines this server shows, the servers that
// show ours, and the requests travelling between them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "protocol/peer.h"
#include "remote/machine.h"
#include "remote/peer_connection.h"

namespace ruk {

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
};

}  // namespace ruk
