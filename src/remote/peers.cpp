// The serving side of the peer protocol. Everything runs on the event loop
// and leaves through each peer's own queue, so a slow peer only ever costs
// memory up to its queue's cap, never time.
//
// The window list is encoded once per publication and compared as text with
// what each peer last got: a quiet server sends nothing on its ticks. A
// window takes the size of whoever viewed or typed into it last, here or on
// another machine; every peer that views it then gets a full picture again.
#include "remote/peers.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "loop/connections.h"
#include "loop/loop_core.h"
#include "loop/status.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/peer_json.h"
#include "sys/sys.h"
#include "texts.h"
#include "util/memory.h"
#include "util/overload.h"
#include "util/sanitize.h"
#include "windows/local_windows.h"
#include "windows/message_queue.h"
#include "windows/registry.h"
#include "windows/window.h"
#include "windows/windows_state.h"

namespace ruk {

namespace {

using namespace protocol;

std::string_view kind_word(Runtime runtime) { return runtime == Runtime::Other ? "other" : runtime_name(runtime); }

std::string_view state_word(AgentState state) {
    switch (state) {
        case AgentState::Working: return "working";
        case AgentState::NeedsInput: return "needs_input";
        case AgentState::Idle: break;
    }
    return "idle";
}

PeerConnection* find_peer(RemoteParts server, ConnId conn) {
    for (auto& peer : server.remote.peers)
        if (peer.conn == conn) return &peer;
    return nullptr;
}

void answer(PeerConnection& peer, const PeerEvent& event) {
    peer.queue->send(encode_server_message(server::Peer{event}));
}

bool peer_has(const PeerConnection& peer, std::string_view feature) {
    return std::find(peer.features.begin(), peer.features.end(), feature) != peer.features.end();
}

// How many answers are remembered per viewing server: far more than can be
// waiting at once.
constexpr size_t ANSWERS_KEPT = 256;

// The answer of a request with an id that this viewing server asked before.
const PeerEvent* answered_before(RemoteParts server, const PeerConnection& peer, std::optional<uint64_t> id) {
    if (!id || peer.instance.empty()) return nullptr;
    auto it = server.remote.answered.find(peer.instance);
    if (it == server.remote.answered.end()) return nullptr;
    for (const auto& [request, event] : it->second)
        if (request == *id) return &event;
    return nullptr;
}

// Answers a request and remembers the answer under its id.
void answer_once(RemoteParts server, PeerConnection& peer, std::optional<uint64_t> id, PeerEvent event) {
    if (id && !peer.instance.empty()) {
        auto& kept = server.remote.answered[peer.instance];
        kept.emplace_back(*id, event);
        if (kept.size() > ANSWERS_KEPT) kept.pop_front();
    }
    answer(peer, event);
}

// A request with an id that was carried out already gets its answer again.
bool repeat_answer(RemoteParts server, PeerConnection& peer, std::optional<uint64_t> id) {
    const PeerEvent* before = answered_before(server, peer, id);
    if (!before) return false;
    answer(peer, *before);
    return true;
}

// A message from another machine's agent (or user) for one of ours; the
// reply address names that machine as it calls itself.
void message_request(RemoteParts server, PeerConnection& peer, const peer_request::Send& request) {
    if (repeat_answer(server, peer, request.request)) return;
    std::optional<std::string> sender;
    if (request.sender)
        sender = sanitize_text(*request.sender) + "@" + (peer.host.empty() ? "?" : sanitize_text(peer.host));
    const auto target = find_local_window(server.local, request.target);
    Result<std::string> reply = fail("no agent named '" + sanitize_text(request.target) + "' on " +
                                     server.core.host_name + " (see: ruk agents)");
    if (target) reply = queue_message(server.core, server.local, *target, request.text, sender);
    if (reply)
        answer_once(server, peer, request.request, peer_event::Done{.request = request.request, .message = *reply});
    else
        answer_once(server, peer, request.request,
                    peer_event::Error{.message = reply.error().message, .request = request.request});
}

// The peer's machine answered a message this server sent there.
void answer_request(RemoteParts server, PeerConnection& peer, const peer_request::Answer& answer) {
    auto& pending = server.remote.pending_peer_requests;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingPeerRequest& r) { return r.peer == peer.conn && r.id == answer.request; });
    if (it == pending.end()) return;
    Fd requester = std::move(it->requester);
    pending.erase(it);
    const std::string text = sanitize_text(answer.message);
    if (requester) answer_and_close(std::move(requester), answer.ok, text);
    else if (!text.empty()) set_status_message(server.core, text);
}

