// The attach client as a user meets it: the real `ruk` in a real terminal.
// Against a stand-in server the tests see every frame the client sends and
// choose every frame it receives; against the real server they follow the
// lifecycle: taking over, being taken over, the server killed from outside,
// the last window exiting, and a nested attach refused inside a window.
#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <variant>

#include "protocol/messages.h"
#include "sys/sys.h"
#include "terminal_harness.h"
#include "test_support.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using protocol::ClientMessage;
using test::RukHome;
using test::Terminal;

// ---- size changes --------------------------------------------------------------

using Reading = std::optional<sys::TermSize>;
struct SizeStep {
    const char* what;
    Reading now;
    std::optional<std::pair<uint16_t, uint16_t>> sent;  // rows, columns
};

TEST(SizeWatch, ReportsEachChangeOnce) {
    const SizeStep steps[] = {
        {"unchanged", sys::TermSize{30, 100}, {}},
        {"grown", sys::TermSize{40, 120}, std::pair{40, 120}},
        {"seen again", sys::TermSize{40, 120}, {}},
        {"columns only", sys::TermSize{40, 121}, std::pair{40, 121}},
        {"unreadable", std::nullopt, std::pair{24, 80}},
        {"still unreadable", std::nullopt, {}},
        {"readable again at the fallback size", sys::TermSize{24, 80}, std::pair{24, 80}},
        {"too tall", sys::TermSize{32768, 80}, std::pair{24, 80}},
        {"too tall again", sys::TermSize{32768, 80}, {}},
        {"largest allowed", sys::TermSize{32767, 32767}, std::pair{32767, 32767}},
    };
    SizeWatch watch(sys::TermSize{30, 100});
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto got = watch.observe(step.now);
        ASSERT_EQ(got.has_value(), step.sent.has_value());
        if (got) {
            EXPECT_EQ(std::pair(got->rows, got->cols), *step.sent);
        }
    }
}

// ---- a stand-in server -----------------------------------------------------------

// Listens on the home's socket in place of a server, answers the upgrade
// offer every client makes first, and keeps the attaching connection.
class FakeServer {
public:
    explicit FakeServer(const RukHome& home) {
        ::mkdir(home.runtime_dir().c_str(), 0700);
        auto listener = sys::listen_unix(home.socket_path());
        EXPECT_TRUE(listener) << listener.error().message;
        if (listener) m_listener = std::move(*listener);
    }

    std::optional<protocol::client::Attach> accept_client() {
        while (m_listener) {
            pollfd ready{m_listener.get(), POLLIN, 0};
            if (::poll(&ready, 1, 30000) != 1) break;
            auto conn = sys::accept_unix(m_listener.get());
            if (!conn) break;
            (void)sys::set_recv_timeout(conn->get(), 30s);
            auto reader = std::make_unique<protocol::FrameReader>(conn->get());
            auto first = protocol::read_client_message(*reader);
            if (!first || !*first) continue;
            if (const auto* attach = std::get_if<protocol::client::Attach>(&**first)) {
                m_conn = std::move(*conn);
                m_reader = std::move(reader);
                return *attach;
            }
            (void)protocol::write_server_message(conn->get(), protocol::server::Reply{true, "current"});
        }
        ADD_FAILURE() << "no client attached";
        return std::nullopt;
    }

    std::optional<ClientMessage> next() {
        if (!m_reader) return std::nullopt;
        auto message = protocol::read_client_message(*m_reader);
        if (!message || !*message) return std::nullopt;
        return std::move(**message);
    }

    // Reads `Input` frames until this many bytes have come; the terminal may
    // hand them over in more than one read.
    std::string input(size_t length) {
        std::string bytes;
        while (bytes.size() < length) {
            auto message = next();
            const auto* input = message ? std::get_if<protocol::client::Input>(&*message) : nullptr;
            if (!input) {
                ADD_FAILURE() << "expected input after \"" << bytes << "\"";
                break;
            }
            bytes.append(input->bytes.begin(), input->bytes.end());
        }
        return bytes;
    }

