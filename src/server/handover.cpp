#include "server/handover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "loop/connections.h"
#include "notify/notify.h"
#include "paths.h"
#include "server/handlers.h"
#include "server/handover_state.h"
#include "server/lifecycle.h"
#include "server/server.h"
#include "server/update_checks.h"
#include "sys/sys.h"
#include "texts.h"
#include "update/install.h"
#include "update/upgrade.h"
#include "util/log.h"
#include "util/memory.h"
#include "windows/window.h"

namespace ruk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto BUILD_ANSWER_LIMIT = std::chrono::seconds(3);
constexpr auto FLUSH_LIMIT = std::chrono::seconds(2);
constexpr auto GO_LIMIT = std::chrono::seconds(10);
constexpr int POLL_SLICE_MS = 20;
constexpr std::string_view CARRIES_ON = "; it keeps running the old ruk";

// One switch at a time: an offer that arrives while one is under way (it can
// be handled while the old server catches up) is told so.
bool g_switching = false;

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) return "the new server crashed at start (signal " + std::to_string(WTERMSIG(status)) + ")";
    return "the new server ended at start (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

// The new server while the old one waits for it: started, killed and reaped
// by the old one unless it takes over.
class Successor {
public:
    explicit Successor(pid_t pid) : m_pid(pid) {}
    ~Successor() {
        if (m_pid <= 0) return;
        sys::terminate_process(m_pid);
        (void)sys::wait_process(m_pid);
    }
    Successor(const Successor&) = delete;
    Successor& operator=(const Successor&) = delete;
    // Why it is gone, when it has ended.
    std::optional<std::string> ended() {
        const auto status = sys::process_ended(m_pid);
        if (!status) return std::nullopt;
        m_pid = 0;
        return exit_text(*status);
    }
    // It took over: it lives on after us.
    void let_go() { m_pid = 0; }
    // It is ending by itself (it hung up, or refused and is writing why to
    // the log): how it ended, if it does within `grace`, before the
    // destructor stops it.
    std::optional<std::string> wait_end(std::chrono::milliseconds grace) {
        const auto until = Clock::now() + grace;
        while (m_pid > 0) {
            if (auto why = ended()) return why;
            if (Clock::now() >= until) break;
            sys::sleep_ms(POLL_SLICE_MS);
        }
        return std::nullopt;
    }

private:
    pid_t m_pid;
};

// Waits for `fd` to be readable while watching the successor. What it wrote
// before it ended is read first: it may be the reason.
Result<void> wait_readable(int fd, Successor& successor, Clock::time_point deadline) {
    while (true) {
        const int fds[] = {fd};
        const auto ready = RUK_TRY(sys::wait_readable(fds, std::chrono::milliseconds(POLL_SLICE_MS)));
        if (ready[0]) return {};
        if (auto why = successor.ended()) return fail(*why);
        if (Clock::now() >= deadline)
            return fail("the new server did not take over within " + std::to_string(SWITCH_DEADLINE.count()) +
                        " seconds");
    }
}

// One line of the hand-over talk, without its newline.
Result<std::string> read_line(int fd, Successor* successor, Clock::time_point deadline) {
    std::string line;
    while (true) {
        if (successor) {
            RUK_TRY(wait_readable(fd, *successor, deadline));
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail("no answer in time");
            const int fds[] = {fd};
            const auto ready = RUK_TRY(sys::wait_readable(fds, left));
            if (!ready[0]) continue;
        }
        uint8_t c;
        const auto n = sys::read_some(fd, std::span(&c, 1));
        if (!n || *n == 0) {
            // The successor closed its end: it is ending, say how.
            if (successor)
                if (auto why = successor->wait_end(std::chrono::seconds(2))) return fail(*why);
            return fail("the new server hung up");
        }
        if (c == '\n') return line;
        if (line.size() > 4096) return fail("the new server's answer is too long");
        line += static_cast<char>(c);
    }
}

Result<void> send_line(int fd, const std::string& line) { return sys::write_all(fd, line + "\n"); }

