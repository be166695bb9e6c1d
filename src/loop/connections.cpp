#include "loop/connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "protocol/messages.h"
#include "sys/sys.h"
#include "util/log.h"
#include "util/memory.h"

namespace ruk {

namespace {

using namespace protocol;

constexpr size_t READ_BLOCK = 65536;
// An attaching client passes its terminal's input and output.
constexpr size_t PASSED_FDS = 2;
constexpr auto TICK = std::chrono::milliseconds(500);
constexpr auto ANSWERED_COMMAND_AGE = std::chrono::seconds(30);

// True once the other end has closed its side: for a peer, the viewing
// server gave up this link (its bridge is gone), so what it asked before that
// is stale.
bool hung_up(int socket) {
    pollfd p{.fd = socket, .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Turns one client message into its event; false ends the reader. `stale`
// says whether the sender has hung up already (asked at most once per read).
bool forward(ConnId conn, int socket, std::optional<pid_t> pid, ClientMessage&& message, std::vector<Fd> passed,
             std::vector<ServerEvent>& out, const std::function<bool()>& stale) {
    auto emit = [&](ServerEvent event) {
        out.push_back(std::move(event));
        return true;
    };
    auto copy = [&]() -> std::optional<Fd> {
        auto dup = sys::duplicate(socket);
        if (!dup) return std::nullopt;
        return std::move(*dup);
    };
    return std::visit(
        [&](auto&& m) -> bool {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, client::Attach>) {
                auto stream = copy();
                return stream && emit(event::Attach{conn, m.rows, m.cols, std::move(*stream), std::move(passed)});
            } else if constexpr (std::is_same_v<M, client::Input>) {
                return emit(event::Input{conn, std::move(m.bytes)});
            } else if constexpr (std::is_same_v<M, client::Resize>) {
                return emit(event::Resize{conn, m.rows, m.cols});
            } else if constexpr (std::is_same_v<M, client::KillServer>) {
                auto stream = copy();
                return stream && emit(event::KillServer{std::move(*stream)});
            } else if constexpr (std::is_same_v<M, client::Command>) {
                auto stream = copy();
                return stream && emit(event::Command{conn, std::move(m.args), std::move(*stream), pid});
            } else if constexpr (std::is_same_v<M, client::Peer>) {
                // A hello makes the connection a peer, which the loop answers
                // on a stream of its own.
                if (auto* hello = std::get_if<peer_request::Hello>(&m.request)) {
                    auto stream = copy();
                    return stream &&
                           emit(event::PeerHello{conn, std::move(*stream), hello->version, std::move(*hello)});
                }
                // A server that stopped (or a network that went silent) for
                // long enough is given up by the viewing side, which kills
                // its link and asks again later: what it asked over the dead
                // link must not be carried out when this server reads it late.
                if (stale()) return true;
                return emit(event::PeerRequestEvent{conn, std::move(m.request)});
            } else if constexpr (std::is_same_v<M, client::PeerInput>) {
                if (stale()) return true;
                return emit(event::PeerInput{conn, m.window, std::move(m.bytes), std::nullopt});
            } else {
                if (stale()) return true;
                return emit(event::PeerInput{conn, m.window, std::move(m.bytes), m.id});
            }
        },
        std::move(message));
}

}  // namespace

// One connection as the loop reads it. Everything here is touched on the
// loop's thread only.
struct ConnectionState {
    ConnId conn = 0;
    Fd socket;
    std::optional<pid_t> pid;
    FrameAssembler frames;
    size_t counted = 0;  // this connection's share of the table's partial bytes
    uint64_t frames_done = 0;
    ConnectionTable::Clock::time_point accepted_at;
    ConnectionTable::Clock::time_point last_byte_at;
    std::string closing;  // why the loop shut it down, for the log
    // Descriptors that came with the bytes of a frame not yet whole; the
    // frame they came with takes them (an Attach) or they are closed.
    std::vector<Fd> passed;
    std::weak_ptr<ConnectionTable> table;

