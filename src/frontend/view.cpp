// The view of the attached client. A local window is sized to the pane when
// it is shown or typed into, because the pane shows its screen cell for cell.
// The scrollback offset lives in the window's screen as well as in the view
// state: the screen raises it while output arrives, so the lines in view stay
// put, and scrolling on starts from there.
#include "frontend/view.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/layout.h"
#include "frontend/escapes.h"
#include "frontend/remote_view.h"
#include "help/help.h"
#include "loop/status.h"
#include "remote/references.h"
#include "remote/remote.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

// remember_view cuts the view history, most recent first, to this many entries.
constexpr size_t VIEW_HISTORY_LIMIT = 64;

// switch_view uses this so that a remote window id missing from the machine's window list leaves
// the view unchanged.
bool remote_window_exists(const Machine& machine, WindowId id) {
    return std::any_of(machine.windows.begin(), machine.windows.end(),
                       [&](const protocol::WindowInfo& w) { return w.id == id; });
}

void remember_view(FrontendParts server, View view) {
    auto& history = server.frontend.view_history;
    // Any earlier entry for the view is removed first, so each view appears once. Example: history
    // [B, A, C] and view A gives [A, B, C].
    history.erase(std::remove(history.begin(), history.end(), view), history.end());
    history.insert(history.begin(), view);
    if (history.size() > VIEW_HISTORY_LIMIT) history.resize(VIEW_HISTORY_LIMIT);
}

// Null for no view, a remote view, or a local window that no longer exists.
Window* local_view_window(FrontendParts server) {
    if (!server.frontend.view || server.frontend.view->machine != 0) return nullptr;
    return find_window(server.local, server.frontend.view->window);
}

// base + delta, kept within 0..limit without overflowing.
size_t offset_after(size_t base, int64_t delta, size_t limit) {
    // Clamping base first keeps limit - base from wrapping around. Example: base 10, delta 5,
    // limit 12 gives 12; base 3, delta -5 gives 0.
    base = std::min(base, limit);
    if (delta >= 0) {
        const uint64_t up = static_cast<uint64_t>(delta);
        return up >= limit - base ? limit : base + up;
    }
    const uint64_t down = static_cast<uint64_t>(-(delta + 1)) + 1;  // |delta| without overflow
    return down >= base ? 0 : base - down;
}

// Count follows NavKey: positive moves back into history, and Pages counts half pages, so page up
// and page down are 2 and -2.
struct NavSequence {
    std::string_view bytes;
    NavKind kind;
    int count;
};

// Whole escape sequences of navigation keys.
constexpr NavSequence NAV_SEQUENCES[] = {
    {"\x1b[A", NavKind::Lines, 1},    {"\x1bOA", NavKind::Lines, 1},   {"\x1b[B", NavKind::Lines, -1},
    {"\x1bOB", NavKind::Lines, -1},   {"\x1b[H", NavKind::Top, 0},     {"\x1bOH", NavKind::Top, 0},
    {"\x1b[F", NavKind::Bottom, 0},   {"\x1bOF", NavKind::Bottom, 0},  {"\x1b[5~", NavKind::Pages, 2},
    {"\x1b[5;2~", NavKind::Pages, 2}, {"\x1b[6~", NavKind::Pages, -2}, {"\x1b[6;2~", NavKind::Pages, -2},
    {"\x1b[1~", NavKind::Top, 0},     {"\x1b[7~", NavKind::Top, 0},    {"\x1b[4~", NavKind::Bottom, 0},
    {"\x1b[8~", NavKind::Bottom, 0},
};

struct NavByte {
    uint8_t byte;
    NavKind kind;
    int count;
};

// The letter keys follow pager conventions: k and j move lines, u and d half pages, b, f and space
// whole pages, g and G the ends, q leaves.
constexpr NavByte NAV_BYTES[] = {
    {'k', NavKind::Lines, 1},   {0x10, NavKind::Lines, 1}, {'j', NavKind::Lines, -1}, {0x0e, NavKind::Lines, -1},
    {0x0d, NavKind::Lines, -1}, {'u', NavKind::Pages, 1},  {0x15, NavKind::Pages, 1}, {'d', NavKind::Pages, -1},
    {0x04, NavKind::Pages, -1}, {'b', NavKind::Pages, 2},  {'f', NavKind::Pages, -2}, {' ', NavKind::Pages, -2},
    {0x06, NavKind::Pages, -2}, {'g', NavKind::Top, 0},    {'G', NavKind::Bottom, 0}, {'q', NavKind::Leave, 0},
};

}  // namespace

