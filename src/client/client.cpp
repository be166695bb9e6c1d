// The attach client's three threads. The main thread reads the connection and
// writes the terminal; the input thread reads the terminal and sends `Input`;
// the signal thread turns window-size changes into `Resize`. The two senders
// share one duplicate of the connection behind a mutex, so their frames never
// interleave, and the main thread never writes to the connection after
// `Attach`.
//
// The terminal goes to the server with the `Attach` (its descriptors ride on
// the frame) unless RUK_RELAY=1: a server that takes it answers
// `TerminalTaken` and from then on reads the keys and draws itself, which
// spares every key and frame two hand-overs between processes. The client
// then starts no input thread and writes only what the server sends it at
// the end. Nobody reads the terminal until the server's first answer says who
// does; an older server drops the descriptors unseen and its first frame
// starts the relay.
//
// The sending threads are owned by the main thread and joined when the
// attachment ends: each waits in poll on what it reads and on a wake-up
// descriptor, which the main thread knocks on once it has taken the terminal
// back. It shuts the connection down first, so a sender stuck in a write to
// a server that does not read fails instead of holding up the join.
//
// Size changes come from SIGWINCH rather than a poll, through a self-pipe:
// the handler only writes the signal number, everything else happens on the
// signal thread. SIGTERM takes the same path so that `kill` leaves a usable
// terminal behind instead of one stuck in raw mode on the alternate screen.
#include "client/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "client/connect.h"
#include "protocol/messages.h"
#include "sys/wake.h"

namespace ruk {

namespace {

constexpr size_t INPUT_CHUNK = 4096;
constexpr sys::TermSize FALLBACK_SIZE{24, 80};
constexpr uint16_t SIZE_LIMIT = 32768;

// Write end of the signal pipe, for the handler. Set once, never closed.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_signal(int signo) {
    const int saved = errno;
    const int fd = g_signal_pipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<char>(signo);
        // A full pipe already holds a wake-up; losing this byte loses nothing.
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

constexpr auto LET_GO_DEADLINE = std::chrono::seconds(1);

struct Link {
    std::mutex write_mutex;
    Fd writer;  // a duplicate of the connection, for the two senders
    std::atomic<int> terminated{0};  // the signal that asked the client to end, 0 if none
    std::atomic<bool> server_draws{false};  // the server took the terminal
    std::atomic<bool> terminal_closed{false};  // the terminal hung up under the relay
};

// RUK_RELAY=1 keeps the terminal in the client, as for a server that cannot take it.
bool relay_wanted() {
    const auto value = sys::env("RUK_RELAY");
    return value && *value == "1";
}

Result<void> send(Link& link, const protocol::ClientMessage& message) {
    std::lock_guard lock(link.write_mutex);
    return protocol::write_client_message(link.writer.get(), message);
}

struct SignalPipe {
    Fd read, write;
};

Result<SignalPipe> signal_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("cannot create a pipe");
    SignalPipe pipe{Fd(fds[0]), Fd(fds[1])};
    // The handler must never block; the reading side may.
    if (::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK) != 0) return fail_errno("cannot set up the signal pipe");
    return pipe;
}

void install_handlers(Fd pipe_write) {
    g_signal_pipe.store(pipe_write.release());
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Waits until `fd` can be read; false once the wake-up has come instead.
bool wait_readable(int fd, const sys::Wake& stop) {
    const int fds[] = {fd, stop.fd()};
    while (true) {
        const auto ready = sys::wait_readable(fds, std::chrono::milliseconds(-1));
        if (!ready || (!ready->empty() && (*ready)[1])) return false;
        if (!ready->empty() && (*ready)[0]) return true;
    }
}

void forward_input(Link& link, const sys::Wake& stop) {
    uint8_t buffer[INPUT_CHUNK];
    while (wait_readable(STDIN_FILENO, stop)) {
        auto n = sys::read_some(STDIN_FILENO, buffer);
        if (!n && n.error().code == EAGAIN) continue;
        if (!n || *n == 0) {
            // A terminal in raw mode reads end of file or EIO only once it has
            // hung up (its emulator is gone). A client that outlived that, as
            // one under nohup does, must not stay attached to nothing until
            // the next frame fails: the server would keep drawing for nobody.
            link.terminal_closed.store(true);
            sys::shutdown_both(link.writer.get());
            return;
        }
        if (!send(link, protocol::client::Input{protocol::Bytes(buffer, buffer + *n)})) return;
    }
}

void watch_signals(Link& link, const Fd& wake, SizeWatch sizes, const sys::Wake& stop) {
    bool sending = true;
    uint8_t signals[64];
    while (true) {
        // Checked once before the first wait as well: the size may have
        // changed between the reading sent in `Attach` and the handler.
        if (sending) {
            if (auto size = sizes.observe(sys::terminal_size(STDOUT_FILENO)))
                sending = static_cast<bool>(send(link, protocol::client::Resize{size->rows, size->cols}));
        }
        if (!wait_readable(wake.get(), stop)) return;
        auto n = sys::read_some(wake.get(), signals);
        if (!n || *n == 0) return;
        for (size_t i = 0; i < *n; ++i) {
            if (signals[i] != SIGTERM) continue;
            link.terminated.store(SIGTERM);
            // A server that draws on the terminal lets go of it when it sees
            // our end, and closes the connection after that: the main thread
            // restores the terminal only then, so no frame lands after it.
            if (link.server_draws.load()) {
                ::shutdown(link.writer.get(), SHUT_WR);
                const int stopping[] = {stop.fd()};
                if (auto woken = sys::wait_readable(stopping, LET_GO_DEADLINE); woken && !woken->empty() && (*woken)[0])
                    return;
            }
            // Ends the main thread's read of the connection; it restores the terminal.
            sys::shutdown_both(link.writer.get());
            return;
        }
    }
}

using Message = Result<std::optional<protocol::ServerMessage>>;

// Writes what the server sends for the terminal until the attachment ends,
// starting with `first`; returns why it ended.
std::string relay_output(protocol::FrameReader& reader, Message first) {
    for (auto message = std::move(first);; message = protocol::read_server_message(reader)) {
        if (!message || !*message) return "lost server";
        if (const auto* output = std::get_if<protocol::server::Output>(&**message)) {
            if (!sys::write_all(STDOUT_FILENO, output->bytes)) return "terminal closed";
        } else if (const auto* detach = std::get_if<protocol::server::Detach>(&**message)) {
            return detach->reason;
        }
    }
}

bool is_taken(const Message& message) {
    return message && *message && std::holds_alternative<protocol::server::TerminalTaken>(**message);
}

void give_back(sys::RawMode& raw) {
    (void)sys::write_all(STDOUT_FILENO, RESTORE_SEQUENCE);
    raw.restore();
}

}  // namespace

