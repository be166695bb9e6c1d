// Another machine whose windows this server shows, reached over ssh. Its
// window list is a copy of what its server last published; numbers, names
// and ids there are that server's business. A machine keeps its list and the
// picture of the viewed window while its link is down, so the user still sees
// what was there (marked unreachable) until it comes back.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "loop/events.h"
#include "protocol/peer.h"
#include "remote/link.h"
#include "screen/screen.h"
#include "util/fd.h"

namespace ruk {

// The local copy of the one window of a machine that the client views. It is
// set up empty when the view starts or the pane changes size, and becomes
// ready with the first full screen that the machine sends.
struct RemoteScreen {
    Screen screen{1, 1, Screen::DEFAULT_SCROLLBACK, Screen::Kind::Remote};
    bool ready = false;
    WindowId window = 0;
};

inline constexpr uint64_t RETRY_NEVER = std::numeric_limits<uint64_t>::max();
// Both ends of a link send a heartbeat this often (ticks: two seconds)...
inline constexpr uint64_t HEARTBEAT_TICKS = 4;
// ...so a link that brought nothing for this long is dead, whatever ssh
// thinks (ticks: 15 seconds).
inline constexpr uint64_t SILENCE_TICKS = 30;
// Keys are not sent to a machine silent for this long (ticks: 5 seconds):
// they would arrive whenever it wakes up.
inline constexpr uint64_t QUIET_TICKS = 10;
// A link that brought no welcome in this long is given up (ticks: 30 s).
inline constexpr uint64_t HELLO_TICKS = 60;
inline constexpr uint64_t FIRST_RETRY_DELAY = 2;  // ticks
inline constexpr uint64_t MAX_RETRY_DELAY = 120;  // ticks: one minute

// A request reported failed for want of an answer that may still have been
// carried out; what it was, for the message should it turn out done.
struct LateRequest {
    uint64_t id = 0;
    std::string what;  // "the new agent", "the rename of window 3", ...
};

struct Machine {
    MachineId id = 0;
    std::string host;  // as given to connect, maybe with a user part
    std::string command = "ruk";  // how to run ruk there
    uint8_t colour = 0;
    bool connected = false;  // welcomed over the live link
    std::optional<std::string> status;  // shown instead of its agents: "connecting…", the last failure
    // The reason of the last failure, kept while it tries again, so the user
    // still sees why it is away; none once welcomed.
    std::optional<std::string> last_failure;
    std::vector<std::string> features;
    std::string instance;  // of the server last welcomed on a link
    uint64_t build = 0;  // from the welcome; 0 until one arrived
    std::string release;  // its release, "0.1.4"; empty: it reported none
    std::vector<protocol::WindowInfo> windows;  // in number order, as published
    // Windows whose agent went from working to idle while the user looked
    // elsewhere; viewing one clears its mark.
    std::set<WindowId> done;
    // Windows that rang the bell while the user looked elsewhere; viewing
    // one clears its mark.
    std::set<WindowId> bells;

    std::unique_ptr<RemoteLink> link;  // none while disconnected
    uint64_t link_id = 0;  // of the link held now, or last
    uint64_t link_started = 0;  // tick the link was started
    uint64_t last_heard = 0;  // tick anything last came over it
    uint64_t last_heartbeat = 0;  // tick our last heartbeat went
    std::optional<std::string> pending_reason;  // why the far server said it stops
    bool follow_next_created = false;  // the next unrequested new window becomes the view

    std::optional<RemoteScreen> screen;
    // The view last asked of the machine.
    WindowId view_window = 0;
    uint16_t view_rows = 0, view_cols = 0;

    uint64_t next_retry = 0;  // tick; RETRY_NEVER once parked
    uint64_t retry_delay = FIRST_RETRY_DELAY;

    // Keys with ids: the last sent over the live link and the last the
    // machine confirmed; when a link is lost between the two, the last id
    // sent, which the next link cancels and so learns whether they arrived.
    uint64_t keys_sent = 0;
    uint64_t keys_typed = 0;
    uint64_t keys_in_doubt = 0;
    // Requests reported failed at their deadline whose fate is still to be
    // learnt: their late answer, or the answer to their cancel, says it.
    std::vector<LateRequest> late;
};

// True when the machine's server announced the protocol addition.
inline bool has_feature(const Machine& machine, std::string_view feature) {
    for (const auto& f : machine.features)
        if (f == feature) return true;
    return false;
}

// Why a machine is not connected, in full: its status, with the last
// failure while it tries again ("connecting… (no answer for 15 s)").
inline std::string machine_reason(const Machine& machine) {
    const std::string status = machine.status.value_or("offline");
    if (machine.last_failure && status != *machine.last_failure) return status + " (" + *machine.last_failure + ")";
    return status;
}

// A request to another machine that waits for its answer: `new --on HOST`,
// and, with a server that takes request ids, a rename, a move or a message.
struct PendingRemoteRequest {
    uint64_t id = 0;
    MachineId machine = 0;
    uint64_t deadline = 0;  // tick
    // The command connection that gets the reply; none when the prompt
    // asked, whose failure then becomes the status message.
    Fd requester;
    // Sent again, with the same id, over the next link when the link is lost
    // before the answer: the far server carries out each id once, so the
    // answer comes whether or not the first copy got there.
    std::optional<protocol::PeerRequest> resend;
    std::string what;  // the request in words, should it be carried out late
};

}  // namespace ruk