void switch_view(FrontendParts server, MachineId machine, WindowId id) {
    if (machine == 0) {
        Window* window = find_window(server.local, id);
        if (!window) return;
        // Resizing tells the peers that watch the window to redraw it.
        const auto pane = pane_size(server.frontend.size);
        resize_window(server.local, *window, pane.rows, pane.cols);
        // Clearing the done mark and the bell lets the window drop marks it picked up while it was
        // out of view.
        if (window->agent) window->agent->done = false;
        window->bell = false;
        (void)window->screen.take_signals();  // nothing from before it was in view
    } else {
        Machine* m = find_machine(server.remote, machine);
        if (!m || !remote_window_exists(*m, id)) return;
        // A remote window's done and bell marks are kept per machine, keyed by window id.
        m->done.erase(id);
        m->bells.erase(id);
    }
    // Nothing above changes the view when a check fails, so the view and its history stay as they
    // were.
    server.frontend.view = View{machine, id};
    remember_view(server, *server.frontend.view);
}

void clear_view(FrontendParts server) { server.frontend.view.reset(); }

void open_window_on(FrontendParts server, MachineId machine) {
    if (machine == 0) {
        std::optional<WindowId> current;
        // Only a local view supplies the current window; a remote view or no view passes nullopt.
        if (server.frontend.view && server.frontend.view->machine == 0) current = server.frontend.view->window;
        const auto pane = pane_size(server.frontend.size);
        if (auto id = new_shell_window(server.core, server.local, pane.rows, pane.cols, current))
            switch_view(server, 0, *id);
        return;
    }
    const Machine* m = find_machine(server.remote, machine);
    if (!m) return;
    // The request is sent only when the machine is connected; being offline and a failed request
    // both give the same status message.
    if (!m->connected || !request_new_window(server, machine, pane_size(server.frontend.size)))
        set_status_message(server.core, machine_display_name(server, machine) + " is offline");
}

void go_to_target(FrontendParts server, const ViewTarget& target) {
    if (target.window) {
        switch_view(server, target.machine, *target.window);
        return;
    }
    if (target.machine == 0) {
        // A machine without a window gets a new one, so going to a machine always tries to show
        // something there.
        if (!server.local.windows.empty()) switch_view(server, 0, server.local.windows.front()->id);
        else open_window_on(server, 0);
        return;
    }
    const Machine* m = find_machine(server.remote, target.machine);
    if (!m) return;
    if (!m->windows.empty()) switch_view(server, target.machine, m->windows.front().id);
    else open_window_on(server, target.machine);
}

void send_to_view(FrontendParts server, std::span<const uint8_t> bytes) {
    // Empty input returns before the tap, so the tap never sees an empty span.
    if (!server.frontend.view || bytes.empty()) return;
    // The tap sees the bytes even when a local window has gone and takes no input.
    if (server.frontend.input_tap) server.frontend.input_tap(*server.frontend.view, bytes);
    if (server.frontend.view->machine == 0) {
        // A window whose program has gone takes no input; that is not an error.
        if (Window* window = find_window(server.local, server.frontend.view->window))
            write_input(server.core, server.local, *window, bytes, pane_size(server.frontend.size));
        return;
    }
    (void)send_remote_input(server, server.frontend.view->machine, server.frontend.view->window, bytes);
}

const Screen* viewed_screen(ConstFrontendParts server) {
    if (!server.frontend.view) return nullptr;
    // remote_view_screen takes a non-const RemoteState, hence the cast.
    if (server.frontend.view->machine != 0)
        return remote_view_screen(const_cast<RemoteState&>(server.remote), server.frontend);
    const Window* window = find_window(server.local, server.frontend.view->window);
    return window ? &window->screen : nullptr;
}

bool scrollback_on_view(ConstFrontendParts server) {
    const auto& s = server.frontend.scrollback;
    // Scrollback left over from another window is not cleared here; it is only ignored until
    // scroll_view replaces it.
    return s.active && server.frontend.view && s.machine == server.frontend.view->machine &&
           s.window == server.frontend.view->window;
}

// Example: a 25-row pane gives 12; a 1-row pane gives 0, raised to 1.
int half_page(ConstFrontendParts server) { return std::max(1, pane_size(server.frontend.size).rows / 2); }