    void send(const protocol::ServerMessage& message) {
        EXPECT_TRUE(protocol::write_server_message(m_conn.get(), message));
    }
    void send_raw(std::string_view bytes) { EXPECT_TRUE(sys::write_all(m_conn.get(), bytes)); }
    void send_output(std::string_view bytes) {
        send(protocol::server::Output{protocol::Bytes(bytes.begin(), bytes.end())});
    }
    void hang_up() {
        m_reader.reset();
        m_conn.reset();
    }

private:
    Fd m_listener, m_conn;
    std::unique_ptr<protocol::FrameReader> m_reader;
};

ClientMessage resize(uint16_t rows, uint16_t cols) { return protocol::client::Resize{rows, cols}; }

void expect_same_settings(const std::optional<termios>& got, const std::optional<termios>& want) {
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->c_iflag, want->c_iflag);
    EXPECT_EQ(got->c_oflag, want->c_oflag);
    EXPECT_EQ(got->c_cflag, want->c_cflag);
    EXPECT_EQ(got->c_lflag, want->c_lflag);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->c_cc), NCCS),
              std::string(reinterpret_cast<const char*>(want->c_cc), NCCS));
}

void expect_usable_screen(const Terminal& term) {
    const auto modes = term.modes();
    EXPECT_FALSE(modes.alt_screen);
    EXPECT_TRUE(modes.cursor_visible);
    EXPECT_EQ(modes.mouse, 0);
}

TEST(AttachClient, RelaysBothWaysAndGivesTheTerminalBack) {
    RukHome home;
    FakeServer server(home);
    // An empty RUK is no reason to refuse.
    Terminal term(home, {}, {{"RUK", ""}}, 30, 100);
    ASSERT_TRUE(term.started());
    // The client waits for the upgrade answer before it touches the terminal.
    const auto before = term.line_settings();
    const auto attach = server.accept_client();
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->rows, 30);
    EXPECT_EQ(attach->cols, 100);

    ASSERT_TRUE(term.wait_for_bytes(ENTER_SEQUENCE)) << term.raw_output();
    EXPECT_TRUE(term.modes().alt_screen);
    const auto raw = term.line_settings();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->c_lflag & (ICANON | ECHO | ISIG), 0u) << "keys must reach the server untouched";

    // Output goes to the terminal as it is: modes switch, a character split
    // between frames arrives whole, and a bare newline is not turned into a
    // carriage return as well.
    server.send_output("\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[Hprice: \xe2\x82");
    server.send_output(
        "\xac"
        "5\x1b[2;1Ha\nb\x1b[38;5;114mc");
    ASSERT_TRUE(term.wait_for_text("price: €5")) << term.screen();
    ASSERT_TRUE(term.wait_for([&] { return term.row(2) == " bc"; })) << term.screen();
    EXPECT_EQ(term.row(1), "a");
    EXPECT_EQ(term.cell_attrs(2, 2).fg, 114);
    EXPECT_NE(term.modes().mouse, 0);
    EXPECT_FALSE(term.modes().cursor_visible);

    // Keys are forwarded untouched, the prefix key among them.
    term.type(
        "\x02"
        "c\x1b[A");
    EXPECT_EQ(server.input(5),
              "\x02"
              "c\x1b[A");

    // One report per change: a second report of 40x120, for the repeat or
    // otherwise, would arrive before 20x90.
    term.resize(40, 120);
    EXPECT_EQ(server.next(), resize(40, 120));
    term.resize(40, 120);
    term.resize(20, 90);
    EXPECT_EQ(server.next(), resize(20, 90));
    term.type("q");
    EXPECT_EQ(server.input(1), "q");

    const size_t mark = term.mark();
    server.send_output("\x1b[?1004l");
    server.send(protocol::server::Detach{"detached"});
    EXPECT_EQ(term.wait_exit(), 0);
    EXPECT_EQ(term.bytes_since(mark), "\x1b[?1004l" + std::string(RESTORE_SEQUENCE) + "[detached]\r\n");
    expect_usable_screen(term);
    expect_same_settings(term.line_settings(), before);
    EXPECT_TRUE(term.wait_for_text("[detached]"));
}

struct Ending {
    const char* what;
    void (*end)(FakeServer& server, const Terminal& term);
    int status;
    std::string last_line;  // printed after the restore sequence
};

