// What the loop does with each event. Each handler says whether the loop goes on.
#pragma once

#include "loop/event_loop.h"
#include "loop/events.h"

namespace ruk {

struct FrontendState;
struct Server;

Flow on_event(Server& server, event::Attach&& e);
Flow on_event(Server& server, event::Input&& e);
Flow on_event(Server& server, event::Resize&& e);
Flow on_event(Server& server, event::Disconnected&& e);
Flow on_event(Server& server, event::KillServer&& e);
Flow on_event(Server& server, event::Command&& e);
Flow on_event(Server& server, event::WindowOutput&& e);
Flow on_event(Server& server, event::WindowExited&& e);
Flow on_event(Server& server, event::Tick&& e);
Flow on_event(Server& server, event::PeerHello&& e);
Flow on_event(Server& server, event::PeerRequestEvent&& e);
Flow on_event(Server& server, event::PeerInput&& e);
Flow on_event(Server& server, event::RemoteMessage&& e);
Flow on_event(Server& server, event::RemoteClosed&& e);
Flow on_event(Server& server, event::UpdateChecked&& e);
Flow on_event(Server& server, event::TerminalClosed&& e);
Flow on_event(Server& server, event::Redraw&& e);

// Runs the server until a handler says stop or the channel closes.
void run_event_loop(Server& server, EventChannel& events);

Flow handle_event(Server& server, ServerEvent&& event);

// The steps after each batch: dead connections, remote views, the client's frame.
void after_batch(Server& server);

// Whether the loop draws as soon as nothing waits rather than once a frame:
// while the user interacts, unless a window has flooded for a while.
bool draws_at_once(const FrontendState& frontend, std::chrono::steady_clock::time_point now);

// Stores the client's terminal size (clamped) and sizes the viewed window's pane to it.
void apply_client_size(Server& server, uint16_t rows, uint16_t cols);

// True when nothing is left to show: no local window, no peer, no machine with windows.
bool nothing_left(const Server& server);

}  // namespace ruk
