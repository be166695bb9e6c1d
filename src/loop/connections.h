// Accepting connections on the loop's thread, the readers that turn what arrives on
// them into events on the loop's thread, and the tick.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "loop/events.h"
#include "util/fd.h"

namespace ruk {

// A connection must have sent its first whole frame this long after it was
// accepted, and one inside a frame must not fall silent for this long.
inline constexpr auto FRAME_DEADLINE = std::chrono::seconds(5);
// All connections together hold at most this much of frames that have not
// arrived whole (room for one largest frame and then some); the one that
// would pass it is closed.
inline constexpr size_t PARTIAL_FRAMES_CAP = size_t{80} << 20;

struct ConnectionState;

// The open connections, for the loop to close those that stall and, when
// descriptors run short, the oldest idle one. It is used on the loop's
// thread only.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;

    // `key` is the connection's source in the event channel; 0 until it
    // is watched (set_key).
    void add(ConnId conn, uint64_t key, const std::shared_ptr<ConnectionState>& state);
    void set_key(ConnId conn, uint64_t key);
    void remove(ConnId conn);
    size_t size() const;

    // Loop thread. Shuts down every connection past FRAME_DEADLINE; its
    // reader then ends it and logs why.
    void close_stalled(Clock::time_point now);
    // Loop thread. Closes the oldest connection that has not sent a whole
    // frame, else the oldest that sent a command 30 s ago or more. False
    // when there is none (attached clients and peers are never closed for room).
    bool close_oldest_idle(EventChannel& events);

    // What the connection has read of a frame not yet whole, as it came
    // (loop thread): a server taking over goes on from there.
    std::vector<uint8_t> unread(ConnId conn) const;

    // What unfinished frames hold, over all connections (loop thread).
    size_t partial_bytes() const { return m_partial_bytes; }
    // A connection's share changed from `before` to `after`; false when the
    // total would pass PARTIAL_FRAMES_CAP (the share is then not taken).
    bool reserve_partial(size_t before, size_t after);

private:
    std::vector<std::pair<uint64_t, std::shared_ptr<ConnectionState>>> snapshot() const;
    struct Entry {
        uint64_t key = 0;
        std::weak_ptr<ConnectionState> state;
    };
    mutable std::mutex m_mutex;
    std::map<ConnId, Entry> m_entries;  // under m_mutex
    size_t m_partial_bytes = 0;  // loop thread only
};

// Accepts connections on the loop's thread whenever the listener is ready,
// until it is shut down, numbering them from `first` and registering each
// with the event channel, whose loop reads it, and with `table` (if any). A
// connection from another user is closed at once: the socket is the door to
// every shell of this user. When the next descriptor is close to the limit,
// the oldest idle connection is closed first, so that a command still gets
// through. Being a source of the channel, the listener waits while the
// channel is held.
void watch_listener(Fd listener, EventChannel& events, std::shared_ptr<ConnectionTable> table, ConnId first = 1);

// A connection handed over from an older server (an attached client or a
// peer) as a source of the event channel, in `table` like one accepted here;
// `pid` is its peer's process and `unread` what the older server had read of
// a frame not yet whole, which this reader completes.
Result<void> watch_connection(EventChannel& events, const std::shared_ptr<ConnectionTable>& table, ConnId conn,
                              std::optional<pid_t> pid, Fd socket, std::span<const uint8_t> unread);

// A Tick every 500 ms, from a timer among the channel's sources.
Result<void> watch_tick(EventChannel& events);

// Writes a Reply straight to a command connection and closes it. A client
// that does not read never holds up the loop: what does not fit at once is
// written by the loop as the socket takes it, through the channel given to
// answer_through (without one, it is dropped).
void answer_and_close(Fd stream, bool ok, const std::string& text);
// The channel whose loop finishes answers; the loop's thread sets it once.
void answer_through(const EventSender& events);

}  // namespace ruk
