#include "frontend/compose.h"

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

#include "core/layout.h"
#include "frontend/compose_state.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "server/handlers.h"
#include "server_fixture.h"
#include "test_support.h"
#include "util/fd.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

// A window whose screen has the pane's size, as a real one would.
Window& add_window(Server& server, uint32_t number, std::string name) {
    Window& window = test::add_window(server, number, std::move(name));
    const TermSize pane = pane_size(server.frontend.size);
    window.screen.resize(pane.rows, pane.cols);
    return window;
}

// Everything a terminal shows that a frame is responsible for.
void expect_same_terminal(const Screen& got, const Screen& want) {
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    for (int r = 0; r < got.rows(); ++r) {
        SCOPED_TRACE("terminal row " + std::to_string(r));
        EXPECT_EQ(got.row_cells(r), want.row_cells(r));
    }
    EXPECT_EQ(got.cursor(), want.cursor());
    EXPECT_EQ(got.cursor_hidden(), want.cursor_hidden());
    EXPECT_EQ(got.application_keypad(), want.application_keypad());
    EXPECT_EQ(got.application_cursor_keys(), want.application_cursor_keys());
    EXPECT_EQ(got.bracketed_paste(), want.bracketed_paste());
    EXPECT_EQ(got.mouse_mode(), want.mouse_mode());
    EXPECT_EQ(got.mouse_encoding(), want.mouse_encoding());
}

// A user's terminal that has been sent every frame so far.
struct Terminal {
    Screen screen;
    FrameState frame;

    explicit Terminal(TermSize size) : screen(size.rows, size.cols, 0) {}

    std::string render(Server& server) {
        if (screen.rows() != server.frontend.size.rows || screen.cols() != server.frontend.size.cols)
            screen.resize(server.frontend.size.rows, server.frontend.size.cols);
        std::string bytes = render_frame(server, frame);
        screen.feed(bytes);
        return bytes;
    }

    // The terminal must look as if the whole picture had just been drawn on a
    // fresh one, and its pane must be the viewed screen cell for cell.
    void check(Server& server, const Screen* pane_source) {
        Screen fresh(server.frontend.size.rows, server.frontend.size.cols, 0);
        FrameState first;
        fresh.feed(render_frame(server, first));
        expect_same_terminal(screen, fresh);

        const TermSize pane = pane_size(server.frontend.size);
        const int offset = has_sidebar(server.frontend.size) ? SIDEBAR_COLS : 0;
        for (int r = 0; r < pane.rows; ++r) {
            SCOPED_TRACE("pane row " + std::to_string(r));
            auto want = pane_source ? pane_source->row_cells(r) : std::vector<Cell>(size_t(pane.cols));
            auto row = screen.row_cells(r);
            EXPECT_EQ(std::vector<Cell>(row.begin() + offset, row.end()), want);
        }
        if (!pane_source) {  // an empty pane, with its cursor home
            EXPECT_EQ(screen.cursor(), (CursorPos{0, offset}));
            EXPECT_FALSE(screen.cursor_hidden());
        } else if (pane_source->scrollback_offset() == 0 && !pane_source->cursor_hidden()) {
            EXPECT_EQ(screen.cursor(), (CursorPos{pane_source->cursor().row, pane_source->cursor().col + offset}));
            EXPECT_FALSE(screen.cursor_hidden());
        } else {
            EXPECT_TRUE(screen.cursor_hidden());
        }
    }
};

void resize_client(Server& server, TermSize size) {
    server.frontend.size = size;
    const TermSize pane = pane_size(size);
    for (auto& w : server.local.windows) w->screen.resize(pane.rows, pane.cols);
}