    ~ConnectionState() {
        auto owner = table.lock();
        if (!owner) return;
        if (counted > 0) (void)owner->reserve_partial(counted, 0);
        if (counted >= LARGE_FREE) note_large_free(counted);
        owner->remove(conn);
    }

    // Nothing whole has come: nothing of it reached the loop.
    bool idle() const { return frames_done == 0; }
    // When it sent a command. A command is answered once, and its
    // connection then only waits for the client to hang up.
    std::optional<ConnectionTable::Clock::time_point> commanded_at;
};

namespace {

// Every connection reads into this one buffer: readers run one at a time on
// the loop's thread, and a connection that waits then holds no buffer at all.
std::span<uint8_t> read_buffer() {
    thread_local std::vector<uint8_t> buffer(READ_BLOCK);
    return buffer;
}

// A connection as a source of the event channel: what one read brings is cut
// into frames and turned into events on the loop's thread, so a key costs no
// hand-over between threads. Reads never block (the descriptor itself stays
// blocking: the loop's copies of it write through it). A frame's payload is
// held only as far as it has arrived.
EventChannel::Reader connection_reader(std::shared_ptr<ConnectionState> state) {
    return [state](std::vector<ServerEvent>& out) {
        const ConnId conn = state->conn;
        auto end = [&](const std::string& why) {
            // One the loop shut down was logged then.
            if (state->closing.empty() && !why.empty()) log_line("connection " + std::to_string(conn) + ": " + why);
            out.push_back(event::Disconnected{conn});
            return false;
        };
        const auto buffer = read_buffer();
        auto read = sys::receive_with_descriptors(state->socket.get(), buffer, state->passed, PASSED_FDS);
        if (!read && (read.error().code == EAGAIN || read.error().code == EWOULDBLOCK)) return true;
        if (!read) return end(read.error().message);
        // More than one attach's worth is nobody's terminal.
        if (state->passed.size() > PASSED_FDS) state->passed.clear();
        const size_t n = *read;
        if (n == 0) return end(state->frames.partial() ? "unexpected end of data" : "");
        state->last_byte_at = ConnectionTable::Clock::now();
        state->frames.push(buffer.first(n));
        auto table = state->table.lock();
        std::optional<bool> gone;
        const std::function<bool()> stale = [&] {
            if (!gone) gone = hung_up(state->socket.get());
            return *gone;
        };
        while (true) {
            auto frame = state->frames.next();
            const size_t held = state->frames.held();
            if (table && held != state->counted) {
                if (!table->reserve_partial(state->counted, held))
                    return end("unfinished frames of all connections would hold more than " +
                               std::to_string(PARTIAL_FRAMES_CAP >> 20) + " MiB; closed");
                state->counted = held;
            }
            if (!frame) return end(frame.error().message);
            if (!*frame) return true;
            ++state->frames_done;
            // Handled within this batch, then given back.
            if ((*frame)->payload.size() >= LARGE_FREE) note_large_free((*frame)->payload.size());
            auto message = decode_client_message(std::move(**frame));
            if (!message) return end(message.error().message);
            if (!state->commanded_at && std::holds_alternative<client::Command>(*message))
                state->commanded_at = state->last_byte_at;
            // Only a stream that cannot be duplicated fails here.
            if (!forward(conn, state->socket.get(), state->pid, std::move(*message), std::exchange(state->passed, {}),
                         out, stale))
                return end("");
        }
    };
}

// Descriptors from here on are kept for windows and answers: a connection
// accepted while they are all that is left costs the oldest idle one.
int crowded_from() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 30;
    const auto soft = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
    return soft - std::max(16, soft / 8);
}

// The number the next descriptor would get: every one below it is taken.
int lowest_free(int any_fd) {
    const int probe = ::fcntl(any_fd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return 1 << 30;  // none left at all
    ::close(probe);
    return probe;
}

constexpr int ACCEPTS_AT_ONCE = 16;

}  // namespace

Result<void> watch_connection(EventChannel& events, const std::shared_ptr<ConnectionTable>& table, ConnId conn,
                              std::optional<pid_t> pid, Fd socket, std::span<const uint8_t> unread) {
    auto state = std::make_shared<ConnectionState>();
    state->conn = conn;
    state->pid = pid;
    const int fd = socket.get();
    state->socket = std::move(socket);
    state->accepted_at = state->last_byte_at = ConnectionTable::Clock::now();
    state->frames_done = 1;  // an attached client or a peer: past its first frame
    state->frames.push(unread);
    if (table) {
        state->table = table;
        table->add(conn, 0, state);
    }
    const uint64_t key = RUK_TRY(events.watch(fd, connection_reader(std::move(state))));
    if (table) table->set_key(conn, key);
    return {};
}

std::vector<uint8_t> ConnectionTable::unread(ConnId conn) const {
    std::shared_ptr<ConnectionState> state;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_entries.find(conn); it != m_entries.end()) state = it->second.state.lock();
    }
    return state ? state->frames.unread() : std::vector<uint8_t>();
}

