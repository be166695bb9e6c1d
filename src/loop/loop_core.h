// The loop core's record, the one every part of the server may read: what the
// server was started with, its socket and connections, the clock of ticks,
// and what it tells the user in passing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "loop/events.h"
#include "util/fd.h"

namespace ruk {

class ConnectionTable;

struct StatusMessage {
    std::string text;
    uint64_t expires = 0;  // tick
    bool operator==(const StatusMessage&) const = default;
};

struct LoopCore {
    // Fixed at start.
    std::string socket_path;
    std::string shell;
    std::string host_name;
    std::string instance;  // 16 lowercase hex digits
    int listener = -1;  // owned by its reader in `events`; shut down when the server stops
    int lock = -1;  // the server lock, owned by the server's entry; handed over on an upgrade
    EventSender events;
    std::shared_ptr<ConnectionTable> connections;  // none in tests that make no socket
    // The connection that asked the server to stop. It stays open until the
    // process ends, so `kill-server` returns only once the socket and the lock
    // are free and a `ruk` typed next starts a new server.
    Fd stop_requester;

    uint64_t tick = 0;
    std::optional<StatusMessage> status_message;
    std::optional<uint64_t> announced_build;  // the last newer build announced
    std::optional<std::string> available_release;  // a newer release's version, for the status bar
    std::optional<std::string> available_release_line;  // and its whole description, for `version`
    bool hosts_loaded = false;
};

}  // namespace ruk
