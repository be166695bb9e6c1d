#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "loop/events.h"
#include "loop/turn_log.h"
#include "util/log.h"

namespace ruk {

namespace {

// The epoll tag of the wake-up descriptor; a source's tag is its key.
constexpr uint64_t WAKE_TAG = 0;
constexpr int READY_AT_ONCE = 16;

struct Source {
    int fd;
    EventChannel::Reader reader;
    uint32_t interest = EPOLLIN;  // EPOLLOUT: a writer
    bool output = false;  // it has made output events: a window's terminal, a far machine's stream
};

// Output of the windows, here or on another machine, and what must stay in
// order behind it: the window's exit, the rest of the far machine's stream
// and the link's end. Everything else (keys, commands, the tick, peers'
// requests) goes ahead of it.
bool is_output(const ServerEvent& event) {
    return std::holds_alternative<event::WindowOutput>(event) || std::holds_alternative<event::WindowExited>(event) ||
           std::holds_alternative<event::RemoteMessage>(event) || std::holds_alternative<event::RemoteClosed>(event);
}

// Which sources a look at the descriptors reads.
enum class Reading {
    All,  // every ready source, except one whose output still waits
    Prompt,  // only those that have made no output: the batch's output stays what was read before
};

}  // namespace

// Two lanes: output waits behind everything else, so that a key or a
// command is never queued behind a backlog of a flooding window's blocks.
// Between two blocks of output the loop looks at its descriptors again; a
// source whose output still waits is not read meanwhile, so each flooding
// source holds at most one read's worth in the queue and waits at its
// descriptor for the rest.
struct EventChannel::State {
    mutable std::mutex mutex;
    std::deque<ServerEvent> items;  // under mutex: everything but output
    std::deque<std::pair<uint64_t, ServerEvent>> output;  // under mutex: with the key of the source that read it
    std::unordered_map<uint64_t, size_t> queued;  // under mutex: per source, its events in `output`
    bool closed = false;  // under mutex
    bool sleeping = false;  // under mutex: the receiver is, or is about to be, in epoll_wait
    std::unordered_map<uint64_t, std::shared_ptr<Source>> sources;  // under mutex
    uint64_t next_key = 1;  // under mutex
    bool held = false;  // under mutex: no source is in epoll
    Fd epoll;
    Fd wake;  // eventfd: a sender's knock while the receiver sleeps
    std::optional<Error> broken;  // why the set-up failed; create() reports it
    size_t writers = 0;  // under mutex: sources waiting to write

    Result<uint64_t> add(int fd, EventChannel::Reader reader, uint32_t interest) {
        std::unique_lock lock(mutex);
        const uint64_t key = next_key++;
        epoll_event event{};
        event.events = interest;
        event.data.u64 = key;
        sources[key] = std::make_shared<Source>(Source{fd, std::move(reader), interest});
        if (!held && ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            auto error = fail_errno("cannot watch descriptor " + std::to_string(fd));
            // The reader owns the descriptor: it goes (and closes it) without the lock.
            auto source = std::move(sources[key]);
            sources.erase(key);
            lock.unlock();
            return error;
        }
        if (interest & EPOLLOUT) ++writers;
        return key;
    }

    bool empty() const { return items.empty() && output.empty(); }

    std::optional<ServerEvent> take() {
        if (!items.empty()) {
            ServerEvent event = std::move(items.front());
            items.pop_front();
            return event;
        }
        if (output.empty()) return std::nullopt;
        auto [key, event] = std::move(output.front());
        output.pop_front();
        if (auto it = queued.find(key); it != queued.end() && --it->second == 0) queued.erase(it);
        return std::move(event);
    }

    void queue(uint64_t key, ServerEvent&& event) {
        if (!is_output(event)) {
            items.push_back(std::move(event));
            return;
        }
        if (key != WAKE_TAG) ++queued[key];
        output.emplace_back(key, std::move(event));
    }

    // Before output is handled: what became ready since the last look, as
    // long as nothing else waits.
    void look(std::unique_lock<std::mutex>& lock, Reading reading) {
        if (items.empty() && !output.empty()) wait(lock, 0, reading);
    }

    void knock() {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    void remove(uint64_t key, std::unique_lock<std::mutex>& lock) {
        auto it = sources.find(key);
        if (it == sources.end()) return;
        auto source = std::move(it->second);
        sources.erase(it);
        if (source->interest & EPOLLOUT) --writers;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
        // The reader (and the descriptor it owns) goes without the lock held.
        lock.unlock();
        source.reset();
        lock.lock();
    }

    // Waits up to `timeout_ms` (-1: for ever) for a sender or a source, and
    // runs the reader of every source that is readable and that `reading`
    // takes. Called with the lock held; returns with the lock held.
    void wait(std::unique_lock<std::mutex>& lock, int timeout_ms, Reading reading = Reading::All) {
        sleeping = true;
        lock.unlock();
        turns::waiting();
        epoll_event ready[READY_AT_ONCE];
        const int n = ::epoll_wait(epoll.get(), ready, READY_AT_ONCE, timeout_ms);
        turns::woke();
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
            // Still ready next time: the wait is level-triggered.
            if (source->output && (reading == Reading::Prompt || queued.contains(key))) continue;
            lock.unlock();
            bool more;
            {
                const turns::Step step("read");
                more = source->reader(made);
            }
            lock.lock();
            for (auto& event : made) {
                if (is_output(event)) source->output = true;
                queue(key, std::move(event));
            }
            made.clear();
            source.reset();
            if (!more) remove(key, lock);
        }
    }
};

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

bool EventChannel::send(ServerEvent event) {
    bool knock = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return false;
        m_state->queue(WAKE_TAG, std::move(event));
        knock = m_state->sleeping;
    }
    if (knock) m_state->knock();
    return true;
}

