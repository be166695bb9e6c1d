// Upgrade in place: a server offered a newer build hands everything to a
// server started from that executable, which carries on with the same
// windows, processes, client and peers.
//
// The old server, on its loop's thread:
//   1. asks `PATH __build` and goes on only if it answers the offered build;
//   2. holds the event channel (nothing more is read from any terminal,
//      connection or the listener: what arrives from now on waits in the
//      kernel for the new server) and handles what was already read;
//   3. waits until the client, the peers and the machines' links have been
//      sent all that is queued;
//   4. writes STATE, listens on "upgrade.sock" beside the server socket and
//      starts `PATH __server --resume STATE`;
//   5. passes the descriptors STATE names (SCM_RIGHTS) once the new server
//      connects, and waits for "taken" (or "refused REASON");
//   6. sends "go", answers the requester "upgrading", closes its own copies
//      of what it handed over without closing anything down (the terminals,
//      the client, the peers, the ssh links and the commands waiting for a
//      far answer live on in the new server) and stops its loop, so the
//      process ends through `main`.
// Until "go" nothing is lost: on any failure, and when the new server has not
// said "taken" within SWITCH_DEADLINE, the old one kills it, takes its channel
// back and tells the requester why. The new server reads nothing before "go",
// and when "go" does not come it closes its copies of what it was given,
// without touching the terminals or connections, and ends with an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "loop/event_loop.h"
#include "util/fd.h"
#include "util/result.h"

namespace ruk {

struct Server;

// Within the 10 seconds that an offering client waits.
inline constexpr std::chrono::seconds SWITCH_DEADLINE{8};

// The Command ["__upgrade", BUILD, PATH]. Answers the requester on `stream`
// and carries on, unless the switch happens: then this server has let go of
// everything the new one took, and the loop stops (Flow::Stop).
Flow answer_upgrade_offer(Server& server, const std::vector<std::string>& args, Fd stream);

// `__server --resume STATE`: takes over from the server that wrote STATE and
// runs until the server stops. nullopt when STATE is no state file (then a
// fresh server starts, as the command line always did).
std::optional<Result<void>> serve_resumed(const std::string& state_path);

}  // namespace ruk
