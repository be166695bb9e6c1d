// Handlers of the connection events: attaching, input, size, commands,
// disconnection and stopping.
#include "server/handlers.h"

#include <sys/socket.h>

#include "core/layout.h"
#include "frontend/compose.h"
#include "frontend/keys.h"
#include "frontend/remote_view.h"
#include "frontend/terminal_input.h"
#include "frontend/view.h"
#include "loop/connections.h"
#include "loop/status.h"
#include "loop/turn_log.h"
#include "remote/peers.h"
#include "remote/remote_links.h"
#include "server/alerts.h"
#include "server/commands.h"
#include "server/handover.h"
#include "server/lifecycle.h"
#include "server/new_agent.h"
#include "server/server.h"
#include "server/tick.h"
#include "sys/sys.h"
#include "texts.h"
#include "util/log.h"
#include "util/memory.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

// How long the frame after keys typed into a window waits for the window to
// answer before it is drawn anyway.
constexpr std::chrono::milliseconds ECHO_WAIT{2};

using namespace protocol;

// The client's terminal, opened anew by this server: both descriptors or none.
Result<std::unique_ptr<ClientTerminal>> open_terminal(Server& server, ConnId conn, std::vector<Fd>& passed) {
    Fd input = RUK_TRY(sys::reopen_terminal(passed[0].get()));
    Fd output = RUK_TRY(sys::reopen_terminal(passed[1].get()));
    return ClientTerminal::take(server.core.events, conn, std::move(input), std::move(output));
}

std::unique_ptr<ClientTerminal> take_terminal(Server& server, ConnId conn, std::vector<Fd>& passed) {
    if (passed.size() != 2) return nullptr;
    auto terminal = open_terminal(server, conn, passed);
    if (!terminal) {
        log_line("attach: connection " + std::to_string(conn) + ": drawing through the client, " +
                 terminal.error().message);
        return nullptr;
    }
    return std::move(*terminal);
}

// The window the calling process runs in: the window whose shell is that
// process or one of its ancestors.
std::optional<View> caller_window(Server& server, std::optional<pid_t> pid) {
    if (!pid) return std::nullopt;
    pid_t current = *pid;
    for (int depth = 0; current >= 1 && depth < 4096; ++depth) {
        for (const auto& window : server.local.windows) {
            if (window->pid() == current) return View{0, window->id};
        }
        auto parent = sys::process_parent(current);
        if (!parent) break;
        current = *parent;
    }
    return std::nullopt;
}

}  // namespace

void apply_client_size(Server& server, uint16_t rows, uint16_t cols) {
    if (rows < 3) rows = 2;
    if (rows > 1000) rows = 1000;
    if (cols == 0) cols = 1;
    if (cols > 1000) cols = 1000;
    server.frontend.size = {rows, cols};
    if (server.frontend.view && server.frontend.view->machine == 0) {
        if (Window* window = find_window(server.local, server.frontend.view->window)) {
            const auto pane = pane_size(server.frontend.size);
            resize_window(server.local, *window, pane.rows, pane.cols);
        }
    }
    forget_previous_frame(server);
}

bool nothing_left(const Server& server) {
    if (!server.local.windows.empty() || has_peers(server)) return false;
    for (const auto& machine : server.remote.machines)
        if (!machine.windows.empty()) return false;
    return true;
}

Flow on_event(Server& server, event::Attach&& e) {
    auto writer = sys::duplicate(e.stream.get());
    if (!writer) return Flow::Continue;
    if (server.frontend.client) detach_client(server.frontend, "detached (attached elsewhere)");
    server.frontend.client.emplace();
    server.frontend.client->conn = e.conn;
    server.frontend.client->queue = std::make_unique<OutboundQueue>(std::move(*writer),
                                                                    writable_waiter(server.core.events));
    redraw_when_drained(*server.frontend.client->queue, server.core.events);
    // The client stays off its terminal until told that we have it.
    if ((server.frontend.client->terminal = take_terminal(server, e.conn, e.terminal)))
        server.frontend.client->queue->send(encode_server_message(server::TerminalTaken{}));
    e.terminal.clear();  // the client's own descriptors: ours are opened anew
    // The terminal's colours and keyboard protocol, for the programs that
    // ask; the answers arrive as input.
    server.frontend.terminal_has_keyboard_protocol = false;
    server.frontend.terminal_keyboard_flags = 0;
    server.frontend.terminal_modify_other_keys = 0;
    draw_on_client(*server.frontend.client,
                   std::span(reinterpret_cast<const uint8_t*>(TERMINAL_QUERIES.data()), TERMINAL_QUERIES.size()));
    server.frontend.focused = true;
    server.frontend.last_interaction = std::chrono::steady_clock::now();
    apply_prefix_setting(server);
    apply_client_size(server, e.rows, e.cols);
    connect_saved_hosts(server);
    if (!server.frontend.view) {
        if (server.local.windows.empty()) {
            const auto pane = pane_size(server.frontend.size);
            if (auto id = new_shell_window(server.core, server.local, pane.rows, pane.cols, std::nullopt))
                switch_view(server, 0, *id);
        } else {
            switch_view(server, 0, server.local.windows.front()->id);
        }
    }
    return Flow::Continue;
}

