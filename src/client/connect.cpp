// Reaching the server from a client: a server that is not running yet is
// started as a detached `__server` and waited for, up to five seconds.
#include "client/connect.h"

#include <chrono>

#include "paths.h"
#include "protocol/messages.h"
#include "sys/sys.h"
#include "update/upgrade.h"

namespace ruk {

namespace {

constexpr auto START_DEADLINE = std::chrono::seconds(5);
// A server listens a few milliseconds after it is spawned, and the user waits
// for every one of them: the socket is tried each millisecond for as long as a
// start normally takes (a failed connect costs microseconds), then less often.
constexpr auto QUICK_POLLS_FOR = std::chrono::milliseconds(250);
constexpr unsigned QUICK_POLL_MS = 1;
constexpr unsigned SLOW_POLL_MS = 20;

}  // namespace

Result<Fd> connect_or_start() {
    auto self = RUK_TRY(sys::own_executable());
    return connect_or_start(self);
}

Result<Fd> connect_or_start(const std::string& program) {
    offer_own_build();
    const auto path = RUK_TRY(socket_path());
    if (auto conn = sys::connect_unix(path)) return std::move(*conn);

    RUK_TRY(sys::spawn_detached({program, "__server"}));
    const auto spawned = sys::Clock::now();
    const auto deadline = spawned + START_DEADLINE;
    while (true) {
        auto conn = sys::connect_unix(path);
        if (conn) return std::move(*conn);
        if (sys::Clock::now() >= deadline) {
            // Strip the "connect PATH: " context: the path is named once.
            std::string why = conn.error().message;
            if (auto colon = why.rfind(": "); colon != std::string::npos) why = why.substr(colon + 2);
            return fail("could not reach server at " + path + ": " + why, conn.error().code);
        }
        sys::sleep_ms(sys::Clock::now() - spawned < QUICK_POLLS_FOR ? QUICK_POLL_MS : SLOW_POLL_MS);
    }
}

Result<void> kill_server() {
    const auto path = RUK_TRY(socket_path());
    auto conn = sys::connect_unix(path);
    if (!conn) return fail("no server running");
    RUK_TRY(protocol::write_client_message(conn->get(), protocol::client::KillServer{}));
    uint8_t buffer[4096];
    while (true) {
        auto n = sys::read_some(conn->get(), buffer);
        if (!n || *n == 0) break;
    }
    return {};
}

}  // namespace ruk
