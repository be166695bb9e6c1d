// The attached client's picture. The client is a plain terminal that writes
// what it gets, so the server draws all of it: the pane, the sidebar and the
// status bar. Each frame is the difference between the picture now and what
// the client was last sent: pane rows whose stamp moved are compared cell by
// cell and only changed rows are formatted, the sidebar and the status line
// go whole when they changed, and an unchanged picture costs no bytes at all.
// Frames are wrapped in synchronized output so the terminal shows each one
// whole.
#include "frontend/compose.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "core/layout.h"
#include "core/setting_file.h"
#include "frontend/compose_state.h"
#include "frontend/panels.h"
#include "frontend/remote_view.h"
#include "frontend/switcher.h"
#include "help/help.h"
#include "paths.h"
#include "protocol/messages.h"
#include "remote/references.h"
#include "util/sanitize.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

// A client this far behind gets no new frame until it catches up: the next
// frame is a diff against what it was sent, so it carries everything.
constexpr uint64_t SKIP_FRAME_BACKLOG = 1u << 20;

constexpr std::string_view MOUSE_AND_FOCUS_REPORTING = "\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?1004h";

// How long a pane waits for a program to finish a synchronized frame before
// it is drawn as it stands: a program that never ends one must not freeze it.
constexpr std::chrono::milliseconds SYNC_BOUND{150};

// Reads a window's screen at the offset the pane wants and puts the screen's
// own offset back afterwards.
class OffsetGuard {
public:
    OffsetGuard() = default;
    OffsetGuard(const OffsetGuard&) = delete;
    OffsetGuard& operator=(const OffsetGuard&) = delete;
    ~OffsetGuard() {
        if (m_screen) m_screen->set_scrollback_offset(m_saved);
    }
    void set(Screen& screen, size_t offset) {
        m_screen = &screen;
        m_saved = screen.scrollback_offset();
        screen.set_scrollback_offset(offset);
    }

private:
    Screen* m_screen = nullptr;
    size_t m_saved = 0;
};

// What the pane shows this frame. No screen: an empty pane.
struct PaneSource {
    Screen* screen = nullptr;
    PaneView view;
    bool scrolled_back = false;
    std::optional<Screen> owned;  // a screen made for this frame (switcher, help)
};

Screen* viewed_screen(FrontendParts server) {
    if (!server.frontend.view) return nullptr;
    if (server.frontend.view->machine == 0) {
        Window* window = find_window(server.local, server.frontend.view->window);
        return window ? &window->screen : nullptr;
    }
    // A window of another machine shows the copy of its screen kept here.
    return remote_view_screen(server.remote, server.frontend);
}

void choose_source(FrontendParts server, TermSize pane, PaneSource& source, OffsetGuard& guard) {
    Screen* viewed = viewed_screen(server);
    const PaneView viewed_view = viewed ? PaneView{PaneKind::Window, server.frontend.view->machine,
                                                   server.frontend.view->window}
                                        : PaneView{};

    if (server.frontend.switcher) {
        if (auto overlay = switcher_overlay(server)) {
            // The box is drawn over a copy, never into the window's own screen.
            source.owned.emplace(pane.rows, pane.cols, 0, Screen::Kind::Remote);
            if (viewed) source.owned->feed(viewed->state_formatted());
            source.owned->feed(*overlay);
            source.screen = &*source.owned;
            source.view = viewed_view;
            return;
        }
    }
    if (server.frontend.help.open) {
        if (auto help = render_help(server.frontend.help.offset, pane.rows, pane.cols, server.frontend.prefix.name)) {
            source.owned.emplace(std::move(*help));
            source.screen = &*source.owned;
            source.view = PaneView{PaneKind::Help, 0, 0};
            return;
        }
    }
    source.view = viewed_view;
    if (!viewed) return;
    source.screen = viewed;
    const auto& scrollback = server.frontend.scrollback;
    const bool scrolling = scrollback.active && scrollback.offset != 0 &&
                           server.frontend.view == View{scrollback.machine, scrollback.window};
    guard.set(*viewed, scrolling ? scrollback.offset : 0);
    source.scrolled_back = scrolling && viewed->scrollback_offset() != 0;
}

// A screen that is not the pane's size (a peer sized it last) is cut or
// padded to the pane.
void fit_row(std::vector<Cell>& row, int cols) {
    if (int(row.size()) > cols) {
        row.resize(size_t(cols));
        if (!row.empty() && row.back().width == 2) row.back() = Cell{' ', row.back().attrs, 1};
    } else if (int(row.size()) < cols) {
        row.resize(size_t(cols), Cell{});
    }
}

