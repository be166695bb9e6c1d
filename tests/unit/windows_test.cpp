// Local windows with real processes, driven through the loop's handlers
// without the loop's threads: flow control, exits, the view after an exit,
// and the screen's answers reaching the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "core/layout.h"
#include "frontend/view.h"
#include "server/handlers.h"
#include "server/server.h"
#include "test_support.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;

class WindowsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    Server server;
    EventSender events = std::make_shared<EventChannel>();

    WindowsTest() {
        server.core.shell = "/bin/sh";
        server.core.socket_path = dir / "default.sock";
        server.core.events = events;
    }
    ~WindowsTest() override {
        server.local.windows.clear();
        events->close();
    }

    WindowId shell_with(const std::string& command) {
        auto id = spawn_window(server.core, server.local, 24, 80, std::nullopt, {"sh", "-c", command});
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    // Handles events as the loop would until the condition holds.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (auto e = events->recv_until(std::chrono::steady_clock::now() + 20ms))
                (void)handle_event(server, std::move(*e));
        }
        return true;
    }
};

// How much the process has written so far.
uint64_t bytes_written(pid_t pid) {
    const std::string io = test::read_file("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("wchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST_F(WindowsTest, ABurstIsHeldAtTheTerminalUntilTheLoopReadsIt) {
    const WindowId id = shell_with("exec head -c 10000000 /dev/zero");
    Window* window = find_window(server.local, id);
    ASSERT_TRUE(window);
    const pid_t pid = window->pid();
    // Nothing receives: the program must stall once its terminal is full,
    // not have its output read into the server.
    uint64_t written = 0;
    ASSERT_TRUE(test::wait_for([&] {
        const uint64_t before = bytes_written(pid);
        std::this_thread::sleep_for(50ms);
        written = bytes_written(pid);
        return written > 0 && written == before;
    }));
    EXPECT_LT(written, 1000000u);
    // Receiving lets the whole burst through, one bounded read at a time.
    // The shell that follows the program may print its prompt in the same
    // read as the burst's end, so only the burst's bytes are counted.
    uint64_t total = 0;
    size_t largest = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (total < 10000000 && std::chrono::steady_clock::now() < end) {
        auto e = events->recv_until(std::chrono::steady_clock::now() + 100ms);
        if (!e) continue;
        if (auto* out = std::get_if<event::WindowOutput>(&*e)) {
            total += static_cast<uint64_t>(std::count(out->bytes.begin(), out->bytes.end(), uint8_t{0}));
            largest = std::max(largest, out->bytes.size());
        }
        (void)handle_event(server, std::move(*e));
    }
    EXPECT_EQ(total, 10000000u);
    EXPECT_LE(largest, OUTPUT_BLOCK);
}

TEST_F(WindowsTest, InputForAProgramThatDoesNotReadIsCappedAndTheUserIsTold) {
    const std::string go = dir / "go", copy = dir / "copy";
    const WindowId stuck = shell_with("stty raw -echo; while [ ! -e " + go +
                                      " ]; do sleep 0.05; done; exec cat > /dev/null");
    const WindowId other = shell_with("stty raw -echo; exec cat > " + copy);
    Window* window = find_window(server.local, stuck);
    ASSERT_TRUE(window && window->process);

    const std::vector<uint8_t> chunk(64 * 1024, 'x');
    for (int i = 0; i < 200; ++i) {
        write_input(server.core, server.local, *window, chunk, pane_size(server.frontend.size));
        ASSERT_LE(window->process->queued_input(), INPUT_QUEUE_CAP);
    }
    // The terminal itself takes some, the queue 4 MiB: the rest is refused.
    EXPECT_GT(window->refused_input, size_t{6} << 20) << "most of 12.8 MB was turned away";
    ASSERT_TRUE(server.core.status_message);
    EXPECT_EQ(server.core.status_message->text.rfind("window 0 is not reading its input; ", 0), 0u)
        << server.core.status_message->text;
    EXPECT_TRUE(server.core.status_message->text.ends_with(" not typed")) << server.core.status_message->text;

    // Another window takes its input at once.
    const std::string ping = "ping";
    write_input(server.core, server.local, *find_window(server.local, other),
                std::span(reinterpret_cast<const uint8_t*>(ping.data()), 4), pane_size(server.frontend.size));
    EXPECT_TRUE(run_until([&] { return test::read_file(copy) == "ping"; }));

    // Once the program reads, the loop drains its queue and input is taken again.
    test::write_file(go, "");
    ASSERT_TRUE(run_until([&] { return window->process->queued_input() == 0; }));
    write_input(server.core, server.local, *window, chunk, pane_size(server.frontend.size));
    EXPECT_EQ(window->refused_input, 0u);
}

TEST_F(WindowsTest, ExitsRemoveTheWindowOnceAndMoveTheView) {
    const WindowId a = shell_with("sleep 1000"), b = shell_with("sleep 1000"), c = shell_with("sleep 1000");
    switch_view(server, View{0, b});
    // Both the end of output and the waiter report an exit; the second finds nothing.
    EXPECT_EQ(handle_event(server, event::WindowExited{b}), Flow::Continue);
    EXPECT_EQ(handle_event(server, event::WindowExited{b}), Flow::Continue);
    ASSERT_EQ(server.local.windows.size(), 2u);
    EXPECT_EQ(server.frontend.view, (View{0, c})) << "the next window takes the place";
    EXPECT_EQ(handle_event(server, event::WindowExited{c}), Flow::Continue);
    EXPECT_EQ(server.frontend.view, (View{0, a})) << "the last one went: the new last";
    // A new window takes the lowest free number again.
    const WindowId d = shell_with("sleep 1000");
    EXPECT_EQ(find_window(server.local, d)->number, 1u);
}

TEST_F(WindowsTest, KilledProgramsAndProgramsThatLeaveTheirTerminalEndOnlyTheirWindow) {
    const WindowId keep = shell_with("sleep 1000");
    const WindowId killed = shell_with("sleep 1000");
    // Windows whose shell itself exits at once, or closes its terminal and
    // keeps running: the end of output counts as the window's exit.
    auto window_running = [&](const std::string& script) {
        const std::string path = dir / ("shell-" + std::to_string(server.local.next_window_id));
        test::write_file(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
        server.core.shell = path;
        auto id = spawn_window(server.core, server.local, 24, 80, std::nullopt, {});
        server.core.shell = "/bin/sh";
        EXPECT_TRUE(id);
        return id.value_or(0);
    };
    const WindowId quick = window_running("exit 0");
    const WindowId detached = window_running("exec sleep 1000 </dev/null >/dev/null 2>&1");
    ::kill(find_window(server.local, killed)->pid(), SIGKILL);
    ASSERT_TRUE(run_until([&] {
        return !find_window(server.local, killed) && !find_window(server.local, detached) &&
               !find_window(server.local, quick);
    }));
    ASSERT_TRUE(find_window(server.local, keep));
}

TEST_F(WindowsTest, AShellThatCannotStartLeavesNoWindowAndALogLine) {
    const std::string log = dir / "log";
    Fd saved(::dup(2));
    Fd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), 2);
    server.core.shell = "/nonexistent/shell";
    auto id = spawn_window(server.core, server.local, 24, 80, std::nullopt, {});
    ::dup2(saved.get(), 2);
    EXPECT_FALSE(id);
    EXPECT_TRUE(server.local.windows.empty());
    EXPECT_EQ(test::read_file(log).rfind("ruk: failed to spawn /nonexistent/shell: ", 0), 0u) << test::read_file(log);
}

TEST_F(WindowsTest, TheProgramGetsTheScreensAnswerToACursorQuery) {
    const std::string out = dir / "answer";
    const WindowId id = shell_with("stty raw -echo; printf 'ab\\n\\033[6n'; dd bs=1 count=6 2>/dev/null > " + out +
                                   ".tmp; mv " + out + ".tmp " + out + "; sleep 1000");
    ASSERT_TRUE(run_until([&] { return !test::read_file(out).empty(); }));
    EXPECT_EQ(test::read_file(out), "\x1b[2;3R");  // "ab" then a raw line feed: row 2, column 3
    EXPECT_TRUE(find_window(server.local, id));
}

}  // namespace
}  // namespace ruk