// Keys with an id: those at or below the last id typed for this viewing
// server were typed already, sent again over a new link, or cancelled, and
// are not typed; every other id is confirmed once handled, whether the window
// took the keys or refused them (then with an error), so the viewing side
// knows which keys can no longer arrive late.
bool type_once(RemoteParts server, PeerConnection& peer, uint64_t id) {
    if (peer.instance.empty()) return true;
    uint64_t& typed = server.remote.keys_typed[peer.instance];
    const bool fresh = id > typed;
    if (fresh) typed = id;
    answer(peer, peer_event::Typed{.through = typed});
    return fresh;
}

// Cancelled keys and requests; both answer what was done.
void cancel_keys(RemoteParts server, PeerConnection& peer, const peer_request::CancelKeys& request) {
    if (peer.instance.empty()) return answer(peer, peer_event::Typed{.through = 0});
    uint64_t& typed = server.remote.keys_typed[peer.instance];
    answer(peer, peer_event::Typed{.through = typed});
    typed = std::max(typed, request.through);
}

void cancel_request(RemoteParts server, PeerConnection& peer, const peer_request::Cancel& request) {
    if (repeat_answer(server, peer, request.request)) return;
    // Remembered like an answer, so the request itself, should it still
    // arrive over a link that was slow to die, is answered and not done.
    answer_once(server, peer, request.request, peer_event::Error{.message = "cancelled", .request = request.request});
}

peer_event::Welcome welcome_of(ConstRemoteParts server) {
    return {.version = PROTOCOL_VERSION,
            .instance = server.core.instance,
            .features = {std::string(FEATURE_NEW_AGENT), std::string(FEATURE_MOVE_WINDOW),
                         std::string(FEATURE_HEARTBEAT), std::string(FEATURE_REQUEST_IDS), std::string(FEATURE_SEND),
                         std::string(FEATURE_INPUT_IDS), std::string(FEATURE_CANCEL)},
            .build = BUILD_NUMBER,
            .release = std::string(RELEASE)};
}

// A pane size as a screen can take it; a size the screen would clamp would
// otherwise never match and resize the window on every key.
std::pair<uint16_t, uint16_t> usable_size(uint16_t rows, uint16_t cols) {
    const ScreenSize size = clamp_remote_size(rows, cols);
    return {size.rows, size.cols};
}

bool differs(const Window& window, uint16_t rows, uint16_t cols) {
    return window.screen.rows() != rows || window.screen.cols() != cols;
}

void view_request(RemoteParts server, PeerConnection& peer, const peer_request::View& request) {
    std::tie(peer.rows, peer.cols) = usable_size(request.rows, request.cols);
    Window* window = request.window ? find_window(server.local, *request.window) : nullptr;
    if (!window) {
        peer.viewed.reset();
        return;
    }
    peer.viewed = window->id;
    if (differs(*window, peer.rows, peer.cols))
        resize_window(server.local, *window, peer.rows, peer.cols);  // every viewer, this one too, is redrawn
    else send_full_screen(server, peer, window->id);
}

}  // namespace

WindowInfo window_info(Window& window) {
    WindowInfo info{.id = window.id,
                    .index = window.number,
                    .name = window.name,
                    .process = process_display_name(window),
                    .agent = std::nullopt};
    if (window.agent) {
        info.agent = AgentInfo{.kind = std::string(kind_word(window.agent->runtime)),
                               .state = std::string(state_word(window.agent->state)),
                               .location = window.agent->location,
                               .queued = window.queue.size(),
                               .overdue = overdue_messages(window) > 0};
    }
    return info;
}

