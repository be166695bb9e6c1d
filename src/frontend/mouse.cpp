// Mouse reports of the attached client. Terminal coordinates are 1-based;
// the pane starts after the sidebar (when there is one) on the first row, so
// a report for the program has its column shifted and its row kept.
#include "frontend/mouse.h"

#include <algorithm>

#include "core/layout.h"
#include "frontend/escapes.h"
#include "frontend/frontend_state.h"
#include "frontend/panels.h"
#include "frontend/switcher.h"
#include "frontend/view.h"
#include "ui/sidebar.h"
#include "ui/status_bar.h"

namespace ruk {

namespace {

// Counted as the three bytes ESC [ <, three numbers of at most five digits and the two semicolons
// between them: 3 + 15 + 2 = 20. The closing M or m is left out because an unfinished report has
// not got it yet. Anything longer is not held back as the start of a report.
constexpr size_t LONGEST_REPORT = 20;  // ESC [ < and three 16-bit numbers with their separators
// Lines per wheel notch, used alike for scrollback, help, the sidebar and the arrow keys sent to a
// full-screen program.
constexpr int WHEEL_LINES = 3;

enum class Area { Sidebar, StatusBar, Pane };

// Rows are 1-based, so y equal to size.rows is the bottom row. That row, and any report beyond it,
// counts as the status bar. The sidebar is tested before the pane, so its columns 1 to
// SIDEBAR_COLS never reach the program.
Area area_of(ConstFrontendParts server, const MouseEvent& event) {
    if (event.y >= server.frontend.size.rows) return Area::StatusBar;
    if (has_sidebar(server.frontend.size) && event.x <= SIDEBAR_COLS) return Area::Sidebar;
    return Area::Pane;
}

// With a sidebar, a click in column SIDEBAR_COLS + 1 becomes column 1 of the pane; without one the
// column is unchanged.
int pane_column(ConstFrontendParts server, const MouseEvent& event) {
    return event.x - (has_sidebar(server.frontend.size) ? SIDEBAR_COLS : 0);
}

// A press of the left button; a drag (the motion bit) is not one.
bool is_left_press(const MouseEvent& event) { return !event.release && (event.button & ~mouse::MODIFIERS) == 0; }

// +1 for a notch up (towards history), -1 down, 0 for anything else.
int wheel_direction(const MouseEvent& event) {
    // A release is never a notch, so the release the terminal may send after a wheel button is
    // ignored.
    if (event.release) return 0;
    // The modifiers are masked off so that shift, meta or control with the wheel still scrolls.
    switch (event.button & ~mouse::MODIFIERS) {
        case mouse::WHEEL_UP: return 1;
        case mouse::WHEEL_DOWN: return -1;
        default: return 0;
    }
}

// Motion with the low bits 3 means moving with no button held (e.g. button 35 = 32 + 3);
// ButtonMotion drops only that, keeping drags.
bool mode_wants(MouseMode mode, const MouseEvent& event) {
    const bool motion = (event.button & mouse::MOTION) != 0;
    switch (mode) {
        case MouseMode::None: return false;
        case MouseMode::Press: return !event.release && !motion;
        case MouseMode::PressRelease: return !motion;
        case MouseMode::ButtonMotion: return !(motion && (event.button & 3) == 3);
        case MouseMode::AnyMotion: return true;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

// The classic form adds 32 to each value and fits it in one byte, e.g. column 10 becomes byte 42.
// Every column from 223 on comes out as 255.
char classic_byte(int value) { return static_cast<char>(std::clamp(value + 32, 32, 255)); }

void pass_to_program(FrontendParts server, const Screen& screen, const MouseEvent& event) {
    const std::string report = encode_mouse_report(event, pane_column(server, event), screen.mouse_mode(),
                                                   screen.mouse_encoding());
    send_to_view(server, {reinterpret_cast<const uint8_t*>(report.data()), report.size()});
}

// Only the wheel is ever kept from the program. Any other event is handed on, and its mode decides
// whether it is sent. In scrollback the wheel scrolls the history even when the program takes the
// mouse.
void pane_mouse(FrontendParts server, const MouseEvent& event) {
    // A remote window's modes are those of the copy of its screen.
    const Screen* screen = viewed_screen(server);
    if (!screen) return;
    const int wheel = wheel_direction(event);
    if (wheel == 0 || (!scrollback_on_view(server) && screen->mouse_mode() != MouseMode::None)) {
        pass_to_program(server, *screen, event);
        return;
    }
    // Arrow keys are sent in the form the program's cursor-key mode expects: ESC O in application
    // mode, ESC [ otherwise.
    if (screen->alternate_screen()) {
        // A full-screen program that takes no mouse scrolls with its arrow keys.
        const std::string_view key = screen->application_cursor_keys() ? (wheel > 0 ? "\x1bOA" : "\x1bOB")
                                                                       : (wheel > 0 ? "\x1b[A" : "\x1b[B");
        std::string keys;
        for (int i = 0; i < WHEEL_LINES; ++i) keys += key;
        send_to_view(server, {reinterpret_cast<const uint8_t*>(keys.data()), keys.size()});
        return;
    }
    // A notch up scrolls 1 * 3 = 3 lines towards history, a notch down -3.
    scroll_view(server, wheel * WHEEL_LINES, false);
}

}  // namespace

// Each of the three fields needs at least one digit and its terminator. Input that ends first is
// no report, and the caller then asks is_unfinished_mouse_report.
std::optional<MouseReport> parse_mouse_report(std::span<const uint8_t> bytes) {
    if (!starts_with(bytes, "\x1b[<")) return std::nullopt;
    size_t at = 3;
    uint32_t values[3] = {};
    bool release = false;
    for (int field = 0; field < 3; ++field) {
        const size_t start = at;
        uint32_t value = 0;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
            value = value * 10 + (bytes[at] - '0');
            // Checked after every digit, so the value stays far below the uint32_t limit.
            if (value > 0xffff) return std::nullopt;
            ++at;
        }
        if (at == start || at >= bytes.size()) return std::nullopt;
        const uint8_t end = bytes[at++];
        // The first two fields end at ';', the third at 'M' for a press or 'm' for a release. Only
        // the third assignment of release below survives.
        if (field < 2 ? end != ';' : (end != 'M' && end != 'm')) return std::nullopt;
        release = end == 'm';
        values[field] = value;
    }
    // For example, ESC [ < 0 ; 12 ; 5 M gives button 0, x 12, y 5, a press, and used 10.
    return MouseReport{
        {static_cast<uint16_t>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]), release}, at};
}

