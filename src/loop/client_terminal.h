// The attached client's terminal when the client handed it over: the loop
// reads the keys from it and writes the frames to it itself, so a key and
// its echo cross no process but the server. The client keeps raw mode, size
// changes and the restoration; the server only reads and writes.
//
// Both descriptors are the server's own opening of the terminal, non-blocking
// (see sys::reopen_terminal): nothing here changes how the user's shell finds
// the terminal afterwards. A terminal that does not take a frame at once
// keeps the rest of that frame and nothing more; the frontend draws no new
// frame until it has gone, then draws the difference to what the terminal
// has actually been sent (drop and redraw, never a growing queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "loop/events.h"
#include "protocol/outbound_queue.h"
#include "util/fd.h"
#include "util/result.h"

namespace ruk {

// Sends a Redraw whenever bytes that had to wait in `queue` have all gone out:
// a client that fell behind gets the frame it missed at once, not at the next
// event.
void redraw_when_drained(protocol::OutboundQueue& queue, const EventSender& events);

class ClientTerminal {
public:
    // Reads `input` as the keys of connection `conn` (Input events; its end
    // is a TerminalClosed) and writes to `output`, starting with `unwritten`
    // (what a server before this one had not written yet). A Redraw event
    // follows whenever bytes that had to wait have all gone out.
    static Result<std::unique_ptr<ClientTerminal>> take(const EventSender& events, ConnId conn, Fd input, Fd output,
                                                        std::span<const uint8_t> unwritten = {});
    // Stops reading at once (the shell's keys are not ours any more) and drops
    // what was not written.
    ~ClientTerminal();
    ClientTerminal(const ClientTerminal&) = delete;
    ClientTerminal& operator=(const ClientTerminal&) = delete;

    // False once the terminal cannot be written (it is gone).
    bool send(std::span<const uint8_t> bytes);
    // Bytes of the current frame the terminal has not taken yet.
    uint64_t waiting() const { return m_output->waiting(); }
    bool dead() const { return m_output->dead(); }
    // Writes what waits, waiting for the terminal up to `deadline`.
    bool drain(std::chrono::steady_clock::time_point deadline) { return m_output->drain(deadline); }
    // What has not been written; taken out when the client writes it instead.
    std::vector<uint8_t> unsent() const { return m_output->unsent(); }
    std::vector<uint8_t> take_unsent() { return m_output->take_unsent(); }
    // For handing the terminal to another server.
    int input() const { return m_input; }
    int output() const { return m_output->socket(); }

private:
    ClientTerminal() = default;
    std::weak_ptr<EventChannel> m_events;
    uint64_t m_reader = 0;  // the input's source in the channel, which owns it
    int m_input = -1;
    std::unique_ptr<protocol::OutboundQueue> m_output;
};

}  // namespace ruk