TEST(AttachClient, EveryEndingGivesTheTerminalBack) {
    const Ending endings[] = {
        {"connection lost", [](FakeServer& server, const Terminal&) { server.hang_up(); }, 0, "[lost server]\r\n"},
        {"a frame of no known kind",
         [](FakeServer& server, const Terminal&) { server.send_raw(std::string("\x09\x00\x00\x00\x00", 5)); }, 0,
         "[lost server]\r\n"},
        // Killed from outside: no reason to print, but no raw terminal left behind.
        {"terminated", [](FakeServer&, const Terminal& term) { ::kill(term.pid(), SIGTERM); }, 128 + SIGTERM, ""},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        RukHome home;
        FakeServer server(home);
        Terminal term(home, {});
        ASSERT_TRUE(term.started());
        const auto before = term.line_settings();
        ASSERT_TRUE(server.accept_client());
        ASSERT_TRUE(term.wait_for_bytes(ENTER_SEQUENCE));
        const size_t mark = term.mark();
        ending.end(server, term);
        EXPECT_EQ(term.wait_exit(), ending.status);
        EXPECT_EQ(term.bytes_since(mark), std::string(RESTORE_SEQUENCE) + ending.last_line);
        expect_usable_screen(term);
        expect_same_settings(term.line_settings(), before);
    }
}

