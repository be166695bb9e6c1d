// Server records for tests that need windows but no processes: a window
// without a process types nothing and is named "?" in the status bar.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "server/server.h"
#include "util/fd.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk::test {

inline Window& add_window(Server& server, uint32_t number, std::optional<std::string> name = std::nullopt) {
    auto window = std::make_unique<Window>();
    window->id = server.local.next_window_id++;
    window->number = number;
    window->name = std::move(name);
    return insert_window(server.local, std::move(window));
}

// Attaches a client whose frames go to a socket and returns the end that
// reads them. Reads give up after 10 s, so a missing frame fails the test
// instead of hanging it.
inline Fd attach_socket_client(Server& server, ConnId conn = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    Fd theirs(fds[1]);
    const timeval limit{10, 0};
    ::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    server.frontend.client.emplace();
    server.frontend.client->conn = conn;
    server.frontend.client->queue = std::make_unique<protocol::OutboundQueue>(Fd(fds[0]));
    return theirs;
}

}  // namespace ruk::test