void ConnectionTable::add(ConnId conn, uint64_t key, const std::shared_ptr<ConnectionState>& state) {
    std::lock_guard lock(m_mutex);
    m_entries[conn] = Entry{key, state};
}

void ConnectionTable::remove(ConnId conn) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(conn);
}

size_t ConnectionTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

bool ConnectionTable::reserve_partial(size_t before, size_t after) {
    const size_t others = m_partial_bytes - std::min(before, m_partial_bytes);
    if (after > before && others + after > PARTIAL_FRAMES_CAP) return false;
    m_partial_bytes = others + after;
    return true;
}

std::vector<std::pair<uint64_t, std::shared_ptr<ConnectionState>>> ConnectionTable::snapshot() const {
    std::vector<std::pair<uint64_t, std::shared_ptr<ConnectionState>>> out;
    std::lock_guard lock(m_mutex);
    out.reserve(m_entries.size());
    for (const auto& [conn, entry] : m_entries)
        if (auto state = entry.state.lock(); state && entry.key != 0) out.emplace_back(entry.key, std::move(state));
    return out;
}

void ConnectionTable::set_key(ConnId conn, uint64_t key) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_entries.find(conn); it != m_entries.end()) it->second.key = key;
}

void ConnectionTable::close_stalled(Clock::time_point now) {
    // Taken out of the table first: a state may go (and leave the table)
    // while it is looked at.
    for (auto& [key, state] : snapshot()) {
        if (!state->closing.empty()) continue;
        const auto seconds = std::to_string(FRAME_DEADLINE.count());
        if (state->idle() && now - state->accepted_at >= FRAME_DEADLINE)
            state->closing = "no whole frame within " + seconds + " s of connecting; closed";
        else if (state->frames.partial() && now - state->last_byte_at >= FRAME_DEADLINE)
            state->closing = "stopped inside a frame for " + seconds + " s; closed";
        else continue;
        // Logged before the other end can see it; its reader then sees the
        // end and reports the disconnection.
        log_line("connection " + std::to_string(state->conn) + ": " + state->closing);
        sys::shutdown_both(state->socket.get());
    }
}

bool ConnectionTable::close_oldest_idle(EventChannel& events) {
    uint64_t key = 0;
    ConnId oldest = 0;
    {
        // Those that never said anything go first, then those whose command
        // is long answered; attached clients and peers stay. (An agent start
        // may take a while to answer: its connection is not idle yet.)
        const auto long_ago = Clock::now() - ANSWERED_COMMAND_AGE;
        std::optional<std::pair<int, Clock::time_point>> best;
        for (auto& [k, state] : snapshot()) {
            const bool answered = state->commanded_at && *state->commanded_at < long_ago;
            if (!state->idle() && !answered) continue;
            const std::pair<int, Clock::time_point> rank{state->idle() ? 0 : 1, state->accepted_at};
            if (!best || rank < *best) {
                best = rank;
                oldest = state->conn;
                key = k;
            }
        }
        if (!best) return false;
    }
    log_line("connection " + std::to_string(oldest) +
             ": descriptors are running short; closed the oldest idle connection");
    // Nothing of it reached the loop: dropping its reader closes it for good.
    events.forget(key);
    return true;
}