// True for ESC [ < alone or e.g. ESC [ < 64 ; 1: only digits and at most two semicolons. A
// complete report fails here on its final letter, which is why the caller tries parse_mouse_report
// first.
bool is_unfinished_mouse_report(std::span<const uint8_t> bytes) {
    if (!starts_with(bytes, "\x1b[<") || bytes.size() > LONGEST_REPORT) return false;
    int separators = 0;
    for (size_t i = 3; i < bytes.size(); ++i) {
        if (bytes[i] == ';') {
            if (++separators > 2) return false;
        } else if (bytes[i] < '0' || bytes[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string encode_mouse_report(const MouseEvent& event, int column, MouseMode mode, MouseEncoding encoding) {
    if (!mode_wants(mode, event)) return {};
    // Column and row are raised to 1 so that neither encoding sends a zero or negative position.
    column = std::max(column, 1);
    const int row = std::max(event.y, 1);
    if (encoding == MouseEncoding::Sgr)
        return "\x1b[<" + std::to_string(event.button) + ";" + std::to_string(column) + ";" + std::to_string(row) +
               (event.release ? "m" : "M");
    std::string report = "\x1b[M";
    // The classic form cannot say which button was released, so every release is sent as button 3.
    report += classic_byte(event.release ? 3 : event.button);
    report += classic_byte(column);
    report += classic_byte(row);
    return report;
}

// The open switcher gets the event first, then the open help, and only then the area under the
// pointer.
void handle_mouse(FrontendParts server, const MouseEvent& event) {
    const Area area = area_of(server, event);
    const bool press = is_left_press(event);
    const int wheel = wheel_direction(event);

    if (server.frontend.switcher) {
        if (wheel != 0) {
            // A notch up (+1) moves the selection by -1, towards the top of the list.
            switcher_move(server, -wheel);
            return;
        }
        if (!press) return;
        if (area == Area::Pane) {
            // Converted to 0-based pane coordinates, the ones the switcher box is measured in.
            const int x = pane_column(server, event) - 1, y = event.y - 1;
            if (!switcher_box_contains(server, x, y)) {
                server.frontend.switcher.reset();
            } else if (auto entry = switcher_entry_at(server, x, y)) {
                switcher_choose_at(server, *entry);
            }
            return;
        }
        server.frontend.switcher.reset();  // and the click goes on to the sidebar or status bar
    }

    if (server.frontend.help.open) {
        if (wheel != 0) {
            scroll_help(server, wheel * WHEEL_LINES);
            return;
        }
        if (!press) return;
        // Any press closes the help. A press in the pane is used up by that, while one on the
        // sidebar or status bar still acts below.
        server.frontend.help.open = false;
        if (area == Area::Pane) return;
    }

    switch (area) {
        case Area::StatusBar:
            if (press) {
                // The column is made 0-based to match the status bar's hit ranges.
                if (auto hit = status_window_at(server, event.x - 1)) switch_view(server, *hit);
            }
            return;
        case Area::Sidebar:
            if (wheel != 0) {
                // The wheel goes through the agents that do not fit; the
                // sidebar says how far it may go.
                const size_t step = WHEEL_LINES;
                size_t& scroll = server.frontend.sidebar_scroll;
                // Going up stops at 0 so that the size_t cannot wrap. Going down adds freely and
                // lets build_sidebar clamp it: from 2 up gives 0, from 5 up gives 2.
                scroll = wheel > 0 ? (scroll > step ? scroll - step : 0) : scroll + step;
                scroll = build_sidebar(server, SIDEBAR_WIDTH, pane_size(server.frontend.size).rows, scroll).scroll;
                return;
            }
            if (press) {
                // The row is made 0-based to index the sidebar's targets.
                if (auto target = sidebar_target_at(server, event.y - 1)) {
                    if (target->kind == SidebarTarget::Kind::ToWindow)
                        go_to_target(server, ViewTarget{target->machine, target->window});
                    else if (target->kind == SidebarTarget::Kind::ToMachine)
                        go_to_target(server, ViewTarget{target->machine, std::nullopt});
                }
            }
            return;
        case Area::Pane:
            // With no view, events in the pane are dropped.
            if (server.frontend.view) pane_mouse(server, event);
            return;
    }
}

}  // namespace ruk
