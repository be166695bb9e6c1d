// The server process from start to stop, and stopping it. One server runs
// per runtime directory: the lock on default.lock is taken before anything
// else touches the directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace ruk {

struct Server;
class EventChannel;

// `ruk __server [ARGS]`: returns when the server stops.
Result<void> serve(const std::vector<std::string>& args);

// What the server asks of the system before it starts its loop, whether it
// starts afresh or takes over from an older server.
void tune_server_process();

// SIGTERM and SIGINT stop the server through its loop, as kill-server does.
// Blocks them on the calling thread: called before any other thread starts.
Result<void> watch_stop_signals(EventChannel& events);

// Detaches the client and the peers with the reason, closes every window
// and link, removes the socket file. The loop ends after it.
void shutdown_server(Server& server, std::string_view reason);

// The last step of a server's life: the connection is left for the kernel to
// close as the process ends, which is what the one who asked waits for.
void close_as_the_process_ends(Fd conn);

}  // namespace ruk
