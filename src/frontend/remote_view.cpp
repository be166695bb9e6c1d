/*
 * Keeps, for each connected machine, the copy of the remote window the client is viewing, and
 * hands it to drawing. update_remote_views compares what each machine was last asked to show
 * (view_window, view_rows, view_cols) with the client's current view and pane size, sends a new
 * view request and replaces or drops the copy when they differ. feed_remote_output then parses
 * that machine's PeerOutput into the copy, starting afresh on each sized output and sharing the
 * scrollback offset with the frontend when the user is scrolled back in that window.
 * remote_view_screen returns the copy only while it belongs to the viewed window.
 */
#include "frontend/remote_view.h"

#include "core/layout.h"
#include "frontend/frontend_state.h"
#include "remote/references.h"
#include "remote/remote.h"
#include "windows/registry.h"

namespace ruk {

using namespace protocol;

namespace {

// The size the machine reports is clamped before a screen is made from it.
Screen new_copy(uint16_t rows, uint16_t cols) {
    const ScreenSize size = clamp_remote_size(rows, cols);
    return Screen(size.rows, size.cols, Screen::DEFAULT_SCROLLBACK, Screen::Kind::Remote);
}

}  // namespace

void update_remote_views(FrontendParts server) {
    const TermSize pane = pane_size(server.frontend.size);
    for (Machine& machine : server.remote.machines) {
        // Machines without a link or not yet connected are skipped, so their recorded view stays
        // until they connect.
        if (!machine.link || !machine.connected) continue;
        std::optional<WindowId> wanted;
        if (server.frontend.client && server.frontend.view && server.frontend.view->machine == machine.id)
            wanted = server.frontend.view->window;
        // With a wanted window, a missing copy, another window or another pane size all count as
        // stale; with none wanted, only a copy still held is.
        const bool stale = wanted ? !machine.screen || machine.view_window != *wanted ||
                                        machine.view_rows != pane.rows || machine.view_cols != pane.cols
                                  : machine.screen.has_value();
        if (!stale) continue;
        (void)request_view(machine, wanted, pane.rows, pane.cols);
        // The copy is replaced at once, so output still arriving for the old size is parsed into a
        // screen of the new size.
        if (wanted) {
            machine.screen.emplace();
            machine.screen->screen = new_copy(pane.rows, pane.cols);
            machine.screen->window = *wanted;
        } else {
            machine.screen.reset();
        }
        // 0 records that no window is viewed on this machine.
        machine.view_window = wanted.value_or(0);
        machine.view_rows = pane.rows;
        machine.view_cols = pane.cols;
    }
}

void feed_remote_output(FrontendParts server, Machine& machine, server::PeerOutput&& output) {
    // Output for any window but the one copied is dropped.
    if (!machine.screen || machine.screen->window != output.window) return;
    RemoteScreen& copy = *machine.screen;
    // A sized output is a full screen: the old copy is thrown away and the new one may take plain
    // output from then on.
    if (output.size) {
        copy.screen = new_copy(output.size->rows, output.size->cols);
        copy.ready = true;
    } else if (!copy.ready) {
        return;
    }
    auto& scrollback = server.frontend.scrollback;
    // Example: at offset 5, output that pushes 3 lines into the history leaves the offset at 8, so
    // the lines the user is reading stay in view; the screen is reset to 0 afterwards.
    if (scrollback.active && scrollback.machine == machine.id && scrollback.window == output.window) {
        // As for a local window: parsed at the user's offset, which the
        // screen raises as lines enter the history.
        copy.screen.set_scrollback_offset(scrollback.offset);
        copy.screen.feed(output.bytes);
        scrollback.offset = copy.screen.scrollback_offset();
        copy.screen.set_scrollback_offset(0);
        scrollback.max_offset = copy.screen.history_lines();
    } else {
        copy.screen.feed(output.bytes);
    }
}

// A view on machine 0 is local and has no copy here.
Screen* remote_view_screen(RemoteState& remote, const FrontendState& frontend) {
    if (!frontend.view || frontend.view->machine == 0) return nullptr;
    Machine* machine = find_machine(remote, frontend.view->machine);
    if (!machine || !machine->screen || machine->screen->window != frontend.view->window) return nullptr;
    return &machine->screen->screen;
}

}  // namespace ruk
