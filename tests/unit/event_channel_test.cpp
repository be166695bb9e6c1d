// The loop's channel across threads: a sender wakes a receiver that sleeps
// with or without a deadline, closing wakes it for good, a window's output
// arrives in order and ends with its exit, keys go ahead of a flood, and
// timers, process ends and writers are sources like the rest.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "loop/events.h"
#include "sys/sys.h"
#include "test_support.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventChannelTest, SendersWakeASleepingReceiverAndCloseEndsIt) {
    EventChannel channel;
    for (const bool with_deadline : {false, true}) {
        std::thread sender([&] {
            std::this_thread::sleep_for(50ms);  // lets the receiver fall asleep first; the test holds either way
            channel.send(event::Tick{});
        });
        auto got = with_deadline ? channel.recv_until(Clock::now() + 30s) : channel.recv();
        sender.join();
        ASSERT_TRUE(got);
        EXPECT_TRUE(std::holds_alternative<event::Tick>(*got));
    }
    const auto start = Clock::now();
    EXPECT_FALSE(channel.recv_until(start + 100ms)) << "nothing came";
    EXPECT_GE(Clock::now() - start, 100ms) << "the deadline is kept";

    channel.send(event::Tick{});
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        channel.close();
    });
    EXPECT_TRUE(channel.recv()) << "what was queued before the close is still received";
    EXPECT_FALSE(channel.recv()) << "a receiver asleep when the channel closes wakes with nothing";
    closer.join();
    EXPECT_FALSE(channel.send(event::Tick{}));
}

TEST(EventChannelTest, OutputArrivesInOrderThenTheEnd) {
    EventChannel channel;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    const int fd = read_end.get();
    channel.watch(fd, window_output_reader(7, std::move(read_end), 64));
    std::string expected;
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string line = std::to_string(i) + "\n";
            ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), ssize_t(line.size()));
        }
        write_end.reset();
    });
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + "\n";
    std::string got;
    bool ended = false;
    while (!ended) {
        auto e = channel.recv_until(Clock::now() + 30s);
        ASSERT_TRUE(e);
        if (auto* out = std::get_if<event::WindowOutput>(&*e)) {
            EXPECT_EQ(out->window, 7u);
            got.append(out->bytes.begin(), out->bytes.end());
        } else {
            ASSERT_TRUE(std::holds_alternative<event::WindowExited>(*e));
            ended = true;
        }
    }
    writer.join();
    EXPECT_EQ(got, expected);
}

// A pipe watched by the channel whose reader takes one byte per readiness
// and turns it into events; `reads` counts the readiness it served.
struct ByteSource {
    Fd write_end;
    std::shared_ptr<int> reads = std::make_shared<int>(0);

    ByteSource(EventChannel& channel, std::function<void(uint8_t, std::vector<ServerEvent>&)> make) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        write_end = Fd(fds[1]);
        auto read_end = std::make_shared<Fd>(fds[0]);
        EXPECT_TRUE(channel.watch(fds[0], [read_end, make, reads = reads](std::vector<ServerEvent>& out) {
            uint8_t byte;
            if (::read(read_end->get(), &byte, 1) != 1) return true;
            ++*reads;
            make(byte, out);
            return true;
        }));
    }
    void put(std::string_view bytes) {
        EXPECT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
};

std::string describe(const std::optional<ServerEvent>& e) {
    if (!e) return "nothing";
    if (auto* out = std::get_if<event::WindowOutput>(&*e))
        return "output " + std::to_string(out->window) + ":" + std::string(out->bytes.begin(), out->bytes.end());
    if (auto* in = std::get_if<event::Input>(&*e)) return "input " + std::string(in->bytes.begin(), in->bytes.end());
    return "other";
}

