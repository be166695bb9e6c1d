// Everything that reaches the event loop. Events carry ids, never pointers:
// the window or connection they name may be gone by the time they are handled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "protocol/messages.h"
#include "protocol/outbound_queue.h"
#include "sys/process_handle.h"
#include "util/channel.h"
#include "util/fd.h"
#include "util/result.h"

namespace ruk {

namespace event {
// `stream` is the loop's own copy of the connection, for answering on it;
// `terminal` the client's terminal when it handed it over with the attach
// (its input, then its output), else empty.
struct Attach {
    ConnId conn;
    uint16_t rows, cols;
    Fd stream;
    std::vector<Fd> terminal{};
};
struct Input {
    ConnId conn;
    std::vector<uint8_t> bytes;
};
struct Resize {
    ConnId conn;
    uint16_t rows, cols;
};
struct Disconnected {
    ConnId conn;
};
// The terminal that the server reads for this client has ended (hung up).
struct TerminalClosed {
    ConnId conn;
};
// The client's terminal took what was held back for it: the picture may be
// drawn again.
struct Redraw {};
struct KillServer {
    Fd stream;
};
struct Command {
    ConnId conn;
    std::vector<std::string> args;
    Fd stream;
    std::optional<pid_t> client_pid;
};
struct WindowOutput {
    WindowId window;
    std::vector<uint8_t> bytes;
};
struct WindowExited {
    WindowId window;
};
struct Tick {};
struct PeerHello {
    ConnId conn;
    Fd stream;
    uint32_t version;
    protocol::peer_request::Hello hello{};
};
struct PeerRequestEvent {
    ConnId conn;
    protocol::PeerRequest request;
};
struct PeerInput {
    ConnId conn;
    WindowId window;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> id;  // keys with an id are typed once
};
struct RemoteMessage {
    uint64_t link;
    MachineId machine;
    protocol::ServerMessage message;
};
struct RemoteClosed {
    uint64_t link;
    MachineId machine;
};
struct Release {
    std::string version;
    uint64_t build = 0;
    std::string line;
};  // line: version, commit and build time
struct UpdateChecked {
    std::optional<Release> release;
    std::string error;
};
}  // namespace event

using ServerEvent = std::variant<event::Attach, event::Input, event::Resize, event::Disconnected, event::KillServer,
                                 event::Command, event::WindowOutput, event::WindowExited, event::Tick,
                                 event::PeerHello, event::PeerRequestEvent, event::PeerInput, event::RemoteMessage,
                                 event::RemoteClosed, event::UpdateChecked, event::TerminalClosed, event::Redraw>;

// What the loop waits on: events sent by the server's other threads, and the
// descriptors it reads itself while it waits (the windows' terminals, the
// connections). A key and its echo therefore reach the loop without a
// hand-over between threads, and a program that writes faster than the loop
// parses waits at its terminal instead of in a queue. Any thread may send or
// watch; one thread receives, and the readers run on it.
class EventChannel {
public:
    // Called on the receiving thread when the watched descriptor can be read:
    // appends the events that the read made, and returns false once the
    // source has ended, which forgets it.
    using Reader = std::function<bool(std::vector<ServerEvent>& out)>;

    // A channel whose epoll or eventfd could not be made reports it here;
    // the constructor alone leaves such a channel deaf.
    static Result<std::shared_ptr<EventChannel>> create();
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // False once the channel is closed; the event is dropped.
    bool send(ServerEvent event);
    // Blocks until an event arrives; nothing once closed and empty. Output
    // (a window's blocks and exit, a far machine's stream) comes after every
    // other event, and before each block of it the ready descriptors are
    // read again, except a source whose output still waits.
    std::optional<ServerEvent> recv();
    std::optional<ServerEvent> recv_until(std::chrono::steady_clock::time_point deadline);
    // What is already queued; before a block of output, the ready sources
    // that make no output (connections, timers) are read, so the output
    // taken stays what was read before.
    std::optional<ServerEvent> try_recv();
    void close();
    bool closed() const;

    // Reads `fd` with `reader` whenever it is readable, until the reader says
    // it has ended or it is forgotten. The reader owns the descriptor. The
    // key names the source for forget. When the descriptor cannot be
    // watched, the reader (and with it the descriptor) is dropped.
    Result<uint64_t> watch(int fd, Reader reader);
    // Calls `writer` on the receiving thread whenever `fd` can be written,
    // until it returns false (nothing waits any more), which forgets it.
    // The writer holds what it writes and the descriptor.
    Result<uint64_t> watch_writable(int fd, std::function<bool()> writer);
    // Stops reading for good and runs the writers until none is left or
    // `limit` has passed: what waits for a connection goes out before the
    // server ends. Receiving thread only.
    void finish_writes(std::chrono::milliseconds limit);
    // Stops reading and destroys the reader. Receiving thread only.
    void forget(uint64_t key);
    // Stops reading every source, keeping their readers and what they hold,
    // until release(); sources watched meanwhile wait too. The server holds
    // its sources while it hands them to another process. Receiving thread only.
    void hold();
    void release();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A window's terminal as a source: one read of at most `block` bytes is a
// WindowOutput, the end of output (a master reads EIO once the last program
// on the other side has closed it) is the window's exit.
EventChannel::Reader window_output_reader(WindowId window, Fd terminal, size_t block);

// A process as a source: once it has ended it is reaped on the loop's thread
// and `report`, if any, is the event that says so.
EventChannel::Reader process_exit_reader(sys::Process process, std::optional<ServerEvent> report);

// A timer as a source: `on_time` runs on the receiving thread `after` from
// now, then every `every` (zero: once), until it returns false or the key is
// forgotten. Expiries the loop was too busy to see count as one.
Result<uint64_t> watch_timer(EventChannel& events, std::chrono::nanoseconds after, std::chrono::nanoseconds every,
                             EventChannel::Reader on_time);

using EventSender = std::shared_ptr<EventChannel>;

// What a connection's queue asks for when bytes are left waiting: the
// channel calls its flush whenever the socket is writable.
protocol::OutboundQueue::Waiter writable_waiter(const EventSender& events);

}  // namespace ruk
