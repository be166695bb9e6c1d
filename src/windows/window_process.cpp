#include "windows/window_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <span>
#include <thread>

#include "util/memory.h"

namespace ruk {

// The input that waits for the program, written by the loop as the terminal
// takes it. Touched on the loop's thread only.
struct WindowProcess::Shared {
    struct Write {
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point not_before;
        size_t written = 0;
    };
    Fd terminal;  // a copy of the master that only writes
    std::weak_ptr<EventChannel> events;
    std::deque<Write> writes;
    size_t queued_bytes = 0;  // of those, the bytes not written yet
    uint64_t writable_key = 0;  // the watch for room in the terminal
    uint64_t timer_key = 0;  // the wait for a delayed write

    void drop_all() {
        writes.clear();
        queued_bytes = 0;
    }

    // Writes what the terminal takes of what is due. True while something
    // due waits for room.
    bool flush() {
        while (!writes.empty()) {
            auto& write = writes.front();
            if (write.not_before > std::chrono::steady_clock::now()) return false;
            const ssize_t n = ::write(terminal.get(), write.bytes.data() + write.written,
                                      write.bytes.size() - write.written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) {
                // A program that has gone away cannot take input; drop it.
                drop_all();
                return false;
            }
            write.written += static_cast<size_t>(n);
            queued_bytes -= static_cast<size_t>(n);
            if (write.written == write.bytes.size()) {
                // A large paste is given back to the system once it is typed.
                const size_t size = write.bytes.size();
                writes.pop_front();
                if (size >= LARGE_FREE) note_large_free(size);
            }
        }
        return false;
    }

