// The thread that accepts connections, the readers that turn what arrives on
// them into events on the loop's thread, and the tick thread.
#pragma once

#include <string>

#include "server/events.h"
#include "util/fd.h"

namespace ruk {

// Accepts connections on the loop's thread whenever the listener is ready,
// until it is shut down, numbering them from `first` and registering each
// with the event channel, whose loop reads it. A connection from another user
// is closed at once: the socket is the door to every shell of this user.
// Being a source of the channel, the listener waits while the channel is held.
void watch_listener(Fd listener, EventChannel& events, ConnId first = 1);

// A connection as a source of the event channel; `pid` is its peer's process.
EventChannel::Reader connection_reader(ConnId conn, std::optional<pid_t> pid, Fd socket);

// A Tick every 500 ms until the loop is gone.
void start_tick_thread(EventSender events);

// Writes a Reply straight to a command connection and closes it. A client
// that does not read never holds up the loop: what does not fit at once is
// finished by a short-lived thread.
void answer_and_close(Fd stream, bool ok, const std::string& text);

}  // namespace ruk