TEST(AttachClient, RefusesBeforeStartingAnything) {
    struct Refusal {
        const char* what;
        std::string shell_line;  // run with the built ruk as $0
        test::EnvChanges env;
        std::string message;
    };
    const Refusal refusals[] = {
        {"inside a window",
         "exec \"$0\"",
         {{"RUK", "/elsewhere/default.sock"}},
         "ruk: already inside ruk (unset $RUK to force)"},
        {"input redirected", "exec \"$0\" </dev/null", {}, "ruk: stdin is not a terminal"},
        {"output redirected", "exec \"$0\" >/dev/null", {}, "ruk: not a console"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        RukHome home;
        auto env = home.env();
        env.insert(env.end(), refusal.env.begin(), refusal.env.end());
        Terminal term({"/bin/sh", "-c", refusal.shell_line, RUK_BINARY}, test::environment_with(env));
        EXPECT_EQ(term.wait_exit(), 1);
        EXPECT_EQ(term.row(0), refusal.message) << term.screen();
        EXPECT_TRUE(home.server_pids().empty());
    }
}

// ---- the real server ---------------------------------------------------------------

bool has_window(const RukHome& home) { return !test::pids_with_env("RUK=" + home.socket_path()).empty(); }

TEST(AttachClient, TakenOverByASecondClientThenServerKilled) {
    RukHome home;
    Terminal first(home, {});
    ASSERT_TRUE(first.wait_for_bytes(ENTER_SEQUENCE)) << first.raw_output();
    // The window exists once the server has taken the first client's attach.
    ASSERT_TRUE(test::wait_for([&] { return has_window(home); }));

    Terminal second(home, {});
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_TRUE(first.wait_for_text("[detached (attached elsewhere)]")) << first.screen();
    expect_usable_screen(first);
    ASSERT_TRUE(second.wait_for_bytes(ENTER_SEQUENCE));

    const size_t mark = second.mark();
    const auto killed = home.ruk({"kill-server"});
    EXPECT_EQ(killed.status, 0) << killed.err;
    // kill-server returns once the server is gone, so a `ruk` typed next
    // finds the socket and the lock free.
    EXPECT_TRUE(home.server_pids().empty());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(second.wait_for_text("[server killed]")) << second.screen();
    const std::string tail = second.bytes_since(mark);
    EXPECT_NE(tail.find(std::string(RESTORE_SEQUENCE) + "[server killed]\r\n"), std::string::npos) << tail;
    expect_usable_screen(second);
    const auto settings = second.line_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
    EXPECT_TRUE(settings->c_oflag & OPOST);
    EXPECT_TRUE(home.server_pids().empty());
}

TEST(AttachClient, RefusedInsideItsWindowAndEndsWhenTheLastWindowExits) {
    RukHome home;
    Terminal term(home, {});
    ASSERT_TRUE(term.wait_for_bytes(ENTER_SEQUENCE)) << term.raw_output();
    ASSERT_TRUE(test::wait_for([&] { return has_window(home); }));

    const std::string report = home.dir() / "nested";
    term.type(std::string(RUK_BINARY) + " 2>" + report + "; echo $? >>" + report + "\r");
    EXPECT_TRUE(test::wait_for([&] { return test::read_file(report).ends_with("\n1\n"); }));
    EXPECT_EQ(test::read_file(report), "ruk: already inside ruk (unset $RUK to force)\n1\n");

    term.type("exit\r");
    EXPECT_EQ(term.wait_exit(), 0);
    EXPECT_TRUE(term.wait_for_text("[exited]")) << term.screen();
    expect_usable_screen(term);
}

// The built ruk run by /bin/sh with this line ("$0" is ruk), in the
// environment `Terminal(home, ...)` gives it.
Terminal ruk_through_shell(const RukHome& home, const std::string& shell_line) {
    auto env = home.env();
    env.insert(env.end(), {{"TERM", "xterm-256color"}, {"SHELL", "/bin/sh"}});
    return Terminal({"/bin/sh", "-c", shell_line, RUK_BINARY}, test::environment_with(env));
}

// The terminal emulator goes away under an attached client. Whoever holds the
// terminal (the client relaying, or the server drawing on it) must let the
// client go, and the windows wait for the next attach. A client that ignores
// the hangup, as under nohup, must find out from the terminal itself.
TEST(AttachClient, ATerminalThatGoesAwayLeavesEveryWindowForTheNextAttach) {
    struct Hangup {
        const char* what;
        const char* shell_line;
        int status;  // a client that was let go ends normally
    };
    const Hangup hangups[] = {{"the client dies of the hangup", "exec \"$0\"", 128 + SIGHUP},
                              {"the client ignores the hangup", "trap '' HUP; exec \"$0\"", 0}};
    for (const auto& hangup : hangups) {
        SCOPED_TRACE(hangup.what);
        RukHome home;
        Terminal term = ruk_through_shell(home, hangup.shell_line);
        ASSERT_TRUE(term.wait_for_text("[ruk] 0:")) << term.screen();
        term.type("echo before-$((6*7))\r");
        ASSERT_TRUE(term.wait_for_text("before-42")) << term.screen();
        term.type(
            "\x02"
            "c");
        // Window 1 is shown once its shell's prompt is: after that nothing
        // is drawn until something happens.
        ASSERT_TRUE(term.wait_for([&] {
            return term.row(test::STATUS_ROW).find(" 1:") != std::string::npos &&
                   term.cursor() == test::Cursor{0, test::PANE_COLUMN + 2};
        })) << term.screen();
        const auto servers = home.server_pids();
        ASSERT_EQ(servers.size(), 1u);
        const std::string device = test::descriptor_target(term.pid(), 0);

        term.hang_up();
        EXPECT_EQ(term.wait_exit(10s), hangup.status) << "the client outlived its terminal";
        EXPECT_EQ(home.server_pids(), servers);
        EXPECT_TRUE(test::wait_for([&] { return !test::holds_file(servers[0], device); }))
            << "the server still holds the dead terminal";
        const auto renamed = home.ruk({"rename", "1", "kept"});
        EXPECT_EQ(renamed.status, 0) << renamed.err;

        Terminal again(home, {});
        ASSERT_TRUE(again.wait_for([&] { return again.row(test::STATUS_ROW).find("kept") != std::string::npos; }))
            << again.screen();
        again.type(
            "\x02"
            "0");
        EXPECT_TRUE(again.wait_for_text("before-42")) << again.screen();
    }
}

// Whether the terminal takes no more output: whoever writes to it waits, or
// writes nothing, until it is read.
bool terminal_full(const std::string& device) {
    Fd fd(::open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    pollfd entry{fd.get(), POLLOUT, 0};
    return fd && ::poll(&entry, 1, 0) == 0;
}

// Whether one of the process's threads is in a write to its standard output,
// which waits while the terminal is full, or the process has ended (what it
// wrote fitted after all).
bool writing_to_terminal_or_ended(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = test::read_file(proc + "/stat");
    if (const size_t name_end = stat.rfind(')'); name_end == std::string::npos || stat.substr(name_end + 2, 1) == "Z")
        return true;
    const std::string in_write = std::to_string(SYS_write) + " 0x1 ";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error))
        if (test::read_file(task.path() / "syscall").starts_with(in_write)) return true;
    return false;
}