std::optional<ServerEvent> EventChannel::recv() {
    std::unique_lock lock(m_state->mutex);
    m_state->look(lock, Reading::All);
    while (m_state->empty() && !m_state->closed) m_state->wait(lock, -1);
    return m_state->take();
}

std::optional<ServerEvent> EventChannel::recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_state->mutex);
    m_state->look(lock, Reading::All);
    while (m_state->empty() && !m_state->closed) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            m_state->wait(lock, 0);
            break;
        }
        // Rounded up, so a wait never ends just short of the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        m_state->wait(lock, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    }
    return m_state->take();
}

std::optional<ServerEvent> EventChannel::try_recv() {
    std::unique_lock lock(m_state->mutex);
    m_state->look(lock, Reading::Prompt);
    return m_state->take();
}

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

Result<uint64_t> EventChannel::watch(int fd, Reader reader) { return m_state->add(fd, std::move(reader), EPOLLIN); }

Result<uint64_t> EventChannel::watch_writable(int fd, std::function<bool()> writer) {
    return m_state->add(
        fd, [writer = std::move(writer)](std::vector<ServerEvent>&) { return writer(); }, EPOLLOUT);
}

void EventChannel::finish_writes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_state->mutex);
    if (m_state->held) return;
    // Nothing is read any more: the readers leave the wait to the writers.
    for (const auto& [key, source] : m_state->sources)
        if (!(source->interest & EPOLLOUT)) ::epoll_ctl(m_state->epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
    m_state->held = true;
    while (m_state->writers > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        m_state->wait(lock, static_cast<int>(left.count()));
    }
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
        event.events = source->interest;
        event.data.u64 = key;
        ::epoll_ctl(m_state->epoll.get(), EPOLL_CTL_ADD, source->fd, &event);
    }
}

void EventChannel::forget(uint64_t key) {
    std::unique_lock lock(m_state->mutex);
    m_state->remove(key, lock);
}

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

EventChannel::Reader process_exit_reader(sys::Process process, std::optional<ServerEvent> report) {
    struct State {
        sys::Process process;
        std::optional<ServerEvent> report;
    };
    auto state = std::make_shared<State>(State{std::move(process), std::move(report)});
    return [state](std::vector<ServerEvent>& out) {
        if (!state->process.reap()) return true;
        if (state->report) out.push_back(std::move(*state->report));
        return false;
    };
}

protocol::OutboundQueue::Waiter writable_waiter(const EventSender& events) {
    // The queue's watch lives in the channel: a weak hold, or neither would go.
    std::weak_ptr<EventChannel> weak = events;
    return [weak](int fd, std::function<bool()> flush) {
        auto channel = weak.lock();
        if (!channel) return false;
        auto watched = channel->watch_writable(fd, std::move(flush));
        if (!watched)
            log_line("cannot wait to write to descriptor " + std::to_string(fd) + ": " + watched.error().message);
        return watched.has_value();
    };
}

Result<uint64_t> watch_timer(EventChannel& events, std::chrono::nanoseconds after, std::chrono::nanoseconds every,
                             EventChannel::Reader on_time) {
    // A timer descriptor among the loop's sources: no thread sleeps for it.
    Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer) return fail_errno("timerfd_create");
    auto spec = [](std::chrono::nanoseconds span) {
        const auto ns = std::max<int64_t>(span.count(), 0);
        return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    };
    // A zero first expiry would disarm it: the earliest is a nanosecond on.
    const itimerspec when{.it_interval = spec(every), .it_value = spec(std::max(after, std::chrono::nanoseconds(1)))};
    if (::timerfd_settime(timer.get(), 0, &when, nullptr) != 0) return fail_errno("timerfd_settime");
    const int fd = timer.get();
    auto owner = std::make_shared<Fd>(std::move(timer));
    return events.watch(fd, [owner, on_time = std::move(on_time)](std::vector<ServerEvent>& out) {
        // Expiries missed while the loop was busy count as one.
        uint64_t expired = 0;
        if (::read(owner->get(), &expired, sizeof expired) != sizeof expired || expired == 0) return true;
        return on_time(out);
    });
}

}  // namespace ruk