// Everything the queues hold has reached the sockets and the terminals (a
// paste, the delayed Enter of a message), so that nothing queued is lost
// and whatever the new server writes comes after it.
Result<void> flush_queues(Server& server) {
    const auto deadline = Clock::now() + FLUSH_LIMIT;
    if (server.frontend.client && !server.frontend.client->queue->drain(deadline))
        return fail("the client does not read what it is sent");
    // A terminal that takes no more (stopped with ctrl+s, say) keeps the rest
    // of its frame in STATE; the new server writes it first.
    if (server.frontend.client && server.frontend.client->terminal)
        (void)server.frontend.client->terminal->drain(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    for (const auto& peer : server.remote.peers) {
        if (!peer.queue->dead() && !peer.queue->drain(deadline) && !peer.queue->dead())
            return fail("the client does not read what it is sent");
    }
    for (const auto& window : server.local.windows) {
        if (window->process && !window->process->drain(deadline))
            return fail("window " + std::to_string(window->number) + " does not read its input");
    }
    // A link that does not take what is queued for it stays behind: the new
    // server starts another, as it would once that link gave up.
    for (auto& machine : server.remote.machines)
        if (machine.link) (void)machine.link->drain(deadline);
    return {};
}

Result<void> check_offered_build(const std::string& path, uint64_t build) {
    auto answer = ask_build(path, BUILD_ANSWER_LIMIT);
    if (!answer) {
        const Error& e = answer.error();
        return fail(path + " does not run: " + (e.code ? std::string(std::strerror(e.code)) : e.message));
    }
    if (answer->build != build || !answer->success)
        return fail(path + " reports build " + (answer->build ? std::to_string(*answer->build) : "?") + ", not " +
                    std::to_string(build));
    return {};
}

// Another server owns the terminals, the client, the peers, the listener
// and the lock now (or still, when a resume gives up): this process only
// closes its own copies of them. Nothing is hung up, signalled, shut down
// or unlinked, and nothing more is written to them.
void let_go(Server& server) {
    for (auto& window : server.local.windows)
        if (window->process) window->process->release();
    server.local.windows.clear();
    // Closing our copy of a queue's socket leaves the connection open.
    server.frontend.client.reset();
    server.remote.peers.clear();
    server.core.listener = -1;
    // The links STATE carried go on in the other server (the same test picks
    // them); one it did not carry ends with this one, and the other server
    // starts a new link for its machine.
    for (auto& machine : server.remote.machines) {
        if (machine.link && machine.link->handover()) {
            machine.link->release();
            machine.link.reset();
        }
    }
    // The commands that wait for an answer are answered by the other server.
    server.remote.pending_remote_requests.clear();
    server.remote.pending_peer_requests.clear();
}

// Until "go", nothing the old server gave us is ours: every way out of the
// resume lets go of what it received without closing anything down.
Result<void> give_up(const std::string& why) { return fail("resume: " + why); }

struct Paths {
    std::string state, socket;
};

// From the held channel on: the successor either confirms (and this process
// ends) or fails, and then everything is as it was.
Result<void> hand_over(Server& server, const std::string& path, const Paths& paths, Fd& requester) {
    RUK_TRY(flush_queues(server));

    (void)sys::remove_file(paths.socket);
    Fd listener = RUK_TRY(sys::listen_unix(paths.socket));
    std::vector<int> fds;
    RUK_TRY(sys::write_file_atomic(paths.state, write_state(server, server.core.lock, paths.socket, fds), 0600));

    auto child = sys::spawn_process({.argv = {path, "__server", "--resume", paths.state}});
    if (!child) return fail("the new server does not start: " + child.error().message);
    Successor successor(child->pid);
    const auto deadline = Clock::now() + SWITCH_DEADLINE;

    RUK_TRY(wait_readable(listener.get(), successor, deadline));
    Fd conn = RUK_TRY(sys::accept_unix(listener.get()));
    const auto cred = sys::peer_cred(conn.get());
    if (!cred || cred->uid != sys::own_user()) return fail("a stranger answered on " + paths.socket);
    // A server that refuses the state may say so before it takes anything.
    auto sent = sys::send_descriptors(conn.get(), fds);
    auto answered = read_line(conn.get(), &successor, deadline);
    if (!sent && !(answered && answered->starts_with("refused "))) return std::unexpected(sent.error());
    const std::string answer = RUK_TRY(std::move(answered));
    if (answer.starts_with("refused ")) {
        (void)successor.wait_end(std::chrono::seconds(2));
        return fail("the new server refused the state: " + answer.substr(8));
    }
    if (answer != "taken") return fail("the new server answered '" + answer + "'");
    RUK_TRY(send_line(conn.get(), "go"));

    // Committed: the new server reads and writes everything from now on.
    successor.let_go();
    (void)sys::remove_file(paths.socket);
    answer_and_close(std::move(requester), true, "upgrading");
    log_line("upgrade: the server at " + path + " took over");
    // The terminals, the client, the peers and the links are the new
    // server's now.
    let_go(server);
    return {};
}

}  // namespace