void publish_windows(RemoteParts server) {
    if (server.remote.peers.empty()) return;
    peer_event::Windows list;
    list.windows.reserve(server.local.windows.size());
    for (const auto& window : server.local.windows) list.windows.push_back(window_info(*window));
    // A project root straight from the file system may not be valid text.
    // Its broken bytes are replaced: refusing it would hold back the whole
    // list, every window's changes, for as long as that agent runs there.
    auto text = encode_peer_event(list, InvalidText::Replace);
    if (!text) return;
    std::optional<Bytes> frame;
    for (auto& peer : server.remote.peers) {
        if (peer.last_windows == *text) continue;
        if (!frame)
            frame = encode_frame(static_cast<uint8_t>(ServerTag::Peer),
                                 std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
        peer.queue->send(*frame);
        peer.last_windows = *text;
    }
}

void send_full_screen(RemoteParts server, PeerConnection& peer, WindowId id) {
    const Window* window = find_window(server.local, id);
    if (!window) return;
    const std::string picture = window->screen.peer_redraw();
    const server::Size size{static_cast<uint16_t>(window->screen.rows()), static_cast<uint16_t>(window->screen.cols())};
    peer.queue->send(encode_server_message(server::PeerOutput{id, size, Bytes(picture.begin(), picture.end())}));
}

void forward_output_to_peers(RemoteParts server, WindowId id, std::span<const uint8_t> bytes) {
    std::optional<Bytes> frame;
    for (auto& peer : server.remote.peers) {
        if (peer.viewed != id) continue;
        if (!frame)
            frame = encode_server_message(server::PeerOutput{id, std::nullopt, Bytes(bytes.begin(), bytes.end())});
        peer.queue->send(*frame);
    }
}

void tell_peers_of_bell(RemoteParts server, WindowId id) {
    for (auto& peer : server.remote.peers)
        if (peer.viewed != id && peer_has(peer, FEATURE_BELL)) answer(peer, peer_event::Bell{id});
}

void refresh_peers_viewing(RemoteParts server, WindowId id) {
    for (auto& peer : server.remote.peers)
        if (peer.viewed == id) send_full_screen(server, peer, id);
}

bool has_peers(ConstRemoteParts server) { return !server.remote.peers.empty(); }

void handle_peer_hello(RemoteParts server, event::PeerHello&& e) {
    const Bytes welcome = encode_server_message(server::Peer{welcome_of(server)});
    if (e.version != PROTOCOL_VERSION) {
        // It is told our version so that it can say what to install, and is
        // then let go. A fresh connection takes a frame this small at once,
        // so one send that never waits is enough: a peer that does not read
        // must not hold up the loop.
        (void)::send(e.stream.get(), welcome.data(), welcome.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        sys::shutdown_both(e.stream.get());
        return;
    }
    PeerConnection* peer = find_peer(server, e.conn);
    if (peer) {
        peer->queue->send(welcome);
        peer->last_windows.reset();
    } else {
        PeerConnection fresh;
        fresh.conn = e.conn;
        fresh.queue = std::make_unique<OutboundQueue>(std::move(e.stream), writable_waiter(server.core.events));
        fresh.queue->send(welcome);
        server.remote.peers.push_back(std::move(fresh));
        peer = &server.remote.peers.back();
    }
    peer->instance = e.hello.instance;
    peer->host = sanitize_text(e.hello.host);
    peer->features = e.hello.features;
    peer->last_heard = peer->last_heartbeat = server.core.tick;
    publish_windows(server);
}

void handle_peer_request(RemoteParts server, event::PeerRequestEvent&& e) {
    // Connections that never said hello are not peers: their requests change nothing.
    PeerConnection* peer = find_peer(server, e.conn);
    if (!peer) return;
    peer->last_heard = server.core.tick;
    std::visit(Overload{
                   [](const peer_request::Hello&) {},
                   [&](const peer_request::View& r) { view_request(server, *peer, r); },
                   [&](const peer_request::NewWindow& r) { handle_new_window(server, *peer, r); },
                   [&](const peer_request::Rename& r) { handle_rename(server, *peer, r); },
                   [&](const peer_request::MoveWindow& r) { handle_move_window(server, *peer, r); },
                   [](const peer_request::Heartbeat&) {},
                   [&](const peer_request::Send& r) { message_request(server, *peer, r); },
                   [&](const peer_request::Answer& r) { answer_request(server, *peer, r); },
                   [&](const peer_request::Cancel& r) { cancel_request(server, *peer, r); },
                   [&](const peer_request::CancelKeys& r) { cancel_keys(server, *peer, r); },
               },
               e.request);
}

void handle_peer_input(RemoteParts server, event::PeerInput&& e) {
    PeerConnection* peer = find_peer(server, e.conn);
    if (!peer) return;
    peer->last_heard = server.core.tick;
    Window* window = find_window(server.local, e.window);
    // The id is spent even when its window has gone: the keys went with it.
    if (e.id && !type_once(server, *peer, *e.id)) return;
    if (!window) return;
    if (peer->viewed == e.window && differs(*window, peer->rows, peer->cols))
        resize_window(server.local, *window, peer->rows, peer->cols);
    window->last_input_at = std::chrono::steady_clock::now();
    if (!window->process || e.bytes.empty()) return;
    const size_t size = e.bytes.size();
    if (window->process->write(std::move(e.bytes))) {
        window->refused_input = 0;
        return;
    }
    window->refused_input += size;
    // Told once a tick, however many pieces of a paste are turned away.
    if (window->refused_reported_tick == server.core.tick) return;
    window->refused_reported_tick = server.core.tick;
    answer(*peer, peer_event::Error{.message = input_refused_text(*window), .request = std::nullopt});
}

// Messages waiting on a peer that is gone fail with the reason.
void fail_peer_requests(RemoteParts server, ConnId conn, const std::string& reason) {
    std::vector<PendingPeerRequest> kept;
    for (auto& request : server.remote.pending_peer_requests) {
        if (request.peer != conn) {
            kept.push_back(std::move(request));
            continue;
        }
        if (request.requester) answer_and_close(std::move(request.requester), false, reason);
        else set_status_message(server.core, reason);
    }
    server.remote.pending_peer_requests = std::move(kept);
}

bool peer_disconnected(RemoteParts server, ConnId conn) {
    fail_peer_requests(server, conn, "the other machine went away before it answered");
    return std::erase_if(server.remote.peers, [&](const PeerConnection& p) { return p.conn == conn; }) > 0;
}

void watch_peers(RemoteParts server) {
    for (auto& peer : server.remote.peers) {
        if (!peer_has(peer, FEATURE_HEARTBEAT)) continue;
        if (server.core.tick - peer.last_heard >= SILENCE_TICKS) {
            // Its link is dead whatever ssh says; the viewing side gives it
            // up too and comes back over a new one.
            peer.queue->shutdown();
            continue;
        }
        if (server.core.tick - peer.last_heartbeat >= HEARTBEAT_TICKS) {
            peer.last_heartbeat = server.core.tick;
            answer(peer, peer_event::Heartbeat{});
        }
    }
    std::vector<PendingPeerRequest> kept;
    for (auto& request : server.remote.pending_peer_requests) {
        if (request.deadline > server.core.tick) {
            kept.push_back(std::move(request));
            continue;
        }
        const std::string text = "no answer from the other machine; is it busy?";
        if (request.requester) answer_and_close(std::move(request.requester), false, text);
        else set_status_message(server.core, text);
    }
    server.remote.pending_peer_requests = std::move(kept);
}

PeerConnection* peer_named(RemoteParts server, std::string_view host) {
    for (auto& peer : server.remote.peers)
        if (!peer.host.empty() && peer.host == host && peer_has(peer, FEATURE_SEND)) return &peer;
    return nullptr;
}

void send_to_peer_machine(RemoteParts server, PeerConnection& peer, peer_event::Send message, Fd* requester) {
    message.request = server.remote.next_request_id++;
    server.remote.pending_peer_requests.push_back(
        PendingPeerRequest{.id = message.request,
                           .peer = peer.conn,
                           .deadline = server.core.tick + SILENCE_TICKS,
                           .requester = requester ? std::move(*requester) : Fd()});
    answer(peer, message);
}

void handle_new_window(RemoteParts server, PeerConnection& peer, const peer_request::NewWindow& request) {
    std::tie(peer.rows, peer.cols) = usable_size(request.rows, request.cols);
    if (repeat_answer(server, peer, request.request)) return;
    const uint16_t rows = peer.rows, cols = peer.cols;
    // The window list reaches the peer through the publication that comes
    // with the new window; the answer only names it.
    if (!request.agent) {
        std::optional<WindowId> near;
        if (request.near && find_window(server.local, *request.near)) near = request.near;
        if (auto id = new_shell_window(server.core, server.local, rows, cols, near))
            answer_once(server, peer, request.request,
                        peer_event::Created{.window = *id, .request = request.request, .name = std::nullopt});
        else
            answer_once(server, peer, request.request,
                        peer_event::Error{.message = "could not start a shell", .request = request.request});
        return;
    }
    auto started = start_local_agent(server.core, server.local, *request.agent, rows, cols);
    if (started)
        answer_once(server, peer, request.request,
                    peer_event::Created{.window = started->id, .request = request.request, .name = started->name});
    else
        answer_once(server, peer, request.request,
                    peer_event::Error{.message = started.error().message, .request = request.request});
}

namespace {

// A rename or a move: without an id only a failure is answered (an older
// viewing server knows no other answer); with one, success says "done".
void answer_change(RemoteParts server, PeerConnection& peer, std::optional<uint64_t> id, const Result<void>& done) {
    if (!done) answer_once(server, peer, id, peer_event::Error{.message = done.error().message, .request = id});
    else if (id) answer_once(server, peer, id, peer_event::Done{.request = *id, .message = ""});
}

}  // namespace

void handle_rename(RemoteParts server, PeerConnection& peer, const peer_request::Rename& request) {
    if (repeat_answer(server, peer, request.request)) return;
    auto done = request.name ? rename_local_window(server.local, request.window, *request.name)
                             : reset_window_name(server.local, request.window);
    answer_change(server, peer, request.request, done);
}

void handle_move_window(RemoteParts server, PeerConnection& peer, const peer_request::MoveWindow& request) {
    if (repeat_answer(server, peer, request.request)) return;
    answer_change(server, peer, request.request, move_local_window(server.local, request.window, request.index));
}

void drop_dead_peers(RemoteParts server) {
    std::erase_if(server.remote.peers, [](PeerConnection& peer) {
        if (!peer.queue->dead()) return false;
        peer.queue->shutdown();
        note_large_free(protocol::OUTBOUND_CAP);
        return true;
    });
}

void detach_peers(RemoteParts server, std::string_view reason) {
    for (auto& peer : server.remote.peers) peer.queue->send(encode_server_message(server::Detach{std::string(reason)}));
}

}  // namespace ruk
