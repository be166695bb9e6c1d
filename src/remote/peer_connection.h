// Another server that shows this server's windows, through the bridge on this
// machine. It became a peer with a hello of our protocol version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/events.h"
#include "protocol/outbound_queue.h"
#include "util/fd.h"

namespace ruk {

struct PeerConnection {
    ConnId conn = 0;
    std::unique_ptr<protocol::OutboundQueue> queue;
    std::optional<WindowId> viewed;  // the one window whose output it receives
    uint16_t rows = 24, cols = 80;  // its pane for that window
    // The window list last queued for it: an unchanged list is not sent again.
    std::optional<std::string> last_windows;
    // From its hello: who it is and what else it reads besides the protocol's
    // first version (heartbeats, messages).
    std::string instance;
    std::string host;
    std::vector<std::string> features;
    uint64_t last_heard = 0;  // tick anything last came from it
    uint64_t last_heartbeat = 0;  // tick our last heartbeat went
};

// A message this server sent to a peer's machine, waiting for its answer.
struct PendingPeerRequest {
    uint64_t id = 0;
    ConnId peer = 0;
    uint64_t deadline = 0;  // tick
    Fd requester;  // none: the prompt sent it
};

}  // namespace ruk