Flow on_event(Server& server, event::Input&& e) {
    bool typed = false;
    if (server.frontend.client && server.frontend.client->conn == e.conn) {
        server.frontend.last_interaction = std::chrono::steady_clock::now();
        const std::optional<StatusMessage> message = server.core.status_message;
        typed = handle_input(server, e.bytes);
        // A window that refused the keys says so on the status bar.
        typed = typed && server.core.status_message == message;
    }
    auto& batch = server.frontend.batch;
    if (!typed) batch = FrontendState::Batch::Other;
    else if (batch == FrontendState::Batch::Empty) batch = FrontendState::Batch::Typing;
    return Flow::Continue;
}

Flow on_event(Server& server, event::Resize&& e) {
    if (server.frontend.client && server.frontend.client->conn == e.conn) {
        server.frontend.last_interaction = std::chrono::steady_clock::now();
        apply_client_size(server, e.rows, e.cols);
    }
    return Flow::Continue;
}

Flow on_event(Server& server, event::Disconnected&& e) {
    const bool was_client = server.frontend.client && server.frontend.client->conn == e.conn;
    if (was_client) {
        // A client killed while the server draws on its terminal half-closes
        // the connection and restores the terminal once we let go. The rest
        // of a frame the terminal had no room for goes to it first, as on
        // every detach: the restore written after a cut frame would land
        // inside the sequence left open.
        if (server.frontend.client->terminal) detach_client(server.frontend, "detached");
        server.frontend.client.reset();
        note_large_free(LARGE_FREE);  // its queue and previous frame
    }
    const bool was_peer = peer_disconnected(server, e.conn);
    // Only a viewer leaving (here or on another machine) can leave the
    // server with nothing to show. A command or an upgrade offer that closes
    // before the first client has attached must not stop a server that is
    // just starting.
    if (!was_client && !was_peer) return Flow::Continue;
    if (nothing_left(server)) {
        shutdown_server(server, "exited");
        return Flow::Stop;
    }
    return Flow::Continue;
}

Flow on_event(Server& server, event::KillServer&& e) {
    shutdown_server(server, "server killed");
    server.core.stop_requester = std::move(e.stream);
    return Flow::Stop;
}

Flow on_event(Server& server, event::Command&& e) {
    if (!e.args.empty() && e.args[0] == "new") {
        run_new_command(server, std::span(e.args).subspan(1), e.client_pid, std::move(e.stream));
        return Flow::Continue;
    }
    if (!e.args.empty() && e.args[0] == "__upgrade") {
        return answer_upgrade_offer(server, e.args, std::move(e.stream));
    }
    const auto answer = run_command(server, e.args, caller_window(server, e.client_pid), &e.stream);
    // A command that asked another machine has taken the stream, to answer later.
    if (e.stream) answer_and_close(std::move(e.stream), answer.ok, answer.text);
    return Flow::Continue;
}

Flow on_event(Server& server, event::WindowOutput&& e) {
    server.frontend.batch_output += e.bytes.size();
    // The viewed window's output changes only its own screen, unless the
    // user has it scrolled back (the status bar shows how far).
    auto& batch = server.frontend.batch;
    const bool viewed = server.frontend.view == View{0, e.window} && !scrollback_on_view(server);
    if (viewed && batch != FrontendState::Batch::Other) batch = FrontendState::Batch::ViewedOutput;
    else batch = FrontendState::Batch::Other;
    feed_output(server.local, e.window, std::move(e.bytes), output_watch(server.frontend, e.window));
    return Flow::Continue;
}

Flow on_event(Server& server, event::WindowExited&& e) {
    const size_t before = server.local.windows.size();
    window_exited(server.local, e.window);
    if (server.local.windows.size() != before && nothing_left(server)) {
        shutdown_server(server, "exited");
        return Flow::Stop;
    }
    return Flow::Continue;
}

Flow on_event(Server& server, event::Tick&&) {
    if (server.core.connections) server.core.connections->close_stalled(std::chrono::steady_clock::now());
    run_tick(server);
    return Flow::Continue;
}

Flow on_event(Server& server, event::PeerHello&& e) {
    handle_peer_hello(server, std::move(e));
    return Flow::Continue;
}

