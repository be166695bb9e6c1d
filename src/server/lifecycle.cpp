// From `ruk __server` to the event loop and back.
#include "server/lifecycle.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "frontend/compose.h"
#include "loop/connections.h"
#include "loop/event_loop.h"
#include "notify/notify.h"
#include "paths.h"
#include "protocol/messages.h"
#include "remote/peers.h"
#include "remote/remote_links.h"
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

constexpr auto SHUTDOWN_FLUSH_LIMIT = std::chrono::seconds(1);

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

Result<void> watch_stop_signals(EventChannel& events) {
    // SIGTERM and SIGINT stop the server as `kill-server` does: on the loop,
    // which closes everything down before the process ends. They are taken
    // off every thread (threads started later inherit the mask; children get
    // a clean one) and read from a signalfd, a system call kept here because
    // only the loop's set-up needs it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return fail("cannot block the stop signals");
    Fd signals(::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals) return fail_errno("signalfd");
    const int fd = signals.get();
    auto owner = std::make_shared<Fd>(std::move(signals));
    RUK_TRY(events.watch(fd, [owner](std::vector<ServerEvent>& out) {
        signalfd_siginfo info{};
        if (::read(owner->get(), &info, sizeof info) != sizeof info) return true;
        log_line("stopping on signal " + std::to_string(info.ssi_signo));
        out.push_back(event::KillServer{Fd()});
        return true;
    }));
    return {};
}

void tune_server_process() {
    tune_allocator();
    // Every key and its echo pass through the kernel's terminal worker,
    // which the server wakes. Measured on two cores against the same build
    // with the default slice, the echo of a key came back up to 25 us sooner
    // with longer slices, and no later with every core busy; how the
    // scheduler gets there was not pinned down (bench/README.md).
    sys::request_time_slice(std::chrono::milliseconds(3));
}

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

    tune_server_process();
    auto events = RUK_TRY(EventChannel::create());
    RUK_TRY(watch_stop_signals(*events));
    auto connections = std::make_shared<ConnectionTable>();
    watch_listener(std::move(listener), *events, connections);
    RUK_TRY(watch_tick(*events));
    answer_through(events);
    // Stopped and joined before the channel goes.
    const auto checks = start_update_checks(events);

    Fd stop_requester;
    {
        Server server;
        server.core.socket_path = path;
        server.core.listener = listener_fd;
        server.core.lock = lock->get();
        server.core.shell = choose_shell();
        server.core.host_name = sys::host_name();
        server.core.instance = make_instance_id();
        server.alerts.notifier = choose_notifier();
        server.core.events = events;
        server.core.connections = connections;
        run_event_loop(server, *events);
        events->close();
        stop_requester = std::move(server.core.stop_requester);
    }
    lock->reset();
    close_as_the_process_ends(std::move(stop_requester));
    return {};
}

void close_as_the_process_ends(Fd conn) { (void)conn.release(); }

void shutdown_server(Server& server, std::string_view reason) {
    if (server.frontend.client) detach_client(server.frontend, reason);
    // Servers that view ours keep the reason to show when their link ends.
    detach_peers(server, reason);
    close_all_links(server);
    // No new connections while the server winds down.
    if (server.core.listener >= 0) sys::shutdown_both(server.core.listener);
    // Closing a window hangs up its terminal, which ends what runs in it.
    server.local.windows.clear();
    ::unlink(server.core.socket_path.c_str());
    // The Detach frames go out before the server ends, unless a client
    // does not read them.
    if (server.core.events) server.core.events->finish_writes(SHUTDOWN_FLUSH_LIMIT);
}

}  // namespace ruk
