// The thread that accepts connections, the readers that turn what arrives on
// them into events on the loop's thread, and the tick thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/events.h"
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
// descriptors run short, the oldest idle one. The accept thread adds; all
// else happens on the loop's thread.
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
    // Accept thread: how many connections were closed for room so far, and
    // a wait (at most `limit`) until that count passes `seen`.
    uint64_t closed_for_room() const;
    void wait_for_room(uint64_t seen, std::chrono::milliseconds limit) const;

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
    mutable std::condition_variable m_room;
    std::map<ConnId, Entry> m_entries;  // under m_mutex
    uint64_t m_closed_for_room = 0;     // under m_mutex
    size_t m_partial_bytes = 0;         // loop thread only
};

// Accepts connections until the listener is shut down, numbering them 1, 2,
// 3 ... and registering each with the event channel, whose loop reads it. A
// connection from another user is closed at once: the socket is the door to
// every shell of this user. When the next descriptor is close to the limit,
// the loop is asked (DescriptorsLow) to close the oldest idle connection, so
// that a command still gets through.
void start_accept_thread(Fd listener, EventSender events, std::shared_ptr<ConnectionTable> table);

// A Tick every 500 ms until the loop is gone.
void start_tick_thread(EventSender events);

// Writes a Reply straight to a command connection and closes it. A client
// that does not read never holds up the loop: what does not fit at once is
// finished by a short-lived thread.
void answer_and_close(Fd stream, bool ok, const std::string& text);

}  // namespace ruk
