// What the server sends to an attached client or a peer goes through one of
// these: frames are written at once as far as the socket takes them without
// waiting, and the rest waits here until the loop sees the socket writable
// again, so the event loop never waits on a socket. More than 16 MiB waiting
// marks the connection dead; the loop then shuts its socket down after the
// batch. Used on the loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/fd.h"

namespace ruk::protocol {

inline constexpr uint64_t OUTBOUND_CAP = 16777216;  // 16 MiB

class OutboundQueue {
public:
    // Asked, once bytes are left waiting, to call `flush` whenever `fd` can
    // be written, until `flush` returns false (nothing waits any more, or the
    // connection is dead). False when it cannot: the connection is then dead.
    using Waiter = std::function<bool(int fd, std::function<bool()> flush)>;

    // Takes the write side of the connection (a socket, or a pipe for the ssh
    // link). Without a waiter, what did not fit waits for the next send.
    explicit OutboundQueue(Fd socket, Waiter waiter = {});
    // Never blocks: what is still waiting goes out as the socket takes it,
    // and the socket closes after it (at once when nothing waits).
    ~OutboundQueue();
    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    // Queues a whole encoded frame. False when the frame was discarded
    // (already dead, or this frame took it over the cap and killed it).
    bool send(std::vector<uint8_t> frame);
    bool dead() const;
    uint64_t waiting() const;
    // Writes what waits, waiting for the socket up to `deadline`; true once
    // nothing waits. For a server about to hand its connections over.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // The connection it writes to, for handing it to another process.
    int socket() const;
    // Called on the loop's thread when what was left waiting has all gone
    // out: whoever held back new bytes while it waited may send them now.
    void on_drained(std::function<void()> drained);
    // What waits and has not been written, as one run of bytes (the first
    // frame from where it stands); taken out when someone else writes it now.
    std::vector<uint8_t> unsent() const;
    std::vector<uint8_t> take_unsent();
    // Shuts the socket down in both directions, which ends the connection's
    // reader, and drops what waits.
    void shutdown();
    // Ends our side of the connection once what waits has gone: the other
    // side reads the end after the last frame. Nothing more is sent.
    void finish();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace ruk::protocol