// Every echoed key compares the whole pane with what was sent, so the
// comparison is done a word at a time where the cell's layout allows it:
// three words, with the two padding bytes of the last masked out.
constexpr bool CELLS_AS_WORDS = sizeof(Cell) == 24 && offsetof(Cell, attrs) == 4 && offsetof(Cell, width) == 22 &&
                                sizeof(Attrs) == 18 && offsetof(Attrs, overline) == 14 && offsetof(Attrs, link) == 16 &&
                                std::endian::native == std::endian::little;

bool same_cells(std::span<const Cell> a, const Cell* b) {
    if constexpr (CELLS_AS_WORDS) {
        constexpr uint64_t LAST_WORD = 0x00FFFFFF00FFFFFFull;  // bytes 19 and 23 are padding
        for (size_t i = 0; i < a.size(); ++i) {
            uint64_t x[3], y[3];
            std::memcpy(x, &a[i], sizeof x);
            std::memcpy(y, &b[i], sizeof y);
            if (((x[0] ^ y[0]) | (x[1] ^ y[1]) | ((x[2] ^ y[2]) & LAST_WORD)) != 0) return false;
        }
        return true;
    }
    return std::equal(a.begin(), a.end(), b);
}

// Where the cells that differ in a row are exactly plain ASCII text in the
// default pen starting at `from` (a key echoed at the cursor), the column
// just past them; otherwise nothing.
std::optional<int> plain_run_from(std::span<const Cell> sent, std::span<const Cell> now, int from) {
    const auto differs = [&](size_t i) { return !same_cells(now.subspan(i, 1), &sent[i]); };
    if (from < 0 || size_t(from) >= now.size() || !differs(size_t(from))) return std::nullopt;
    for (size_t i = 0; i < size_t(from); ++i)
        if (differs(i)) return std::nullopt;
    size_t end = now.size();
    while (end > size_t(from) && !differs(end - 1)) --end;
    for (size_t i = size_t(from); i < end; ++i) {
        const Cell& c = now[i];
        if (c.ch < 0x20 || c.ch > 0x7e || c.width != 1 || !c.attrs.is_default()) return std::nullopt;
    }
    return int(end);
}

// Plain text typed at the cursor: written where it starts, and kept so that
// a frame with nothing else in it can be the text alone.
struct Typed {
    int row = -1, from = 0, end = 0;
    std::string text;
};

// `cells`, typed at column `from` of pane row `row`.
void add_typed(std::string& body, std::optional<Typed>& typed, int row, int from, std::span<const Cell> cells,
               int col_offset) {
    typed.emplace(Typed{row, from, from + int(cells.size()), {}});
    for (const Cell& c : cells) typed->text += char(c.ch);
    append_cursor_position(body, row + 1, from + 1 + col_offset);
    body += "\x1b[0m";
    body += typed->text;
}

InputModes modes_of(const Screen* screen) {
    if (!screen) return {};
    return {screen->application_keypad(), screen->application_cursor_keys(), screen->bracketed_paste(),
            screen->mouse_mode() == MouseMode::AnyMotion};
}

void append_modes(std::string& out, const std::optional<InputModes>& sent, const InputModes& now) {
    if (!sent || sent->application_keypad != now.application_keypad) out += now.application_keypad ? "\x1b=" : "\x1b>";
    if (!sent || sent->application_cursor_keys != now.application_cursor_keys)
        out += now.application_cursor_keys ? "\x1b[?1h" : "\x1b[?1l";
    if (!sent || sent->bracketed_paste != now.bracketed_paste)
        out += now.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
    if (!sent || sent->any_motion_mouse != now.any_motion_mouse)
        out += now.any_motion_mouse ? "\x1b[?1003h" : "\x1b[?1003l\x1b[?1000h\x1b[?1002h";
}

// The terminal's title: the viewed window's number and label, and the title
// its program set, if any. Only printable text reaches the terminal.
std::string terminal_title(FrontendParts server) {
    if (!server.frontend.view) return "ruk";
    std::string text;
    std::string program_title;
    if (server.frontend.view->machine == 0) {
        Window* window = find_window(server.local, server.frontend.view->window);
        if (!window) return "ruk";
        text = std::to_string(window->number) + ":" + (window->name ? *window->name : process_display_name(*window));
        program_title = window->screen.title();
    } else {
        const Machine* machine = find_machine(server.remote, server.frontend.view->machine);
        if (!machine) return "ruk";
        for (const auto& info : machine->windows) {
            if (info.id != server.frontend.view->window) continue;
            text = std::to_string(info.index) + ":" + (info.name ? *info.name : info.process) + "@" +
                   machine_display_name(server, machine->id);
        }
        if (const Screen* screen = remote_view_screen(server.remote, server.frontend)) program_title = screen->title();
    }
    if (!program_title.empty() && program_title != text) text += " - " + program_title;
    return sanitize_text(text);
}

