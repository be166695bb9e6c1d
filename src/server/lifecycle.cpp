// From `ruk __server` to the event loop and back.
#include "server/lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "notify/notify.h"
#include "paths.h"
#include "protocol/messages.h"
#include "remote/peers.h"
#include "remote/remote_links.h"
#include "server/connections.h"
#include "server/event_loop.h"
#include "server/handlers.h"
#include "server/handover.h"
#include "server/server.h"
#include "server/update_checks.h"
#include "sys/sys.h"
#include "update/upgrade.h"
#include "util/log.h"
#include "util/memory.h"
#include "windows/shell_line.h"
#include "windows/window.h"

namespace ruk {

namespace {

constexpr unsigned SHUTDOWN_PAUSE_MS = 100;

// Other servers tell this one from a restarted one by the id, so it must not
// come out the same twice: without random bytes it is made from the clock and
// the process id, and the log says so.
std::string make_instance_id() {
    uint8_t bytes[8] = {};
    if (auto got = sys::random_bytes(bytes); !got) {
        log_line("make_instance_id: " + got.error().message + "; the id is made from the clock");
        uint64_t mixed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                         (static_cast<uint64_t>(::getpid()) << 40);
        // splitmix64's finaliser spreads the few changing bits over all 64.
        mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
        mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
        mixed ^= mixed >> 31;
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(mixed);
            mixed >>= 8;
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (uint8_t b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 15];
    }
    return id;
}

}  // namespace

Result<void> serve(const std::vector<std::string>& args) {
    // "--resume STATE" is the entry of a server taking over from an older
    // one; a STATE that is no state file starts a fresh server.
    if (args.size() == 2 && args[0] == "--resume") {
        if (auto resumed = serve_resumed(args[1])) return *resumed;
    }
    const auto path = RUK_TRY(socket_path());
    if (auto log = log_path()) (void)sys::redirect_stderr(*log);

    auto lock = RUK_TRY(sys::try_lock_file(RUK_TRY(lock_path())));
    if (!lock) return {};  // another server owns this directory: leave quietly

    ::unlink(path.c_str());
    auto listener = RUK_TRY(sys::listen_unix(path));
    const int listener_fd = listener.get();

    tune_allocator();
    auto events = RUK_TRY(EventChannel::create());
    auto connections = std::make_shared<ConnectionTable>();
    watch_listener(std::move(listener), *events, connections);
    start_tick_thread(events);
    start_update_check_thread(events);

    {
        Server server;
        server.socket_path = path;
        server.listener = listener_fd;
        server.lock = lock->get();
        server.shell = choose_shell();
        server.host_name = sys::host_name();
        server.instance = make_instance_id();
        server.notifier = choose_notifier();
        server.events = events;
        server.connections = connections;
        run_event_loop(server, *events);
        events->close();
    }
    lock->reset();
    return {};
}

void shutdown_server(Server& server, std::string_view reason) {
    if (server.client) detach_client(server, reason);
    // Servers that view ours keep the reason to show when their link ends.
    detach_peers(server, reason);
    close_all_links(server);
    // No new connections while the server winds down.
    if (server.listener >= 0) sys::shutdown_both(server.listener);
    // Closing a window hangs up its terminal, which ends what runs in it.
    server.windows.clear();
    ::unlink(server.socket_path.c_str());
    // Let the writer threads deliver the Detach frames.
    sys::sleep_ms(SHUTDOWN_PAUSE_MS);
}

}  // namespace ruk