// Whether a terminal that read these bytes is between escape sequences and
// between the bytes of a character, so that what is written next is read on
// its own and not taken into a sequence left open.
bool ends_between_sequences(std::string_view bytes) {
    enum class State { Ground, Escape, Control, String, StringEscape } state = State::Ground;
    int continuations = 0;
    for (const unsigned char c : bytes) {
        switch (state) {
            case State::Ground:
                if (continuations > 0 && (c & 0xc0) == 0x80) {
                    --continuations;
                    break;
                }
                continuations = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
                if (c == 0x1b) state = State::Escape;
                break;
            case State::Escape:
                if (c == '[') state = State::Control;
                else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') state = State::String;
                else if (c < 0x20 || c > 0x2f) state = State::Ground;  // 0x20-0x2f: intermediates, more follows
                break;
            case State::Control:
                if (c >= 0x40 && c <= 0x7e) state = State::Ground;
                break;
            case State::String:
                if (c == 0x07) state = State::Ground;
                else if (c == 0x1b) state = State::StringEscape;
                break;
            case State::StringEscape: state = c == '\\' ? State::Ground : State::String; break;
        }
    }
    return state == State::Ground && continuations == 0;
}

// Killed while a window floods the screen: the frame being drawn when the
// signal came reaches the terminal whole before the client restores it. A
// frame cut short would leave a sequence open that takes in the restore, and
// the user's shell would come back in a broken terminal.
TEST(AttachClient, TerminatedWhileTheServerDrawsRestoresAfterAWholeFrame) {
    RukHome home;
    // Large frames: the terminal fills up in the middle of one.
    Terminal term(home, {}, {}, 50, 200);
    ASSERT_TRUE(term.wait_for_text("[ruk] 0:")) << term.screen();
    const auto servers = home.server_pids();
    ASSERT_EQ(servers.size(), 1u);
    const std::string device = test::descriptor_target(term.pid(), 0);
    // Every line differs, so that every frame redraws the whole pane.
    term.type("seq -f flood-%.0f 999999999\r");
    ASSERT_TRUE(term.wait_for_text("flood-1")) << term.screen();
    // The terminal stops taking output, so that a frame is cut where it filled up.
    term.stop_reading();
    // Full for a while: a terminal may refuse for a moment while the kernel
    // moves what it holds along, and then take more.
    int full_checks = 0;
    ASSERT_TRUE(test::wait_for([&] { return (full_checks = terminal_full(device) ? full_checks + 1 : 0) >= 5; }));
    ::kill(term.pid(), SIGTERM);
    // Read again only once the client waits to write to the terminal (or is
    // done): by then the server has seen it go and left the rest of the frame
    // to it. Reading sooner would let the server finish the frame itself.
    EXPECT_TRUE(test::wait_for([&] { return writing_to_terminal_or_ended(term.pid()); }));
    term.go_on_reading();
    EXPECT_EQ(term.wait_exit(10s), 128 + SIGTERM);

    const std::string output = term.raw_output();
    const size_t restore = output.rfind(RESTORE_SEQUENCE);
    ASSERT_NE(restore, std::string::npos);
    const std::string_view drawn = std::string_view(output).substr(0, restore);
    const std::string tail(drawn.substr(drawn.size() - std::min<size_t>(drawn.size(), 300)));
    EXPECT_EQ(restore + RESTORE_SEQUENCE.size(), output.size()) << "drawn after the restore";
    // Frames are wrapped in synchronized output: the last switch must end one.
    const size_t last_switch = drawn.rfind("\x1b[?2026");
    ASSERT_NE(last_switch, std::string::npos);
    EXPECT_EQ(drawn.substr(last_switch, 8), "\x1b[?2026l") << "the last frame was cut: " << tail;
    EXPECT_TRUE(ends_between_sequences(drawn)) << tail;
    expect_usable_screen(term);

    EXPECT_EQ(home.server_pids(), servers);
    Terminal again(home, {});
    ASSERT_TRUE(again.wait_for_text("flood-1")) << again.screen();
    again.type("\x03");
    again.type("echo after-$((6*7))\r");
    EXPECT_TRUE(again.wait_for_text("after-42")) << again.screen();
}

// ---- the terminal handed to the server ------------------------------------------