bool clipboard_enabled() { return !setting_is_off(join_path(config_dir(), "clipboard")); }

// The sidebar and the status bar where they differ from what `state` drew.
void compose_panels(FrontendParts server, FrameState& state, std::string& body, bool full, bool sidebar_shown,
                    int pane_rows) {
    if (sidebar_shown) {
        SidebarInput input = sidebar_input(server);
        const FrameState::SidebarDrawn drawn{pane_rows, server.frontend.sidebar_scroll};
        if (full || input != state.sidebar_input || drawn != state.sidebar_drawn) {
            Sidebar sidebar = build_sidebar(input, SIDEBAR_WIDTH, pane_rows, server.frontend.sidebar_scroll);
            if (full || sidebar.lines != state.sidebar) {
                for (size_t i = 0; i < sidebar.lines.size(); ++i) {
                    append_cursor_position(body, int(i) + 1, 1);
                    body += "\x1b[0m";
                    body += sidebar.lines[i];
                    body += "\x1b[0;38;5;238m│";
                }
                state.sidebar = std::move(sidebar.lines);
            }
            state.sidebar_targets = std::move(sidebar.targets);
            state.sidebar_input = std::move(input);
            state.sidebar_drawn = drawn;
        }
    } else {
        state.sidebar.clear();
        state.sidebar_targets.clear();
        state.sidebar_input = {};
    }

    if (StatusBarInput input = status_bar_input(server); full || input != state.status_input) {
        StatusBar status = build_status_bar(input);
        if (full || status.line != state.status) {
            append_cursor_position(body, server.frontend.size.rows, 1);
            body += "\x1b[0m";
            body += status.line;
            body += "\x1b[0m";
            state.status = std::move(status.line);
        }
        state.status_hits = std::move(status.hits);
        state.status_input = std::move(input);
    }
}

}  // namespace

void FrameState::forget() {
    drawn = false;
    sidebar.clear();
    status.clear();
    sidebar_targets.clear();
    status_hits.clear();
}