Flow answer_upgrade_offer(Server& server, const std::vector<std::string>& args, Fd stream) {
    const auto plain = answer_upgrade(args);
    if (args.size() != 3 || plain.ok || plain.text == "bad build") {
        answer_and_close(std::move(stream), plain.ok, plain.text);
        return Flow::Continue;
    }
    if (g_switching) {
        answer_and_close(std::move(stream), false, "a switch to a newer ruk is already under way");
        return Flow::Continue;
    }
    const uint64_t build = *parse_decimal_u64(args[1]);
    const std::string& path = args[2];
    if (auto ok = check_offered_build(path, build); !ok) {
        answer_and_close(std::move(stream), false, ok.error().message + std::string(CARRIES_ON));
        return Flow::Continue;
    }

    g_switching = true;
    server.core.events->hold();
    // What was read before the hold is handled here, so that the screens in
    // STATE hold every byte this server took from the terminals.
    while (auto event = server.core.events->try_recv()) {
        if (handle_event(server, std::move(*event)) == Flow::Stop) {
            g_switching = false;
            answer_and_close(std::move(stream), false, "the server stopped");
            return Flow::Stop;
        }
    }
    const std::string dir = directory_of(server.core.socket_path);
    const Paths paths{dir + "/upgrade.state", dir + "/upgrade.sock"};
    auto outcome = hand_over(server, path, paths, stream);
    if (outcome) {
        // The loop stops without reading another event: what waits in the
        // held channel is the new server's to read.
        g_switching = false;
        return Flow::Stop;
    }
    (void)sys::remove_file(paths.socket);
    (void)sys::remove_file(paths.state);
    server.core.events->release();
    g_switching = false;
    log_line("upgrade: " + outcome.error().message);
    answer_and_close(std::move(stream), false, outcome.error().message + std::string(CARRIES_ON));
    return Flow::Continue;
}

std::optional<Result<void>> serve_resumed(const std::string& state_path) {
    auto text = sys::read_file(state_path);
    if (!text) return std::nullopt;
    auto header = read_state_header(*text);
    if (!header) return std::nullopt;
    (void)sys::remove_file(state_path);
    if (auto log = log_path()) (void)sys::redirect_stderr(*log);
    // A session of our own, as a server started from a client has.
    sys::start_session();

    auto conn = sys::connect_unix(header->handover_socket);
    if (!conn) return give_up(conn.error().message);
    auto state = read_state(*text);
    text->clear();
    if (!state) {
        (void)send_line(conn->get(), "refused " + state.error().message);
        return give_up(state.error().message);
    }
    (void)sys::set_recv_timeout(conn->get(), SWITCH_DEADLINE);
    auto fds = sys::receive_descriptors(conn->get(), state->descriptors);
    if (!fds) return give_up(fds.error().message);

    tune_server_process();
    auto made = EventChannel::create();
    if (!made) return give_up(made.error().message);
    auto events = std::move(*made);
    if (auto ticking = watch_tick(*events); !ticking) return give_up(ticking.error().message);
    if (auto stops = watch_stop_signals(*events); !stops) return give_up(stops.error().message);
    auto server = std::make_unique<Server>();
    server->core.events = events;
    server->core.connections = std::make_shared<ConnectionTable>();
    server->alerts.notifier = choose_notifier();
    if (auto path = socket_path()) server->core.socket_path = *path;
    // Until "go" what was restored is only borrowed: giving up lets go of it.
    const auto not_ours = [&](const std::string& why) {
        let_go(*server);
        return give_up(why);
    };
    auto lock = restore_state(*server, *state, *fds);
    if (!lock) {
        (void)send_line(conn->get(), "refused " + lock.error().message);
        return not_ours(lock.error().message);
    }
    server->core.lock = lock->get();
    if (auto sent = send_line(conn->get(), "taken"); !sent) return not_ours(sent.error().message);
    auto go = read_line(conn->get(), nullptr, Clock::now() + GO_LIMIT);
    if (!go || *go != "go") return not_ours("the old server did not let go");
    conn->reset();

    log_line("resume: took over " + std::to_string(server->local.windows.size()) + " windows");
    answer_through(events);
    const auto checks = start_update_checks(events);
    run_event_loop(*server, *events);
    events->close();
    auto stop_requester = std::move(server->core.stop_requester);
    server.reset();
    lock->reset();
    close_as_the_process_ends(std::move(stop_requester));
    return Result<void>{};
}

}  // namespace ruk