void end_scrollback(FrontendParts server) {
    server.frontend.scrollback.active = false;
    // Both fields reset, so the next scroll_view starts at the live screen.
    server.frontend.scrollback.offset = 0;
}

size_t viewed_scrollback_offset(ConstFrontendParts server) {
    // Screens stay live between operations; feeding output moves this offset
    // so the same lines stay in view.
    return scrollback_on_view(server) ? server.frontend.scrollback.offset : 0;
}

void scroll_view(FrontendParts server, int64_t delta, bool keep) {
    if (!server.frontend.view) return;
    size_t base = 0;
    Window* window = local_view_window(server);
    if (scrollback_on_view(server)) {
        base = viewed_scrollback_offset(server);
        // Once in scrollback on this window, delta 0 keeps it active even at offset 0, and only a
        // move that reaches 0 ends it.
        keep = true;
    } else if (server.frontend.scrollback.active) {
        end_scrollback(server);  // another window's scrollback ends
    }
    const Screen* screen = window ? &window->screen : remote_view_screen(server.remote, server.frontend);
    // Without a screen held here, the limit is 0 and every scroll ends at offset 0.
    const size_t max_offset = screen ? screen->history_lines() : 0;
    const size_t offset = offset_after(base, delta, max_offset);
    // Example: with 100 history lines, delta 3 from the live screen gives active offset 3; a
    // following delta -5 clamps to 0 and ends scrollback.
    const bool active = offset != 0 || (delta == 0 && keep);
    // The whole state is replaced; max_offset is kept so output_watch can expose it to output
    // feeding.
    server.frontend.scrollback = ScrollbackState{
        .active = active,
        .machine = server.frontend.view->machine,
        .window = server.frontend.view->window,
        .offset = active ? offset : 0,
        .max_offset = max_offset,
    };
}

size_t help_max_offset(ConstFrontendParts server) {
    const auto pane = pane_size(server.frontend.size);
    const size_t lines = help_line_count(pane.cols, server.frontend.prefix.name);
    // Example: 30 help lines in a 24-row pane give 6; a help no taller than the pane gives 0.
    return lines > pane.rows ? lines - pane.rows : 0;
}

void scroll_help(FrontendParts server, int64_t lines) {
    const size_t limit = help_max_offset(server);
    // Positive lines move towards the top, a smaller offset, hence the negation; INT64_MIN cannot
    // be negated, and INT64_MAX clamps to the same limit.
    const int64_t down = lines == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -lines;
    server.frontend.help.offset = offset_after(server.frontend.help.offset, down, limit);
}

NavKey read_nav_key(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {NavKind::Other, 0, 0};
    if (bytes[0] == ESC) {
        // A lone ESC byte leaves the view.
        if (bytes.size() == 1) return {NavKind::Leave, 0, 1};
        // When key_sequence_length gives 0, only the ESC byte is taken, as Other.
        if (const size_t length = key_sequence_length(bytes)) {
            const std::string_view sequence(reinterpret_cast<const char*>(bytes.data()), length);
            for (const auto& s : NAV_SEQUENCES)
                if (s.bytes == sequence) return {s.kind, s.count, length};
            // A whole sequence that is not a navigation key is taken as one Other, so its bytes
            // are not read again as letter keys.
            return {NavKind::Other, 0, length};
        }
        return {NavKind::Other, 0, 1};
    }
    for (const auto& b : NAV_BYTES)
        if (b.byte == bytes[0]) return {b.kind, b.count, 1};
    return {NavKind::Other, 0, 1};
}

std::optional<WindowId> watched_window(const FrontendState& frontend) {
    if (!frontend.client || !frontend.focused || !frontend.view || frontend.view->machine != 0) return std::nullopt;
    return frontend.view->window;
}

OutputWatch output_watch(FrontendState& frontend, WindowId id) {
    // Unlike watched_window, being shown does not need focus.
    OutputWatch watch{.shown = frontend.client && frontend.view == View{0, id}};
    auto& scrollback = frontend.scrollback;
    // The pointers point into frontend's own scrollback fields, so feeding output raises the
    // offset in place and the same lines stay in view. They are set only while scrollback is
    // active on this local window.
    if (scrollback.active && scrollback.machine == 0 && scrollback.window == id) {
        watch.scrollback_offset = &scrollback.offset;
        watch.scrollback_lines = &scrollback.max_offset;
    }
    return watch;
}

}  // namespace ruk
