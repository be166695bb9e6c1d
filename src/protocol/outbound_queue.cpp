// The writer side of one connection. The queue and, while bytes wait, the
// loop's watch of its socket share one record (the frames, the counters and
// the socket); whichever lets go last closes the socket. Dropping a queue
// never waits for a client that has stopped reading: what waits goes out as
// the socket takes it, or with the socket when it is shut down or the other
// end goes away.
#include "protocol/outbound_queue.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <span>

namespace ruk::protocol {

struct OutboundQueue::Shared {
    explicit Shared(Fd fd, Waiter w) : socket(std::move(fd)), waiter(std::move(w)) {}
    Fd socket;
    Waiter waiter;
    std::deque<std::vector<uint8_t>> frames;
    size_t sent = 0;  // of the first frame
    uint64_t waiting = 0;
    bool dead = false;
    bool watched = false;  // the waiter calls flush when the socket is writable
    bool finishing = false;  // our side ends once nothing waits
    std::function<void()> drained;

    // What the descriptor is, learnt at the first write: every frame to the
    // attached terminal would otherwise pay a failed send first.
    enum class Kind : uint8_t { Unknown, Socket, Pipe, Terminal };
    Kind kind = Kind::Unknown;

    // One write that never blocks: a socket is asked not to wait; the ssh
    // link's pipe and the attached terminal are non-blocking themselves.
    ssize_t write_some(std::span<const uint8_t> bytes) {
        if (kind == Kind::Unknown) {
            struct stat st {};
            kind = ::fstat(socket.get(), &st) != 0 || S_ISSOCK(st.st_mode) ? Kind::Socket
                   : S_ISCHR(st.st_mode)                                   ? Kind::Terminal
                                                                           : Kind::Pipe;
        }
        while (true) {
            ssize_t n = -1;
            switch (kind) {
                case Kind::Unknown:
                case Kind::Socket:
                    n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n < 0 && errno == ENOTSOCK) n = write_pipe(bytes);
                    break;
                case Kind::Pipe: n = write_pipe(bytes); break;
                // A terminal raises no SIGPIPE: a hung-up one fails with EIO.
                case Kind::Terminal: n = ::write(socket.get(), bytes.data(), bytes.size()); break;
            }
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // A pipe whose reader has gone raises SIGPIPE, which has no MSG_NOSIGNAL:
    // it is held back on this thread for the write and taken back if it
    // came, so the write only fails with EPIPE whatever the process does
    // with the signal.
    ssize_t write_pipe(std::span<const uint8_t> bytes) {
        sigset_t pipe_signal, old;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
        const ssize_t n = ::write(socket.get(), bytes.data(), bytes.size());
        const int saved = errno;
        if (n < 0 && saved == EPIPE) {
            const timespec none{0, 0};
            (void)::sigtimedwait(&pipe_signal, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
        return n;
    }

    void drop_all() {
        frames.clear();
        sent = 0;
        waiting = 0;
    }

    // Once dead, nothing new goes out; a frame already under way is
    // finished, so the other side never reads half a frame before the end.
    void die() {
        dead = true;
        if (sent == 0) {
            drop_all();
            return;
        }
        frames.resize(1);
        waiting = frames.front().size() - sent;
    }

    // Writes what fits. False once nothing more can go: all written, or dead.
    bool flush() {
        while (!frames.empty()) {
            if (dead && sent == 0) {
                drop_all();
                break;
            }
            auto& front = frames.front();
            const ssize_t n = write_some(std::span(front).subspan(sent));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) {
                dead = true;
                drop_all();
                break;
            }
            sent += static_cast<size_t>(n);
            waiting -= static_cast<uint64_t>(n);
            if (sent == front.size()) {
                frames.pop_front();
                sent = 0;
            }
        }
        if (finishing) ::shutdown(socket.get(), SHUT_WR);
        return false;
    }
};

namespace {

// Keeps flushing when the loop says the socket takes more.
void watch(const std::shared_ptr<OutboundQueue::Shared>& shared) {
    if (shared->watched || !shared->waiter) return;
    shared->watched = true;
    const bool watched = shared->waiter(shared->socket.get(), [shared] {
        const bool more = shared->flush();
        if (!more) {
            shared->watched = false;
            if (!shared->dead && shared->drained) shared->drained();
        }
        return more;
    });
    if (!watched) {
        shared->watched = false;
        shared->dead = true;
        shared->drop_all();
    }
}

}  // namespace

OutboundQueue::OutboundQueue(Fd socket, Waiter waiter)
    : m_shared(std::make_shared<Shared>(std::move(socket), std::move(waiter))) {}

// The watch, if any, keeps the record (and the socket) until what waits has gone.
OutboundQueue::~OutboundQueue() = default;

bool OutboundQueue::send(std::vector<uint8_t> frame) {
    Shared& s = *m_shared;
    if (s.dead || s.finishing) return false;
    const uint64_t length = frame.size();
    if (s.waiting + length > OUTBOUND_CAP) {
        s.die();
        return false;
    }
    s.waiting += length;
    s.frames.push_back(std::move(frame));
    // Nothing queued ahead: this frame goes straight out as far as the
    // socket takes it, which is most of the time between a key and its echo.
    // Without a waiter, every send writes what it can of all that waits.
    if ((s.frames.size() == 1 || !s.waiter) && !s.flush()) return !s.dead;
    if (s.dead) return false;
    watch(m_shared);
    return !s.dead;
}

bool OutboundQueue::dead() const { return m_shared->dead; }

uint64_t OutboundQueue::waiting() const { return m_shared->waiting; }

bool OutboundQueue::drain(std::chrono::steady_clock::time_point deadline) {
    Shared& s = *m_shared;
    while (s.flush()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // No helper waits for room to write; only this hand-over does.
        pollfd entry{s.socket.get(), POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) < 0 && errno != EINTR)
            return false;
    }
    return s.frames.empty();
}

int OutboundQueue::socket() const { return m_shared->socket.get(); }

void OutboundQueue::on_drained(std::function<void()> drained) { m_shared->drained = std::move(drained); }

std::vector<uint8_t> OutboundQueue::unsent() const {
    const Shared& s = *m_shared;
    std::vector<uint8_t> out;
    out.reserve(s.waiting);
    for (size_t i = 0; i < s.frames.size(); ++i)
        out.insert(out.end(), s.frames[i].begin() + static_cast<std::ptrdiff_t>(i == 0 ? s.sent : 0),
                   s.frames[i].end());
    return out;
}

std::vector<uint8_t> OutboundQueue::take_unsent() {
    auto out = unsent();
    m_shared->drop_all();
    return out;
}

void OutboundQueue::finish() {
    Shared& s = *m_shared;
    s.finishing = true;
    if (s.frames.empty() || !s.watched) {
        // Nothing waits, or nothing will write it: end now.
        s.dead = true;
        s.drop_all();
        ::shutdown(s.socket.get(), SHUT_WR);
    }
}

void OutboundQueue::shutdown() {
    ::shutdown(m_shared->socket.get(), SHUT_RDWR);
    m_shared->dead = true;
    m_shared->drop_all();
}

}  // namespace ruk::protocol