std::string render_frame(FrontendParts server, FrameState& state, bool viewed_only) {
    const TermSize pane = pane_size(server.frontend.size);
    const bool sidebar_shown = has_sidebar(server.frontend.size);
    const int col_offset = sidebar_shown ? SIDEBAR_COLS : 0;

    PaneSource source;
    OffsetGuard guard;
    choose_source(server, pane, source, guard);
    const Screen* screen = source.screen;

    const bool full = !state.drawn || state.size != server.frontend.size || state.view != source.view ||
                      state.pane.rows != pane.rows || state.pane.cols != pane.cols;

    // A program in the middle of a synchronized frame: the pane stays as it
    // was sent, for a while.
    bool hold = false;
    const auto now = std::chrono::steady_clock::now();
    if (screen && !source.owned && !full && screen == state.pane_screen && screen->synchronized_output()) {
        if (!state.held_since) state.held_since = now;
        hold = now - *state.held_since < SYNC_BOUND;
        if (hold) server.frontend.redraw_at = *state.held_since + SYNC_BOUND;
    } else {
        state.held_since.reset();
    }

    std::string body;
    if (full) {
        body += "\x1b[0m\x1b[H\x1b[2J";
        if (!state.mouse_reporting_sent) {
            body += MOUSE_AND_FOCUS_REPORTING;
            state.mouse_reporting_sent = true;
        }
        state.pane.rows = pane.rows;
        state.pane.cols = pane.cols;
        state.pane.cells.assign(size_t(pane.rows) * size_t(pane.cols), Cell{});
    }
    const InputModes modes = hold ? state.modes.value_or(InputModes{}) : modes_of(screen);
    append_modes(body, state.modes, modes);
    state.modes = modes;

    // Pane rows: compared cell by cell; only a changed row is formatted. A full
    // redraw compares against blank rows, so every non-blank cell is written.
    auto& row = state.row_scratch;
    // A frame whose only change is plain text typed at the cursor can be that
    // text alone: the terminal's cursor is there and its pen is the default.
    std::optional<Typed> typed;
    size_t rows_changed = 0;
    const size_t before_rows = body.size();
    // Only a window's own screen lives from frame to frame; a copy made for
    // an overlay is new each time.
    const bool same_screen = !full && screen && !source.owned && screen == state.pane_screen;
    const bool unchanged = hold || (same_screen && screen->generation() == state.pane_generation);
    state.row_stamps.resize(size_t(pane.rows));
    for (int r = 0; r < pane.rows && !unchanged; ++r) {
        const uint64_t stamp = screen && !source.owned ? screen->row_stamp(r) : 0;
        if (same_screen && stamp == state.row_stamps[size_t(r)]) continue;
        const uint64_t seen = std::exchange(state.row_stamps[size_t(r)], stamp);
        Cell* sent = state.pane.cells.data() + size_t(r) * size_t(pane.cols);
        if (same_screen && screen->cols() == pane.cols && r == state.pane.cursor.row && !state.pane.cursor_hidden) {
            // The row the cursor stands on, changed by one block of output:
            // only the columns the screen says it touched are read, so an
            // echoed key costs those cells, not the row.
            const auto [from, to] = screen->changed_columns(r, seen);
            if (to - from < pane.cols) {
                screen->row_cells(r, from, to, row);
                const std::span<const Cell> before(sent + from, row.size());
                if (same_cells(row, before.data())) continue;
                const int at = state.pane.cursor.col - from;
                if (auto end = plain_run_from(before, row, at)) {
                    ++rows_changed;
                    add_typed(body, typed, r, state.pane.cursor.col,
                              std::span<const Cell>(row).subspan(size_t(at), size_t(*end - at)), col_offset);
                    std::copy(row.begin(), row.end(), sent + from);
                    continue;
                }
            }
        }
        if (screen) screen->row_cells(r, row);
        else row.assign(size_t(pane.cols), Cell{});
        fit_row(row, pane.cols);
        if (!full && same_cells(row, sent)) continue;
        ++rows_changed;
        std::optional<int> typed_end;
        if (!full && r == state.pane.cursor.row && !state.pane.cursor_hidden)
            typed_end = plain_run_from(std::span<const Cell>(sent, row.size()), row, state.pane.cursor.col);
        if (typed_end) {
            const int at = state.pane.cursor.col;
            add_typed(body, typed, r, at, std::span<const Cell>(row).subspan(size_t(at), size_t(*typed_end - at)),
                      col_offset);
        } else {
            // row_diff writes every position as ESC [ row ; col H with both
            // numbers, the column already shifted past the sidebar.
            body += row_diff(full ? std::span<const Cell>{} : std::span<const Cell>(sent, row.size()), row, r,
                             col_offset, screen);
        }
        std::copy(row.begin(), row.end(), sent);
    }

    const size_t after_rows = body.size();

    if (!hold) {
        state.pane_screen = source.owned ? nullptr : screen;
        state.pane_generation = screen ? screen->generation() : 0;
    }

    // The sidebar and the status bar are drawn from plain descriptions: the
    // same description draws the same lines, so most frames (a window's
    // output) only describe them, and an echo's does not even that.
    const bool keep_panels = viewed_only && !full && !state.panels_stale;
    state.panels_stale = false;
    if (!keep_panels) compose_panels(server, state, body, full, sidebar_shown, pane.rows);

    // The cursor is shown only where the program has it: inside the pane, on
    // the live screen, and not hidden by the program.
    CursorPos cursor;
    bool visible = true;
    if (hold) {
        cursor = state.pane.cursor;
        visible = !state.pane.cursor_hidden;
    } else if (screen) {
        cursor = screen->cursor();
        visible = !screen->cursor_hidden();
    }
    const bool inside = cursor.row >= 0 && cursor.row < pane.rows && cursor.col >= 0 && cursor.col < pane.cols;
    visible = visible && !source.scrolled_back && (inside || hold);
    cursor.row = std::clamp(cursor.row, 0, int(pane.rows) - 1);
    cursor.col = std::clamp(cursor.col, 0, int(pane.cols) - 1);

    const bool cursor_changed = full || cursor != state.pane.cursor || visible == state.pane.cursor_hidden;
    state.drawn = true;
    state.size = server.frontend.size;
    state.view = source.view;
    state.pane.cursor = cursor;
    state.pane.cursor_hidden = !visible;
    // The cursor's shape and the terminal's title follow the viewed window.
    const int shape = screen && !hold ? screen->cursor_shape() : state.cursor_shape;
    if (shape != state.cursor_shape) {
        body += "\x1b[" + std::to_string(shape) + " q";
        state.cursor_shape = shape;
    }
    std::string title = terminal_title(server);
    if (title != state.title) {
        body += "\x1b]2;" + title + "\x1b\\";
        state.title = std::move(title);
    }
    if (body.empty() && !cursor_changed) return {};

    std::string pen = screen ? screen->pen_formatted() : std::string();
    const bool pen_was_plain = state.pen.empty();
    state.pen = pen;
    if (typed && rows_changed == 1 && before_rows == 0 && body.size() == after_rows && visible &&
        cursor == CursorPos{typed->row, typed->end} && pen.empty() && pen_was_plain)
        return std::move(typed->text);

    std::string out;
    out.reserve(body.size() + 64);
    out += "\x1b[?2026h\x1b[?25l";
    out += body;
    out += "\x1b[0m";
    append_cursor_position(out, cursor.row + 1, cursor.col + 1 + col_offset);
    out += pen;
    if (visible) out += "\x1b[?25h";
    out += "\x1b[?2026l";
    return out;
}

