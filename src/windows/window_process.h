// The process side of a local window: the pseudo terminal, read and written
// by the loop. The loop reads the output itself, through the event channel
// (one read of at most OUTPUT_BLOCK bytes per wait), so a program that writes
// faster than the server parses is slowed at its terminal, not buffered. The
// program's pidfd is watched the same way and reports the exit. Input goes
// straight in as far as the terminal takes it; the rest waits here and the
// loop writes it when the terminal has room: a program that stops reading
// stalls only its own input, never the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "loop/events.h"
#include "sys/sys.h"
#include "util/result.h"

namespace ruk {

inline constexpr size_t OUTPUT_BLOCK = 65536;
// Input waiting for a program that does not read is held up to this much;
// past it, a write is refused whole and the caller tells whoever typed it.
// Refused, not held back at the sender: the client's stream also carries the
// prefix key, detach and the keys for every other window, and they must not
// wait behind a paste that a stuck program may never take.
inline constexpr size_t INPUT_QUEUE_CAP = size_t{4} << 20;

// What a write does when the queue has no room for it.
enum class WhenFull {
    Refuse,  // nothing of it is queued; write says so
    Queue,  // queued all the same: bytes the caller already holds, or a
    // message delivery that must not be cut in two
};

class WindowProcess {
public:
    static Result<std::unique_ptr<WindowProcess>> start(WindowId id, const sys::PtyOptions& options,
                                                        EventSender events);
    // A terminal whose program another server started and handed over: the
    // program is not our child, so its exit is seen, not reaped.
    static Result<std::unique_ptr<WindowProcess>> adopt(WindowId id, Fd master, pid_t pid, EventSender events);
    // Never blocks: hangs the terminal up, which ends what runs in it, and
    // stops the loop reading and writing it. Destroyed on the receiving thread.
    ~WindowProcess();
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;
    // For a server that handed the terminal to another: closes our copies
    // of the master without hanging it up, and the loop stops reading and
    // writing it. The program runs on; what is queued for it is dropped.
    void release();

    pid_t pid() const { return m_pid; }
    int master() const { return m_master.get(); }

    // Written in order; `after` delays this write (and what follows it) by
    // that long. False when the queue had no room and the
    // bytes were dropped (only with WhenFull::Refuse).
    bool write(std::vector<uint8_t> bytes, std::chrono::milliseconds after = std::chrono::milliseconds(0),
               WhenFull when_full = WhenFull::Refuse);
    // Bytes queued for the program that it has not read yet.
    size_t queued_input() const;
    bool has_room(size_t bytes) const { return queued_input() + bytes <= INPUT_QUEUE_CAP; }

    // Input queued and not yet taken by the terminal.
    bool input_pending() const;
    // Writes what waits, waiting for the terminal (and for delayed writes)
    // up to `deadline`; true once nothing waits. For a server about to hand
    // its windows over.
    bool drain(std::chrono::steady_clock::time_point deadline);

    Result<void> resize(uint16_t rows, uint16_t cols);
    std::optional<pid_t> foreground_group() const;

private:
    struct Shared;
    WindowProcess() = default;
    enum class Origin { Started, Adopted };
    static Result<std::unique_ptr<WindowProcess>> serve(WindowId id, sys::Pty pty, EventSender events, Origin origin);
    Fd m_master;
    pid_t m_pid = 0;
    std::shared_ptr<Shared> m_shared;
    uint64_t m_output_key = 0;  // the terminal's source in the event channel
    EventSender m_events;
};

}  // namespace ruk
