// Serving this server's windows to other servers that view them: the
// welcome, the window list, the output of the window each peer views, and
// the requests a peer may make (view, new window, rename, move). A peer
// connection reaches us through `ruk bridge` on this machine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "loop/events.h"
#include "protocol/peer.h"
#include "remote/remote_state.h"
#include "util/fd.h"

namespace ruk {

struct Window;
struct PeerConnection;

// The description of a local window that peers receive.
protocol::WindowInfo window_info(Window& window);

// Sends the local window list to every peer whose copy is out of date.
void publish_windows(RemoteParts server);

// Queues a full picture of the window for the peer (nothing when it is gone).
void send_full_screen(RemoteParts server, PeerConnection& peer, WindowId id);

// Passes a window's raw output on to every peer that views it.
void forward_output_to_peers(RemoteParts server, WindowId id, std::span<const uint8_t> bytes);
// Tells every peer that reads bells and views another window that this
// one rang.
void tell_peers_of_bell(RemoteParts server, WindowId id);
// Every peer that views the window gets a full screen of it (after a resize).
void refresh_peers_viewing(RemoteParts server, WindowId id);
// True when some peer server is connected to this one.
bool has_peers(ConstRemoteParts server);

// The events of a peer connection.
void handle_peer_hello(RemoteParts server, event::PeerHello&& e);
void handle_peer_request(RemoteParts server, event::PeerRequestEvent&& e);
void handle_peer_input(RemoteParts server, event::PeerInput&& e);
// Forgets the connection if it was a peer; true when it was one.
bool peer_disconnected(RemoteParts server, ConnId conn);

// The serving side of the requests that change windows; answers go on the
// requesting peer's queue only.
void handle_new_window(RemoteParts server, PeerConnection& peer, const protocol::peer_request::NewWindow& request);
void handle_rename(RemoteParts server, PeerConnection& peer, const protocol::peer_request::Rename& request);
void handle_move_window(RemoteParts server, PeerConnection& peer, const protocol::peer_request::MoveWindow& request);

// Every tick: heartbeats to the peers that read them, and peers silent for
// too long let go; messages sent to peers' machines that waited too long fail.
void watch_peers(RemoteParts server);

// The peer that calls itself `host` and takes messages; none when no such
// peer is connected.
PeerConnection* peer_named(RemoteParts server, std::string_view host);

// Sends a message to the peer's machine; its answer goes to `requester`
// (taken from the caller), or to the status message when there is none.
void send_to_peer_machine(RemoteParts server, PeerConnection& peer, protocol::peer_event::Send message, Fd* requester);

// After each batch: peers whose queue died are shut down and forgotten.
void drop_dead_peers(RemoteParts server);
// The server stops: every peer is told why.
void detach_peers(RemoteParts server, std::string_view reason);

}  // namespace ruk