std::optional<std::vector<uint8_t>> render_client(FrontendParts server, bool viewed_only) {
    if (!server.frontend.client) return std::nullopt;
    Client& client = *server.frontend.client;
    // Marked before any reason to skip this frame: the next one composes them.
    if (!viewed_only && client.frame) client.frame->panels_stale = true;
    if (client.queue && client.queue->waiting() > SKIP_FRAME_BACKLOG) return std::nullopt;
    // A terminal that has not taken the last frame whole gets no new one; the
    // next is drawn once it has (a Redraw), against what it really got.
    if (client.terminal && client.terminal->waiting() > 0) return std::nullopt;
    if (!client.frame) client.frame = std::make_shared<FrameState>();
    // What the viewed program sent for the terminal itself goes ahead of the
    // frame: its clipboard writes and its bells.
    std::string bytes;
    if (Screen* viewed = viewed_screen(server)) {
        auto signals = viewed->take_signals();
        if (!signals.clipboard.empty() && clipboard_enabled()) bytes += signals.clipboard;
        if (signals.bells > 0) bytes += '\a';
    }
    // The terminal encodes keys as the viewed program asked.
    const Screen* viewed = viewed_screen(server);
    const uint32_t flags = viewed ? viewed->keyboard_flags() : 0;
    if (server.frontend.terminal_has_keyboard_protocol && flags != server.frontend.terminal_keyboard_flags) {
        bytes += "\x1b[=" + std::to_string(flags) + ";1u";
        server.frontend.terminal_keyboard_flags = flags;
    }
    const int other_keys = viewed ? viewed->modify_other_keys() : 0;
    if (other_keys != server.frontend.terminal_modify_other_keys) {
        bytes += other_keys > 0 ? "\x1b[>4;" + std::to_string(other_keys) + "m" : std::string("\x1b[>4m");
        server.frontend.terminal_modify_other_keys = other_keys;
    }
    bytes += render_frame(server, *client.frame, viewed_only);
    if (bytes.empty()) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void forget_previous_frame(FrontendParts server) {
    if (server.frontend.client && server.frontend.client->frame) server.frontend.client->frame->forget();
}

bool draw_on_client(Client& client, std::span<const uint8_t> bytes) {
    if (client.terminal) return client.terminal->send(bytes);
    return client.queue->send(protocol::encode_server_message(protocol::server::Output{{bytes.begin(), bytes.end()}}));
}

void detach_client(FrontendState& frontend, std::string_view reason) {
    static constexpr std::string_view FOCUS_OFF = "\x1b[?1004l";
    if (!frontend.client) return;
    if (auto& terminal = frontend.client->terminal) {
        // The rest of a frame the terminal had no room for goes ahead of the
        // Detach, for the client to write before it restores the terminal: a
        // sequence cut in half would garble what it writes.
        if (auto unsent = terminal->take_unsent(); !unsent.empty())
            frontend.client->queue->send(protocol::encode_server_message(protocol::server::Output{std::move(unsent)}));
        terminal.reset();
    }
    frontend.client->queue->send(
        protocol::encode_server_message(protocol::server::Output{protocol::Bytes(FOCUS_OFF.begin(), FOCUS_OFF.end())}));
    frontend.client->queue->send(protocol::encode_server_message(protocol::server::Detach{std::string(reason)}));
    frontend.client.reset();  // the writer sends what is queued, then lets go of the socket
}

}  // namespace ruk
