// The whole state of the server, as the records its parts own. Only the
// event-loop thread touches it: every other thread turns what it sees into a
// ServerEvent on `core.events`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frontend/frontend_state.h"
#include "remote/remote_state.h"
#include "server/events.h"
#include "windows/windows_state.h"

namespace ruk {

class ConnectionTable;

struct StatusMessage {
    std::string text;
    uint64_t expires = 0;  // tick
};

// The loop core's own: what the server was started with, its socket and
// connections, the clock of ticks, and what it tells the user in passing.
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

    uint64_t tick = 0;
    std::optional<StatusMessage> status_message;
    std::optional<uint64_t> announced_build;  // the last newer build announced
    std::optional<std::string> available_release;  // a newer release's version, for the status bar
    std::optional<std::string> available_release_line;  // and its whole description, for `version`
    bool hosts_loaded = false;
};

struct Server {
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    LoopCore core;
    FrontendState frontend;
    LocalWindowsState local;
    RemoteState remote;
    AlertBook alerts;
};

}  // namespace ruk
