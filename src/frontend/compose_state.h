// What the attached client's terminal was last sent: the frame that the next
// one is diffed against. Rows are diffed against what the client last
// received, never against the window's previous state, so whatever the
// window did in between, the next frame heals the picture.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "frontend/frontend_state.h"
#include "screen/screen.h"
#include "ui/sidebar.h"
#include "ui/status_bar.h"

namespace ruk {

// What the pane shows. Switching between these redraws everything; the
// switcher and scrollback stay views of their window.
enum class PaneKind : uint8_t { Nothing, Window, Help };
struct PaneView {
    PaneKind kind = PaneKind::Nothing;
    MachineId machine = 0;
    WindowId window = 0;
    bool operator==(const PaneView&) const = default;
};

// The pane screen's input modes, mirrored on the client's terminal.
struct InputModes {
    bool application_keypad = false;
    bool application_cursor_keys = false;
    bool bracketed_paste = false;
    bool any_motion_mouse = false;
    bool operator==(const InputModes&) const = default;
};

struct FrameState {
    // False: the terminal's contents are unknown and the next frame redraws it.
    bool drawn = false;
    TermSize size;
    PaneView view;
    // The pane cells as sent; its cursor is the terminal cursor in pane
    // coordinates (clamped into the pane), hidden or not.
    ScreenImage pane;
    // The screen and generation the pane cells were read from: an unchanged
    // screen needs no row compared.
    const Screen* pane_screen = nullptr;
    uint64_t pane_generation = 0;
    // Each pane row's stamp as read (Screen::row_stamp): a row whose stamp
    // has not moved is not read again.
    std::vector<uint64_t> row_stamps;
    std::vector<std::string> sidebar;
    std::string status;
    // What the sidebar and the status bar were drawn from.
    struct SidebarDrawn {
        int rows = 0;
        size_t scroll = 0;
        bool operator==(const SidebarDrawn&) const = default;
    };
    SidebarInput sidebar_input;
    SidebarDrawn sidebar_drawn;
    StatusBarInput status_input;

    // Modes stay switched on the terminal across redraws, so they are
    // forgotten only with the client.
    bool mouse_reporting_sent = false;
    std::optional<InputModes> modes;
    int cursor_shape = 0;  // DECSCUSR as last sent; the terminal starts at its default
    std::optional<std::string> title;  // the terminal's title as last sent
    std::string pen;  // the pen the last frame left the terminal in, from the default
    // Whether something the sidebar and the status bar show may have changed
    // since they were last composed (the loop says so after every batch but
    // the viewed window's typing and output).
    bool panels_stale = true;
    // Since when the pane has been held back for a program's synchronized
    // output (mode 2026).
    std::optional<std::chrono::steady_clock::time_point> held_since;

    // The click areas of what was drawn.
    std::vector<SidebarTarget> sidebar_targets;
    std::vector<StatusHit> status_hits;

    // Kept from frame to frame so that reading a row allocates nothing.
    std::vector<Cell> row_scratch;

    // The next frame redraws everything (a new size, or an unknown picture).
    void forget();
};

// The bytes that bring the client's terminal from `state` to the server's
// current picture, and `state` updated to it; empty when nothing changed.
// `viewed_only`: nothing has changed since the last frame but the viewed
// window's screen, unless `state` says its panels are stale.
std::string render_frame(FrontendParts server, FrameState& state, bool viewed_only = false);

}  // namespace ruk