sys::TermSize reported_size(std::optional<sys::TermSize> read) {
    if (!read || read->rows >= SIZE_LIMIT || read->cols >= SIZE_LIMIT) return FALLBACK_SIZE;
    return *read;
}

std::optional<sys::TermSize> SizeWatch::observe(std::optional<sys::TermSize> now) {
    const bool same = now.has_value() == m_last.has_value() &&
                      (!now || (now->rows == m_last->rows && now->cols == m_last->cols));
    if (same) return std::nullopt;
    m_last = now;
    return reported_size(now);
}

Result<void> attach() {
    if (auto nested = sys::env("RUK"); nested && !nested->empty())
        return fail("already inside ruk (unset $RUK to force)");
    if (!sys::is_terminal(STDIN_FILENO)) return fail("stdin is not a terminal");
    // Checked before the server is reached: a client that cannot draw must
    // not start a server and a shell for nobody.
    if (!sys::is_terminal(STDOUT_FILENO)) return fail("not a console");

    Fd conn = RUK_TRY(connect_or_start());
    const auto size = sys::terminal_size(STDOUT_FILENO);
    const auto first = reported_size(size);
    const protocol::client::Attach attach_message{first.rows, first.cols};
    const bool hand_over = !relay_wanted();
    if (!hand_over) RUK_TRY(protocol::write_client_message(conn.get(), attach_message));
    auto pipe = RUK_TRY(signal_pipe());
    Link link;
    link.writer = RUK_TRY(sys::duplicate(conn.get()));
    auto stop = RUK_TRY(sys::Wake::create());
    // Before the terminal is taken over: a SIGTERM from then on waits in the
    // pipe for the signal thread, which gives the terminal back.
    install_handlers(std::move(pipe.write));

    auto raw = RUK_TRY(sys::RawMode::enter(STDIN_FILENO));
    (void)sys::write_all(STDOUT_FILENO, ENTER_SEQUENCE);
    // A server that takes the terminal may draw at once: it is set up first.
    if (hand_over) {
        const int terminal[] = {STDIN_FILENO, STDOUT_FILENO};
        if (auto sent = sys::send_with_descriptors(conn.get(), protocol::encode_client_message(attach_message),
                                                   terminal);
            !sent) {
            give_back(raw);
            return sent;
        }
    }
    std::string reason;
    {
        protocol::FrameReader reader(conn.get());
        std::optional<std::jthread> input;
        std::jthread signals([&, sizes = SizeWatch(size)] { watch_signals(link, pipe.read, sizes, stop); });
        // The first answer says who reads the terminal; what is typed before
        // it waits in the terminal for whoever that is.
        Message message = protocol::read_server_message(reader);
        if (hand_over && is_taken(message)) {
            link.server_draws.store(true);
            message = protocol::read_server_message(reader);
        } else {
            input.emplace([&] { forward_input(link, stop); });
        }
        reason = relay_output(reader, std::move(message));
        if (link.terminal_closed.load()) reason = "terminal closed";
        give_back(raw);
        sys::shutdown_both(conn.get());
        stop.knock();
    }
    if (const int signo = link.terminated.load()) {
        // End the way an unhandled SIGTERM would, now that the terminal is usable.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        return fail("terminated by signal " + std::to_string(signo));
    }
    (void)sys::write_all(STDOUT_FILENO, "[" + reason + "]\n");
    return {};
}

}  // namespace ruk