TEST(RenderFrame, IncrementalFramesRebuildThePicture) {
    Server server;
    server.core.host_name = "devbox";
    server.frontend.size = {12, 80};
    Window& shell = add_window(server, 0, "shell");
    Window& editor = add_window(server, 1, "editor");
    server.frontend.view = View{0, shell.id};
    Terminal terminal(server.frontend.size);

    struct Step {
        std::string what;
        std::function<void()> change;
        std::function<const Screen*()> pane;
    };
    auto shell_pane = [&] { return &shell.screen; };
    auto editor_pane = [&] { return &editor.screen; };
    const Step steps[] = {
        {"first frame", [] {}, shell_pane},
        {"prompt", [&] { shell.screen.feed("\x1b[1;32muser@devbox\x1b[0m:~$ "); }, shell_pane},
        {"typing", [&] { shell.screen.feed("ls -l"); }, shell_pane},
        {"scrolling output",
         [&] {
             for (int i = 0; i < 40; ++i)
                 shell.screen.feed("\r\nline " + std::to_string(i) + " \x1b[4" + std::to_string(i % 8) +
                                   "mcolour\x1b[0m 漢字");
         },
         shell_pane},
        {"erasing", [&] { shell.screen.feed("\x1b[3;1H\x1b[K\x1b[5;3H\x1b[1K\x1b[J"); }, shell_pane},
        {"lines inserted and deleted in a scrolling region",
         [&] { shell.screen.feed("\x1b[2;6r\x1b[3;1H\x1b[2L\x1b[5;1H\x1b[M\x1b[2S\x1b[r\x1b[9;1H"); }, shell_pane},
        // A new screen where the old one was (as when a window's screen is
        // rebuilt): no row of it may pass for the old one's.
        {"a new screen in the same place",
         [&] {
             const TermSize pane = pane_size(server.frontend.size);
             shell.screen = Screen(pane.rows, pane.cols);
             shell.screen.feed("fresh\r\n$ ");
         },
         shell_pane},
        {"switch window",
         [&] {
             editor.screen.feed("\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1003h\x1b[2;4H\x1b[7mediting\x1b[0m");
             server.frontend.view = View{0, editor.id};
         },
         editor_pane},
        // The same characters drawn again, each time with one more thing
        // about them changed: every field of a cell must count.
        {"plain again", [&] { editor.screen.feed("\x1b[2;4H\x1b[0mediting"); }, editor_pane},
        {"bold", [&] { editor.screen.feed("\x1b[2;4H\x1b[1mediting"); }, editor_pane},
        {"overlined", [&] { editor.screen.feed("\x1b[2;4H\x1b[53mediting"); }, editor_pane},
        {"linked", [&] { editor.screen.feed("\x1b[2;4H\x1b]8;;http://example.com\x1b\\editing"); }, editor_pane},
        {"underline coloured",
         [&] { editor.screen.feed("\x1b[2;4H\x1b[4:3;58;5;9;38;2;1;2;3;48;5;17mediting\x1b]8;;\x1b\\\x1b[0m"); },
         editor_pane},
        {"agent appears",
         [&] {
             editor.agent = Agent{};
             editor.agent->runtime = Runtime::Claude;
             editor.agent->state = AgentState::Working;
             editor.agent->location = protocol::Location{"/src/api", "main"};
         },
         editor_pane},
        {"spinner turns", [&] { ++server.core.tick; }, editor_pane},
        {"status message",
         [&] {
             server.core.status_message = StatusMessage{"window 3 is gone", server.core.tick + 6};
         },
         editor_pane},
        {"hidden cursor and modes off", [&] { editor.screen.feed("\x1b[?25l\x1b[?1l\x1b>\x1b[?1003l\x1b[?1000h"); },
         editor_pane},
        {"back to the shell",
         [&] {
             server.frontend.view = View{0, shell.id};
         },
         shell_pane},
        {"scrolled back",
         [&] {
             server.frontend.scrollback = {true, 0, shell.id, 7, shell.screen.history_lines()};
             shell.screen.set_scrollback_offset(7);
         },
         shell_pane},
        {"live again",
         [&] {
             server.frontend.scrollback = {};
             shell.screen.set_scrollback_offset(0);
         },
         shell_pane},
        {"narrower, no sidebar",
         [&] {
             resize_client(server, {10, 63});
         },
         shell_pane},
        {"typing without sidebar", [&] { shell.screen.feed("\r\n$ echo hi"); }, shell_pane},
        {"wide again",
         [&] {
             resize_client(server, {14, 64});
         },
         shell_pane},
        {"nothing viewed", [&] { server.frontend.view.reset(); }, [] { return static_cast<const Screen*>(nullptr); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        terminal.render(server);
        terminal.check(server, step.pane());
    }
}

// The four input modes and the reporting modes reach the client once, and
// afterwards only when the window changes them.
TEST(RenderFrame, ModesAreSentOnceAndThenOnChange) {
    Server server;
    server.core.host_name = "devbox";
    Window& w = add_window(server, 0, "shell");
    server.frontend.view = View{0, w.id};
    FrameState frame;

    std::string first = render_frame(server, frame);
    for (std::string_view want : {"\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?1004h", "\x1b>", "\x1b[?1l", "\x1b[?2004l",
                                  "\x1b[?1003l\x1b[?1000h\x1b[?1002h"})
        EXPECT_NE(first.find(want), std::string::npos) << want;

    w.screen.feed("\x1b[?2004h");
    std::string second = render_frame(server, frame);
    EXPECT_NE(second.find("\x1b[?2004h"), std::string::npos);
    for (std::string_view absent : {"\x1b[?1006h", "\x1b>", "\x1b[?1l", "\x1b[?1003"})
        EXPECT_EQ(second.find(absent), std::string::npos) << absent;

    // A new size redraws everything, but the terminal keeps its modes.
    frame.forget();
    std::string redraw = render_frame(server, frame);
    EXPECT_NE(redraw.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(redraw.find("\x1b[?1006h"), std::string::npos);
    EXPECT_EQ(redraw.find("\x1b[?2004"), std::string::npos);
}

// A 24x80 client viewing one shell window, and the terminal it draws on.
struct ShellView {
    Server server;
    Window* shell = nullptr;
    std::optional<Terminal> terminal;

    ShellView() {
        server.core.host_name = "devbox";
        server.frontend.size = {24, 80};
        shell = &add_window(server, 0, "shell");
        server.frontend.view = View{0, shell->id};
        terminal.emplace(server.frontend.size);
    }
    // The shell's program writes `bytes`; returns the frame that follows.
    std::string feed(const std::string& bytes) {
        shell->screen.feed(bytes);
        return terminal->render(server);
    }
    void check() { terminal->check(server, &shell->screen); }
};

// Plain text typed at the cursor goes as those characters alone (an echoed
// key costs the terminal one byte); anything more goes as a whole frame of
// the changed row. Either way the terminal ends up as if drawn afresh.
TEST(RenderFrame, TypingAtTheCursorSendsTheTextAlone) {
    struct Case {
        std::string what;
        std::string before;  // fed and drawn first
        std::string typed;
        bool alone;
    };
    const std::string last_column = std::to_string(pane_size(TermSize{24, 80}).cols);
    const Case cases[] = {
        {"a key", "$ ", "x", true},
        {"several keys in one read", "$ ", "ls -l", true},
        {"a key over an old character", "$ abc\x1b[1;3H", "x", true},
        {"coloured", "$ ", "\x1b[31mx\x1b[0m", false},
        {"the program's pen left coloured", "$ ", "\x1b[1mx", false},
        {"the pen back to plain after a coloured frame", "$ \x1b[1m", "\x1b[0mx", false},
        {"a wide character", "$ ", "漢", false},
        {"a letter beyond ASCII", "$ ", "é", false},
        {"the pen changed after the key", "$ ", "x\x1b[1m", false},
        {"into the last column", "\x1b[1;" + last_column + "H", "x", false},
        {"a line end", "$ ", "x\r\n", false},
        {"elsewhere on the row", "$ ", "\x1b[1;20Hx\x1b[1;3H", false},
        {"on another row", "$ ", "\x1b[3;1Hx\x1b[1;3H", false},
        {"with the cursor hidden", "\x1b[?25l$ ", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShellView view;
        ASSERT_FALSE(view.feed(c.before).empty());

        const std::string bytes = view.feed(c.typed);
        if (c.alone) {
            EXPECT_EQ(bytes, c.typed);
        } else {
            EXPECT_TRUE(bytes.starts_with("\x1b[?2026h\x1b[?25l")) << bytes;
            EXPECT_TRUE(bytes.ends_with("\x1b[?2026l")) << bytes;
            EXPECT_EQ(bytes.find("│"), std::string::npos) << "sidebar resent";
        }
        view.check();
    }
}

// Typing while anything else changes sends a whole frame: the status bar
// moving with it must not be lost.
TEST(RenderFrame, TypingWithTheStatusBarChangingSendsAFrame) {
    ShellView view;
    view.feed("$ ");

    view.server.core.status_message = StatusMessage{"window 3 is gone", view.server.core.tick + 6};
    const std::string bytes = view.feed("x");
    EXPECT_TRUE(bytes.starts_with("\x1b[?2026h")) << bytes;
    EXPECT_NE(bytes.find("window 3 is gone"), std::string::npos) << bytes;
    view.check();
}

// Through the loop: a batch of only the viewed window's output keeps the
// sidebar and the status bar as composed, and any other output composes
// them again. The client's terminal, fed every frame, must look as a fresh
// drawing would after each batch.
TEST(RenderFrame, OnlyTheViewedWindowsOutputKeepsThePanels) {
    ShellView view;  // its terminal is fed the frames the loop sends
    Server& server = view.server;
    Window& shell = *view.shell;
    Window& other = add_window(server, 1, "other");
    Fd ours = test::attach_socket_client(server);
    protocol::FrameReader reader(ours.get());
    // Runs one batch and returns the frame it sent (every batch here sends one).
    auto batch = [&](WindowId window, const std::string& output) {
        (void)handle_event(server, event::WindowOutput{window, std::vector<uint8_t>(output.begin(), output.end())});
        after_batch(server);
        auto frame = reader.next();
        if (!frame || !*frame) return std::string("(no frame)");
        auto message = protocol::decode_server_message(**frame);
        auto* out = message ? std::get_if<protocol::server::Output>(&*message) : nullptr;
        if (!out) return std::string("(not output)");
        const std::string bytes(out->bytes.begin(), out->bytes.end());
        view.terminal->screen.feed(bytes);
        return bytes;
    };
    auto check = [&](const std::string& what) {
        SCOPED_TRACE(what);
        view.check();
    };

    batch(shell.id, "$ ");
    check("the first frame");
    EXPECT_EQ(batch(shell.id, "x"), "x");
    check("an echo");
    batch(other.id, "\a");
    check("a bell in the other window, marked on the status bar");
    EXPECT_EQ(batch(shell.id, "y"), "y");
    check("another echo");
}

TEST(RenderFrame, AnUnchangedPictureSendsNothing) {
    Server server;
    server.core.host_name = "devbox";
    Window& w = add_window(server, 0, "shell");
    w.agent = Agent{};
    w.agent->state = AgentState::Idle;
    w.screen.feed("$ ");
    server.frontend.view = View{0, w.id};
    FrameState frame;
    ASSERT_FALSE(render_frame(server, frame).empty());
    EXPECT_EQ(render_frame(server, frame), "");
    ++server.core.tick;  // an idle agent has no spinner to turn
    EXPECT_EQ(render_frame(server, frame), "");

    // Moving only the cursor is a change.
    w.screen.feed("\x1b[3;5H");
    EXPECT_EQ(render_frame(server, frame), "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[3;30H\x1b[?25h\x1b[?2026l");
}

// A program's synchronized frame reaches the terminal whole: nothing of it
// while the program holds mode 2026, all of it once it lets go, and a frame
// that never ends is drawn after a short bound.
TEST(RenderFrame, SynchronizedOutputIsShownWhole) {
    Server server;
    server.frontend.size = {12, 80};
    Window& w = add_window(server, 0, "shell");
    server.frontend.view = View{0, w.id};
    Terminal terminal(server.frontend.size);
    terminal.render(server);
    auto shown = [&](std::string_view text) {
        return terminal.screen.visible_rows_text()[0].find(text) != std::string::npos;
    };

    w.screen.feed("\x1b[?2026hfirst half");
    terminal.render(server);
    EXPECT_FALSE(shown("first"));
    EXPECT_TRUE(server.frontend.redraw_at);
    w.screen.feed(", second half\x1b[?2026l");
    terminal.render(server);
    EXPECT_TRUE(shown("first half, second half"));

    w.screen.feed("\x1b[?2026h never ended");
    terminal.render(server);
    EXPECT_FALSE(shown("never"));
    EXPECT_TRUE(test::wait_for([&] {
        terminal.render(server);
        return shown("never ended");
    }));
}

// A client that has not read what it was sent gets no new frame, and the
// frame it gets later is still a difference against what it was last sent.
TEST(RenderClient, WaitsForAClientThatIsFarBehind) {
    Server server;
    server.core.host_name = "devbox";
    Window& w = add_window(server, 0, "shell");
    server.frontend.view = View{0, w.id};
    Fd reader = test::attach_socket_client(server);
    ASSERT_TRUE(render_client(server));

    server.frontend.client->queue->send(std::vector<uint8_t>(3u << 20, 'x'));
    ASSERT_TRUE(test::wait_for([&] { return server.frontend.client->queue->waiting() > (1u << 20); }));
    w.screen.feed("hello");
    EXPECT_FALSE(render_client(server));
    EXPECT_FALSE(server.frontend.client->frame->pane.row(0)[0] == w.screen.cell(0, 0));
    server.frontend.client->queue->shutdown();
}

}  // namespace
}  // namespace ruk