// The open file's flags, as the next process that shares it finds them.
std::optional<long> open_flags(pid_t pid, int fd) {
    const std::string info = test::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    const size_t at = info.find("flags:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(info.c_str() + at + 6, nullptr, 8);
}

TEST(AttachClient, HandsTheTerminalToTheServerUnlessRelayIsAsked) {
    struct Path {
        const char* what;
        std::optional<std::string> relay;
        bool server_holds;
    };
    const Path paths[] = {{"handed over", std::nullopt, true}, {"relayed", "1", false}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.what);
        RukHome home;
        Terminal term(home, {}, {{"RUK_RELAY", path.relay}});
        ASSERT_TRUE(term.wait_for_text("[ruk] 0:")) << term.screen();
        const auto servers = home.server_pids();
        ASSERT_EQ(servers.size(), 1u);
        const std::string device = test::descriptor_target(term.pid(), 0);
        ASSERT_TRUE(device.starts_with("/dev/pts/")) << device;
        EXPECT_EQ(test::holds_file(servers[0], device), path.server_holds);
        // The server's own opening is non-blocking; the one the client shares
        // with the shell that started it must stay as it was.
        const auto flags = open_flags(term.pid(), 0);
        ASSERT_TRUE(flags);
        EXPECT_EQ(*flags & O_NONBLOCK, 0);

        term.type("echo typed-$((6*7))\r");
        ASSERT_TRUE(term.wait_for_text("typed-42")) << term.screen();
        term.type(
            "\x02"
            "q");
        EXPECT_EQ(term.wait_exit(), 0);
        EXPECT_TRUE(term.wait_for_text("[detached]")) << term.screen();
        expect_usable_screen(term);
        // Detached, the server lets go: the keys typed now are the shell's.
        EXPECT_TRUE(test::wait_for([&] { return !test::holds_file(servers[0], device); }));
    }
}

// A terminal that takes nothing for a while (a frozen emulator, a stopped
// ssh session) must hold up neither the windows nor the commands, and once
// it is read again it shows the picture as it is now, not a broken one.
TEST(AttachClient, AStoppedTerminalHoldsUpNothingAndIsRightOnceRead) {
    RukHome home;
    // Wide rows of long lines: a few frames fill what the terminal buffers.
    constexpr int ROWS = 50, WIDTH = 170;
    Terminal term(home, {}, {}, ROWS, 200);
    auto pane_row = [&](int r) {
        const std::string row = term.row(r);
        const auto bar = row.find("\xe2\x94\x82");  // the sidebar's edge
        return bar == std::string::npos ? std::string() : row.substr(bar + 3);
    };
    ASSERT_TRUE(term.wait_for([&] { return !pane_row(0).empty(); })) << term.screen();
    const std::string prompt = pane_row(0);

    const std::string done = home.dir() / "done";
    constexpr int LAST = 30000;
    auto line = [&](int n) {
        char text[WIDTH + 1];
        std::snprintf(text, sizeof text, "%0*d", WIDTH, n);
        return std::string(text);
    };
    term.stop_reading();
    term.type("seq -f %0" + std::to_string(WIDTH) + ".0f 1 " + std::to_string(LAST) + "; echo >" + done + "\r");
    EXPECT_TRUE(test::wait_for([&] { return ::access(done.c_str(), F_OK) == 0; }, 120s))
        << "the window's output waited for the terminal";
    for (int i = 0; i < 3; ++i) {
        const auto answer = home.ruk({"agents"});
        EXPECT_EQ(answer.status, 0) << answer.err;
    }
    term.go_on_reading();

    // The pane shows the last numbers and the prompt, whole.
    const int pane_rows = ROWS - 1;
    ASSERT_TRUE(term.wait_for([&] { return pane_row(pane_rows - 1) == prompt; })) << term.screen();
    for (int r = 0; r < pane_rows - 1; ++r) EXPECT_EQ(pane_row(r), line(LAST - (pane_rows - 2) + r)) << term.screen();
    EXPECT_TRUE(term.row(ROWS - 1).starts_with("[ruk] 0:")) << term.screen();
    EXPECT_EQ(term.cursor(), (test::Cursor{pane_rows - 1, test::PANE_COLUMN + int(prompt.size()) + 1}));
}

}  // namespace
}  // namespace ruk