void watch_listener(Fd listener, EventChannel& events, std::shared_ptr<ConnectionTable> table, ConnId first) {
    // Accepting must never wait: the loop only tries when epoll says so.
    if (const int flags = ::fcntl(listener.get(), F_GETFL);
        flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        log_line(std::string("cannot make the listener non-blocking: ") + std::strerror(errno));
    struct State {
        Fd listener;
        ConnId next;
        std::shared_ptr<ConnectionTable> table;
    };
    auto state = std::make_shared<State>(State{std::move(listener), first, std::move(table)});
    const int fd = state->listener.get();
    // The channel owns this reader, so it outlives it: a plain pointer.
    EventChannel* channel = &events;
    (void)events.watch(fd, [state, channel](std::vector<ServerEvent>&) {
        const uid_t me = ::geteuid();
        for (int i = 0; i < ACCEPTS_AT_ONCE; ++i) {
            auto conn = sys::accept_unix(state->listener.get());
            if (!conn) {
                const int code = conn.error().code;
                if (code == EAGAIN || code == EWOULDBLOCK) return true;
                if (code == EINTR || code == ECONNABORTED) continue;
                if (code == EMFILE || code == ENFILE) {
                    // Out of descriptors: make room if an idle connection
                    // can go, else let some close.
                    if (state->table && state->table->close_oldest_idle(*channel)) continue;
                    sys::sleep_ms(10);
                    return true;
                }
                return false;  // the listener was shut down
            }
            const auto cred = sys::peer_cred(conn->get());
            if (!cred || cred->uid != me) {
                log_line("refused a connection from uid " + (cred ? std::to_string(cred->uid) : std::string("?")));
                continue;  // closed as it goes out of scope
            }
            // The limit is read each time: it may be changed while we run.
            // While every descriptor below the mark is taken, the oldest idle
            // connection goes before this one is taken on, so the descriptors
            // kept for windows and answers stay free.
            auto& table = state->table;
            if (table && lowest_free(state->listener.get()) >= crowded_from()) (void)table->close_oldest_idle(*channel);
            auto connection = std::make_shared<ConnectionState>();
            connection->conn = state->next++;
            connection->pid = cred->pid > 0 ? std::optional<pid_t>(cred->pid) : std::nullopt;
            connection->accepted_at = connection->last_byte_at = ConnectionTable::Clock::now();
            const int conn_fd = conn->get();
            connection->socket = std::move(*conn);
            // In the table before it is watched: its reader may run at once.
            if (table) {
                connection->table = table;
                table->add(connection->conn, 0, connection);
            }
            auto watched = channel->watch(conn_fd, connection_reader(connection));
            if (!watched) {
                log_line("connection " + std::to_string(connection->conn) + ": " + watched.error().message);
                continue;
            }
            if (table) table->set_key(connection->conn, *watched);
        }
        return true;
    });
}

Result<void> watch_tick(EventChannel& events) {
    RUK_TRY(watch_timer(events, TICK, TICK, [](std::vector<ServerEvent>& out) {
        out.push_back(event::Tick{});
        return true;
    }));
    return {};
}

namespace {

std::weak_ptr<EventChannel>& answers_channel() {
    static std::weak_ptr<EventChannel> channel;
    return channel;
}

}  // namespace

void answer_through(const EventSender& events) { answers_channel() = events; }

void answer_and_close(Fd stream, bool ok, const std::string& text) {
    std::vector<uint8_t> payload;
    payload.reserve(text.size() + 1);
    payload.push_back(ok ? 1 : 0);
    payload.insert(payload.end(), text.begin(), text.end());
    protocol::OutboundQueue::Waiter waiter;
    if (auto events = answers_channel().lock()) waiter = writable_waiter(events);
    // The connection's source in the event channel still holds the socket;
    // ending our side of it, once the answer is out, tells the client that
    // nothing more comes. A client that never reads is given up when it
    // goes, or with the server.
    OutboundQueue queue(std::move(stream), std::move(waiter));
    queue.send(encode_frame(static_cast<uint8_t>(ServerTag::Reply), payload));
    queue.finish();
}

}  // namespace ruk
