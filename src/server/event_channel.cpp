/*
 * Keeps a queue of server events that any thread may send into, and an epoll set of descriptors
 * whose readers run on the receiving thread while it waits. The receiver only enters epoll_wait
 * when the queue is empty, and it marks itself as sleeping under the mutex, so a sender writes to
 * the eventfd only when a wake-up is needed. A reader that returns false is removed, and dropping
 * it closes the descriptor it owns. hold and release take every source out of epoll and put them
 * back while the channel keeps them, and create reports any set-up failure.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "server/events.h"

namespace ruk {

namespace {

// The epoll tag of the wake-up descriptor; a source's tag is its key.
constexpr uint64_t WAKE_TAG = 0;
// At most 16 ready descriptors are handled per wait; the others stay ready (no EPOLLET) and are
// reported by the next wait.
constexpr int READY_AT_ONCE = 16;

// Sources are held by shared_ptr so a reader running without the lock stays alive even if forget
// removes it meanwhile.
struct Source {
    int fd;
    EventChannel::Reader reader;
};

}  // namespace

struct EventChannel::State {
    mutable std::mutex mutex;
    std::deque<ServerEvent> items;  // under mutex
    bool closed = false;  // under mutex
    // Set before the lock is dropped for epoll_wait, so a send in the gap still knocks; the
    // eventfd count persists and the wait then returns at once.
    bool sleeping = false;  // under mutex: the receiver is, or is about to be, in epoll_wait
    std::unordered_map<uint64_t, std::shared_ptr<Source>> sources;  // under mutex
    uint64_t next_key = 1;  // under mutex
    // While held, watch records a source in the map but does not add it to epoll; release adds it
    // later under its own key.
    bool held = false;  // under mutex: no source is in epoll
    Fd epoll;
    Fd wake;  // eventfd: a sender's knock while the receiver sleeps
    std::optional<Error> broken;  // why the set-up failed; create() reports it

    std::optional<ServerEvent> take() {
        if (items.empty()) return std::nullopt;
        ServerEvent event = std::move(items.front());
        items.pop_front();
        return event;
    }

    // Adding 1 to the eventfd count makes it readable until wait reads it back, which resets the
    // count to 0.
    void knock() {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    // The entry is erased and deleted from epoll under the lock, but the last reference is dropped
    // unlocked because destroying a reader closes its descriptor. If a reader is still running
    // elsewhere, that happens when its copy goes.
    void remove(uint64_t key, std::unique_lock<std::mutex>& lock) {
        auto it = sources.find(key);
        if (it == sources.end()) return;
        auto source = std::move(it->second);
        sources.erase(it);
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
        // The reader (and the descriptor it owns) goes without the lock held.
        lock.unlock();
        source.reset();
        lock.lock();
    }

    // Waits up to `timeout_ms` (-1: for ever) for a sender or a source, and
    // runs the reader of every source that is readable. Called with the lock
    // held and the queue empty; returns with the lock held.
    void wait(std::unique_lock<std::mutex>& lock, int timeout_ms) {
        sleeping = true;
        lock.unlock();
        epoll_event ready[READY_AT_ONCE];
        // With n == -1 (for example on EINTR) the loop below does nothing, and recv simply waits
        // again.
        const int n = ::epoll_wait(epoll.get(), ready, READY_AT_ONCE, timeout_ms);
        lock.lock();
        sleeping = false;
        std::vector<ServerEvent> made;
        for (int i = 0; i < n; ++i) {
            const uint64_t key = ready[i].data.u64;
            if (key == WAKE_TAG) {
                uint64_t count;
                (void)!::read(wake.get(), &count, sizeof count);
                continue;
            }
            auto it = sources.find(key);
            if (it == sources.end()) continue;  // forgotten by an earlier reader in this round
            auto source = it->second;
            // The reader runs unlocked so it may itself call watch or forget; the listener's
            // reader watches each connection it accepts, which would deadlock otherwise.
            lock.unlock();
            const bool more = source->reader(made);
            source.reset();
            lock.lock();
            if (!more) remove(key, lock);
        }
        // Events that senders queued during the wait stay ahead of those the readers made.
        for (auto& event : made) items.push_back(std::move(event));
    }
};

// The first failing step is recorded in broken, and the remaining steps are skipped.
EventChannel::EventChannel() : m_state(std::make_unique<State>()) {
    auto broken = [&](std::string_view what) { m_state->broken = fail_errno(what).error(); };
    m_state->epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!m_state->epoll) {
        broken("event channel: epoll_create1");
        return;
    }
    m_state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_state->wake) {
        broken("event channel: eventfd");
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_TAG;
    if (::epoll_ctl(m_state->epoll.get(), EPOLL_CTL_ADD, m_state->wake.get(), &event) != 0)
        broken("event channel: cannot watch its wake-up descriptor");
}

Result<std::shared_ptr<EventChannel>> EventChannel::create() {
    auto channel = std::make_shared<EventChannel>();
    if (channel->m_state->broken) return std::unexpected(*channel->m_state->broken);
    return channel;
}

EventChannel::~EventChannel() = default;

// Once the channel is closed the event is dropped and false is returned; the eventfd is written
// only when the receiver sleeps, not once per event.
bool EventChannel::send(ServerEvent event) {
    bool knock = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return false;
        m_state->items.push_back(std::move(event));
        knock = m_state->sleeping;
    }
    if (knock) m_state->knock();
    return true;
}

std::optional<ServerEvent> EventChannel::recv() {
    std::unique_lock lock(m_state->mutex);
    while (m_state->items.empty() && !m_state->closed) m_state->wait(lock, -1);
    return m_state->take();
}

std::optional<ServerEvent> EventChannel::recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_state->mutex);
    while (m_state->items.empty() && !m_state->closed) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Past the deadline, one non-blocking poll still runs readable readers, then whatever is
        // queued (possibly nothing) is returned.
        if (left <= std::chrono::steady_clock::duration::zero()) {
            m_state->wait(lock, 0);
            break;
        }
        // Rounded up, so a wait never ends just short of the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // For example, 2.3 ms left waits 3 ms; the cap of 2^30 ms keeps the value within int.
        m_state->wait(lock, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    }
    return m_state->take();
}

std::optional<ServerEvent> EventChannel::try_recv() {
    std::lock_guard lock(m_state->mutex);
    return m_state->take();
}

// The knock wakes a receiver sleeping in epoll_wait, so it sees closed and returns.
void EventChannel::close() {
    bool knock = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        knock = m_state->sleeping;
    }
    if (knock) m_state->knock();
}

bool EventChannel::closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

// Keys start at 1, so none equals WAKE_TAG. On failure the reader is destroyed, which closes the
// descriptor.
Result<uint64_t> EventChannel::watch(int fd, Reader reader) {
    std::unique_lock lock(m_state->mutex);
    const uint64_t key = m_state->next_key++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    m_state->sources[key] = std::make_shared<Source>(Source{fd, std::move(reader)});
    if (!m_state->held && ::epoll_ctl(m_state->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        auto error = fail_errno("cannot watch descriptor " + std::to_string(fd));
        // The reader owns the descriptor: it goes (and closes it) without the lock.
        auto source = std::move(m_state->sources[key]);
        m_state->sources.erase(key);
        lock.unlock();
        return error;
    }
    return key;
}

void EventChannel::hold() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->held) return;
    m_state->held = true;
    for (const auto& [key, source] : m_state->sources)
        ::epoll_ctl(m_state->epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
}

void EventChannel::release() {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->held) return;
    m_state->held = false;
    for (const auto& [key, source] : m_state->sources) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        ::epoll_ctl(m_state->epoll.get(), EPOLL_CTL_ADD, source->fd, &event);
    }
}

// An unknown or already removed key is ignored.
void EventChannel::forget(uint64_t key) {
    std::unique_lock lock(m_state->mutex);
    m_state->remove(key, lock);
}

// Each read of up to `block` bytes becomes one WindowOutput; end of file or any error other than
// EAGAIN or EINTR gives WindowExited and removes the source.
EventChannel::Reader window_output_reader(WindowId window, Fd terminal, size_t block) {
    struct State {
        Fd terminal;
        std::vector<uint8_t> buffer;
    };
    auto state = std::make_shared<State>(State{std::move(terminal), std::vector<uint8_t>(block)});
    return [window, state](std::vector<ServerEvent>& out) {
        const ssize_t n = ::read(state->terminal.get(), state->buffer.data(), state->buffer.size());
        if (n > 0) {
            out.push_back(
                event::WindowOutput{window, std::vector<uint8_t>(state->buffer.begin(), state->buffer.begin() + n)});
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        out.push_back(event::WindowExited{window});
        return false;
    };
}

}  // namespace ruk