    // Writes what it can now and has the loop carry on: when the terminal
    // has room again, or when a delayed write is due.
    static void pump(const std::shared_ptr<Shared>& shared) {
        const bool waiting_for_room = shared->flush();
        auto events = shared->events.lock();
        if (!events) return;
        if (waiting_for_room && shared->writable_key == 0) {
            std::weak_ptr<Shared> weak = shared;
            auto watched = events->watch_writable(shared->terminal.get(), [weak] {
                auto owner = weak.lock();
                if (!owner) return false;
                if (owner->flush()) return true;
                owner->writable_key = 0;
                pump(owner);  // a delayed write may be next
                return false;
            });
            if (watched) shared->writable_key = *watched;
            else shared->drop_all();
            return;
        }
        if (waiting_for_room || shared->writes.empty() || shared->timer_key != 0) return;
        const auto delay = shared->writes.front().not_before - std::chrono::steady_clock::now();
        std::weak_ptr<Shared> weak = shared;
        auto timed = watch_timer(*events, delay, std::chrono::nanoseconds(0), [weak](std::vector<ServerEvent>&) {
            if (auto owner = weak.lock()) {
                owner->timer_key = 0;
                pump(owner);
            }
            return false;
        });
        if (timed) shared->timer_key = *timed;
        else shared->drop_all();
    }
};

Result<std::unique_ptr<WindowProcess>> WindowProcess::start(WindowId id, const sys::PtyOptions& options,
                                                            EventSender events) {
    return serve(id, RUK_TRY(sys::spawn_pty(options)), std::move(events), Origin::Started);
}

Result<std::unique_ptr<WindowProcess>> WindowProcess::adopt(WindowId id, Fd master, pid_t pid, EventSender events) {
    return serve(id, sys::Pty{std::move(master), pid}, std::move(events), Origin::Adopted);
}

Result<std::unique_ptr<WindowProcess>> WindowProcess::serve(WindowId id, sys::Pty pty, EventSender events,
                                                            Origin origin) {
    auto shared = std::make_shared<WindowProcess::Shared>();
    auto reader_fd = sys::duplicate(pty.master.get());
    auto writer_fd = sys::duplicate(pty.master.get());
    if (!reader_fd || !writer_fd) {
        const std::string why = (!reader_fd ? reader_fd.error() : writer_fd.error()).message;
        // A handed-over program still belongs to the server that offered it.
        if (origin == Origin::Started) sys::hang_up_pty(std::move(pty.master), pty.pid);
        return fail("failed to clone pty: " + why);
    }
    // Shared by every copy of the master: reads and writes never block; the
    // loop reads when its wait says there is output and writes when it says
    // there is room.
    // A blocking master would let one program that stops reading its input
    // freeze the loop, so a window that cannot have it is not made.
    const int flags = ::fcntl(pty.master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        auto error = fail_errno("cannot make the pty non-blocking");
        sys::hang_up_pty(std::move(pty.master), pty.pid);
        return error;
    }
    auto exit_watch = sys::Process::watch(pty.pid);
    // A handed-over program may have ended (and been reaped by its parent)
    // already: the window then exits at once, as its terminal says.
    const bool ended = !exit_watch && exit_watch.error().code == ESRCH;
    if (!exit_watch && !ended) {
        sys::hang_up_pty(std::move(pty.master), pty.pid);
        return std::unexpected(std::move(exit_watch.error()));
    }
    const int reader = reader_fd->get();
    auto output_key = events->watch(reader, window_output_reader(id, std::move(*reader_fd), OUTPUT_BLOCK));
    if (!output_key) {
        sys::hang_up_pty(std::move(pty.master), pty.pid);
        return std::unexpected(std::move(output_key.error()));
    }
    // The exit is reaped on the loop. This source outlives the window: a
    // closed window's program is reaped when the hang-up has ended it.
    if (ended) {
        events->send(event::WindowExited{id});
    } else {
        const int exit_fd = exit_watch->fd();
        auto exit_key = events->watch(exit_fd, process_exit_reader(std::move(*exit_watch), event::WindowExited{id}));
        if (!exit_key) {
            events->forget(*output_key);
            sys::hang_up_pty(std::move(pty.master), pty.pid);
            return std::unexpected(std::move(exit_key.error()));
        }
    }

    shared->terminal = std::move(*writer_fd);
    shared->events = events;

    std::unique_ptr<WindowProcess> process(new WindowProcess());
    process->m_master = std::move(pty.master);
    process->m_pid = pty.pid;
    process->m_shared = std::move(shared);
    process->m_output_key = *output_key;
    process->m_events = std::move(events);
    return process;
}

WindowProcess::~WindowProcess() {
    if (!m_shared) return;
    m_events->forget(m_output_key);
    // No copy of the master may outlive the window: the hang-up is its close.
    if (m_shared->writable_key) m_events->forget(m_shared->writable_key);
    if (m_shared->timer_key) m_events->forget(m_shared->timer_key);
    m_shared.reset();
    sys::hang_up_pty(std::move(m_master), m_pid);
}

void WindowProcess::release() {
    if (!m_shared) return;
    m_events->forget(m_output_key);
    if (m_shared->writable_key) m_events->forget(m_shared->writable_key);
    if (m_shared->timer_key) m_events->forget(m_shared->timer_key);
    m_shared.reset();
    // The other server holds the master too, so this close hangs nothing up.
    m_master.reset();
}

size_t WindowProcess::queued_input() const { return m_shared->queued_bytes; }

bool WindowProcess::write(std::vector<uint8_t> bytes, std::chrono::milliseconds after, WhenFull when_full) {
    // Whole or not at all: half a paste would leave the program in the
    // middle of it, waiting for an end that never comes.
    if (when_full == WhenFull::Refuse && !has_room(bytes.size())) return false;
    const auto not_before = std::chrono::steady_clock::now() + after;
    if (after.count() == 0 && m_shared->writes.empty()) {
        // Nothing ahead of it: what the terminal takes now goes at once, so a
        // key reaches the program in this very turn of the loop.
        const ssize_t n = ::write(m_master.get(), bytes.data(), bytes.size());
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        if (n > 0) bytes.erase(bytes.begin(), bytes.begin() + n);
        else if (errno != EAGAIN && errno != EINTR) return true;  // the program has gone
    }
    m_shared->queued_bytes += bytes.size();
    m_shared->writes.push_back(Shared::Write{std::move(bytes), not_before});
    if (m_shared->writes.size() == 1) Shared::pump(m_shared);
    return true;
}

bool WindowProcess::drain(std::chrono::steady_clock::time_point deadline) {
    while (!m_shared->writes.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (m_shared->flush()) {
            // No helper waits for room to write; only this hand-over does.
            pollfd p{m_shared->terminal.get(), POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) < 0 && errno != EINTR)
                return false;
            if (p.revents & (POLLERR | POLLNVAL)) return false;
        } else if (!m_shared->writes.empty()) {
            // A delayed write: wait until it is due.
            const auto due = m_shared->writes.front().not_before;
            std::this_thread::sleep_until(std::min(due, deadline));
        }
    }
    return true;
}

bool WindowProcess::input_pending() const { return !m_shared->writes.empty(); }

Result<void> WindowProcess::resize(uint16_t rows, uint16_t cols) { return sys::resize_pty(m_master.get(), rows, cols); }

std::optional<pid_t> WindowProcess::foreground_group() const { return sys::foreground_process_group(m_master.get()); }

}  // namespace ruk