Flow on_event(Server& server, event::PeerRequestEvent&& e) {
    handle_peer_request(server, std::move(e));
    return Flow::Continue;
}

Flow on_event(Server& server, event::PeerInput&& e) {
    handle_peer_input(server, std::move(e));
    return Flow::Continue;
}

Flow on_event(Server& server, event::RemoteMessage&& e) {
    handle_remote_message(server, e.link, e.machine, std::move(e.message));
    return Flow::Continue;
}

Flow on_event(Server& server, event::RemoteClosed&& e) {
    handle_remote_closed(server, e.link, e.machine);
    return Flow::Continue;
}
Flow on_event(Server& server, event::TerminalClosed&& e) {
    if (server.frontend.client && server.frontend.client->conn == e.conn)
        detach_client(server.frontend, "terminal closed");
    return Flow::Continue;
}

// Nothing to do but end the batch: the frame after it draws what was held back.
Flow on_event(Server&, event::Redraw&&) { return Flow::Continue; }

Flow on_event(Server& server, event::UpdateChecked&& e) {
    if (!e.release) {
        log_line("update check: " + e.error);
        return Flow::Continue;
    }
    if (e.release->build <= BUILD_NUMBER) {
        server.core.available_release.reset();
        server.core.available_release_line.reset();
        return Flow::Continue;
    }
    server.core.available_release = e.release->version;
    server.core.available_release_line = e.release->line;
    if (server.core.announced_build != e.release->build) {
        server.core.announced_build = e.release->build;
        notify_user(server, "ruk " + e.release->version + " is available", "run `ruk update` to install it");
    }
    return Flow::Continue;
}

// A batch with a whole read of a window's output (a terminal hands over
// 4 KiB at most) is part of a flood; a flood that a key started is drawn a
// block at a time for a moment (a program's redraw after a key is whole at
// once), then once a frame.
constexpr size_t STREAM_BLOCK = 4000;
constexpr auto STREAM_GRACE = std::chrono::milliseconds(5);

bool draws_at_once(const FrontendState& frontend, std::chrono::steady_clock::time_point now) {
    if (now - frontend.last_interaction >= INTERACTIVE_WINDOW) return false;
    return !frontend.streaming_since || now - *frontend.streaming_since < STREAM_GRACE;
}

void after_batch(Server& server) {
    const auto batch = std::exchange(server.frontend.batch, FrontendState::Batch::Empty);
    auto& streaming = server.frontend.streaming_since;
    if (std::exchange(server.frontend.batch_output, 0) < STREAM_BLOCK) streaming.reset();
    else if (!streaming) streaming = std::chrono::steady_clock::now();
    if (batch == FrontendState::Batch::Typing) {
        server.frontend.redraw_at = std::chrono::steady_clock::now() + ECHO_WAIT;
        return;
    }
    server.frontend.redraw_at.reset();  // the frame below asks again if it must
    // Whatever this batch let go of (a large frame, a paste, a client) goes
    // back to the system before the loop waits again.
    (void)trim_if_due();
    drop_dead_peers(server);
    update_remote_views(server);
    if (!server.frontend.client) return;
    Client& client = *server.frontend.client;
    if (!client.queue->dead()) {
        if (auto frame = render_client(server, batch == FrontendState::Batch::ViewedOutput)) {
            turns::frame(frame->size());
            draw_on_client(client, *frame);
        }
    }
    // A terminal that cannot be written any more is gone; the client hears why.
    if (client.terminal && client.terminal->dead()) {
        detach_client(server.frontend, "terminal closed");
        return;
    }
    if (client.queue->dead()) {
        server.frontend.client->queue->shutdown();
        server.frontend.client.reset();
        note_large_free(protocol::OUTBOUND_CAP);
    }
}

void run_event_loop(Server& server, EventChannel& events) {
    // A server resumed after an upgrade keeps its client, which does not attach again.
    apply_prefix_setting(server);
    run_loop(events, LoopSteps{
                         .handle = [&](ServerEvent&& event) { return handle_event(server, std::move(event)); },
                         .after_batch = [&] { after_batch(server); },
                         .urgent = [&] { return draws_at_once(server.frontend, std::chrono::steady_clock::now()); },
                         .wake_at = [&] { return server.frontend.redraw_at; },
                     });
}

Flow handle_event(Server& server, ServerEvent&& event) {
    if (!std::holds_alternative<event::Input>(event) && !std::holds_alternative<event::WindowOutput>(event))
        server.frontend.batch = FrontendState::Batch::Other;
    return std::visit([&](auto&& e) { return on_event(server, std::move(e)); }, std::move(event));
}

}  // namespace ruk
