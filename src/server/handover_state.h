// STATE: what a server hands to the newer server that takes over from it,
// besides the descriptors that travel on the hand-over socket. Everything
// the loop owns goes: windows (numbers, names, agents, queued messages and
// their timers, every screen with its history and the output it has not
// parsed yet), the client's view, alerts, machines with their ssh links and
// heartbeat times, the requests waiting for a far answer, the counters, and
// what each connection and link has read of a frame not yet whole, so that
// nobody can tell the switch happened.
//
// The file is two text lines and a CBOR body:
//     ruk-state VERSION\n
//     HANDOVER-SOCKET-PATH\n
//     CBOR map {"descriptors": N, "server": {...}}
// The two lines never change shape, so a server that refuses a VERSION can
// still tell the old server why. A record is written and read by one list of
// fields (`fields` in the .cpp): a field is added in one place, and a field
// that an older STATE lacks keeps its default, so adding one needs no new
// VERSION; changing what a field means does. Descriptors are named in the
// body by their position in the list that the old server passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace ruk {

struct Server;

inline constexpr uint32_t STATE_VERSION = 1;

// The whole file for `server`; `fds` gets the descriptors it names, in order
// (they stay the server's). `lock` is the server lock's descriptor.
std::string write_state(const Server& server, int lock, const std::string& handover_socket, std::vector<int>& fds);

struct ParsedState {
    uint32_t version = 0;
    std::string handover_socket;
    size_t descriptors = 0;
    std::shared_ptr<const void> body;  // the parsed CBOR, for restore_state
};

// The header alone: enough to reach the old server, whatever the version.
Result<ParsedState> read_state_header(std::string_view text);
// The header and the body; an unknown version or a body that does not parse
// is refused with the reason.
Result<ParsedState> read_state(std::string_view text);

// Fills a fresh server (its `events` set) from the body: windows adopt their
// terminals, the client and peers are read and written again, the listener
// accepts. Returns the lock's descriptor. A failure may leave sources
// registered with the channel and windows built: the caller must then end
// without running the server's destructors (they would hang the old
// server's terminals up).
Result<Fd> restore_state(Server& server, const ParsedState& state, std::vector<Fd>& fds);

}  // namespace ruk