// A key or a command is never queued behind a flood: output waits behind
// everything else, the descriptors are looked at again between its blocks,
// and a flooding source is not read again while its blocks wait (so it holds
// one read's worth in the queue). Past a frame's deadline the batch takes
// no new output (try_recv), but still what the connections say.
TEST(EventChannelTest, KeysGoAheadOfAFloodWhoseSourceWaitsForItsTurn) {
    EventChannel channel;
    // A far machine's stream: one read brings three blocks.
    ByteSource far(channel, [](uint8_t byte, std::vector<ServerEvent>& out) {
        for (char part : {'0', '1', '2'}) out.push_back(event::WindowOutput{1, {byte, uint8_t(part)}});
    });
    ByteSource terminal(channel, [](uint8_t byte, std::vector<ServerEvent>& out) {
        out.push_back(event::WindowOutput{2, {byte}});
    });
    ByteSource keys(channel, [](uint8_t byte, std::vector<ServerEvent>& out) {
        out.push_back(event::Input{5, {byte}});
    });

    terminal.put("t");
    EXPECT_EQ(describe(channel.recv()), "output 2:t");
    far.put("ab");  // more than one read's worth waits in the pipe
    EXPECT_EQ(describe(channel.recv()), "output 1:a0");
    keys.put("k");
    EXPECT_EQ(describe(channel.recv()), "input k") << "ahead of the blocks read before it";
    EXPECT_EQ(describe(channel.recv()), "output 1:a1");

    terminal.put("u");
    keys.put("j");
    EXPECT_EQ(describe(channel.try_recv()), "input j");
    EXPECT_EQ(describe(channel.try_recv()), "output 1:a2");
    EXPECT_EQ(describe(channel.try_recv()), "nothing") << "the terminal's new output waits for the next batch";
    EXPECT_EQ(*far.reads, 1) << "not read while its blocks waited";

    std::vector<std::string> rest;
    for (int i = 0; i < 4; ++i) rest.push_back(describe(channel.recv_until(Clock::now() + 30s)));
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"output 1:b0", "output 1:b1", "output 1:b2", "output 2:u"}));
    EXPECT_EQ(*far.reads, 2);
}

// A timer's reader runs on the receiving thread when it is due: once, or
// every period until it says it is done.
TEST(EventChannelTest, TimersFireWhenDueAndRepeatUntilDone) {
    EventChannel channel;
    int repeats = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(watch_timer(channel, 50ms, 0ms, [](std::vector<ServerEvent>& out) {
        out.push_back(event::WindowExited{1});
        return false;
    }));
    ASSERT_TRUE(watch_timer(channel, 10ms, 10ms, [&](std::vector<ServerEvent>& out) {
        out.push_back(event::WindowExited{2});
        return ++repeats < 3;
    }));
    std::vector<WindowId> seen;
    while (seen.size() < 4) {
        auto e = channel.recv_until(Clock::now() + 30s);
        ASSERT_TRUE(e);
        seen.push_back(std::get<event::WindowExited>(*e).window);
    }
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), 1);
    EXPECT_EQ(repeats, 3);
    EXPECT_FALSE(channel.recv_until(Clock::now() + 100ms)) << "both timers are done";
}

// A process's end is one event, reaped on the receiving thread.
TEST(EventChannelTest, ProcessEndIsReportedAndReaped) {
    EventChannel channel;
    auto child = sys::spawn_process({.argv = {"sh", "-c", "read x"}, .in = sys::Stdio::Pipe});
    ASSERT_TRUE(child) << child.error().message;
    auto process = sys::Process::watch(child->pid);
    ASSERT_TRUE(process);
    const int fd = process->fd();
    ASSERT_TRUE(channel.watch(fd, process_exit_reader(std::move(*process), event::WindowExited{9})));
    EXPECT_FALSE(channel.recv_until(Clock::now() + 50ms));
    child->in.reset();
    auto e = channel.recv_until(Clock::now() + 30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<event::WindowExited>(*e).window, 9u);
    errno = 0;
    EXPECT_EQ(::waitpid(child->pid, nullptr, WNOHANG), -1) << "already reaped";
    EXPECT_EQ(errno, ECHILD);
}

// A writer is called while its descriptor takes more and forgotten once it
// says nothing waits; finishing the writes waits for it, up to a limit.
TEST(EventChannelTest, WritersRunWhenThereIsRoomAndAreFinishedAtTheEnd) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Fd ours(fds[0]), theirs(fds[1]);
    const std::vector<uint8_t> chunk(65536, 'x');
    size_t written = 0;
    while (::send(ours.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {}
    constexpr size_t MORE = size_t{4} << 20;
    EventChannel channel;
    ASSERT_TRUE(channel.watch_writable(ours.get(), [&] {
        while (written < MORE) {
            const ssize_t n = ::send(ours.get(), chunk.data(), std::min(chunk.size(), MORE - written), MSG_DONTWAIT);
            if (n <= 0) return true;
            written += static_cast<size_t>(n);
        }
        return false;
    }));
    std::jthread reader([fd = theirs.get()] {
        std::vector<uint8_t> buffer(65536);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {}
    });
    channel.finish_writes(30s);
    EXPECT_EQ(written, MORE);
    ::shutdown(ours.get(), SHUT_WR);  // the reader's end
    // A writer that never gets room is given up at the limit.
    EventChannel stuck;
    int calls = 0;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    while (::write(pipe_write.get(), chunk.data(), chunk.size()) > 0) {}
    ASSERT_TRUE(stuck.watch_writable(pipe_write.get(), [&] { return ++calls > 0; }));
    const auto start = Clock::now();
    stuck.finish_writes(200ms);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ruk
