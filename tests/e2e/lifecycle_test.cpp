// The real `ruk` binary: dispatch and exit statuses, starting and stopping the
// server, one server per runtime directory, and a server that survives bad
// input and strangers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "client/connect.h"
#include "commands/command_table.h"
#include "protocol/messages.h"
#include "sys/sys.h"
#include "test_support.h"
#include "texts.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::ScopedEnv;

// Expected text of every help request: the usage, a blank line, the key list and a final newline;
// unknown commands print it after their error on stderr.
const std::string FULL_HELP = usage_text() + "\n\n" + std::string(KEYS_TEXT) + "\n";

// The state letter in /proc/PID/stat comes two characters after the last ')', since the command
// name in parentheses may itself hold ')' or spaces; a zombie ('Z') counts as gone, as does a stat
// text with no ')' or nothing after it.
bool alive(pid_t pid) {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Reads until the other side closes; false if it did not within the deadline.
bool closed_by_peer(int fd, std::chrono::seconds within = 20s) {
    (void)sys::set_recv_timeout(fd, within);
    // Whatever the server sends is read and dropped; only how the reading ends matters.
    uint8_t buffer[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A zero-byte read is the peer's orderly close.
        if (n == 0) return true;
        // A reset also means the peer hung up; any other error, including the receive timeout
        // expiring, means it was still open at the deadline.
        if (n < 0) return errno == ECONNRESET;
    }
}

// Sends the hidden upgrade command with a build word and an executable path that does not exist,
// then reads one message; no answer, or an answer that is not a Reply, gives an empty result. With
// an older build such as "5" it serves as a check that the server still answers.
std::optional<std::string> ask_upgrade(int fd, const std::string& build) {
    if (!protocol::write_client_message(fd, protocol::client::Command{{"__upgrade", build, "/x/ruk"}})) return {};
    protocol::FrameReader reader(fd);
    auto message = protocol::read_server_message(reader);
    // Both the read result and the message inside it must be present.
    if (!message || !*message) return {};
    auto* reply = std::get_if<protocol::server::Reply>(&**message);
    if (!reply) return {};
    return std::string(reply->ok ? "ok: " : "failed: ") + reply->text;
}

// One-shot commands that must neither need nor start a server: each case gives the arguments, the
// exit status and the exact stdout and stderr.
TEST(Entry, HelpBuildAndUnknownCommands) {
    RukHome home;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"help"}, 0, FULL_HELP, ""},
        {{"-h", "extra", "words"}, 0, FULL_HELP, ""},
        {{"--help"}, 0, FULL_HELP, ""},
        {{"__build"}, 0, "1791213863822 0 0\n", ""},
        {{""}, 2, "", "ruk: unknown command ''\n\n" + FULL_HELP},
        {{"Help"}, 2, "", "ruk: unknown command 'Help'\n\n" + FULL_HELP},
        // The server's helper for completion is not typed.
        {{"__names"}, 2, "", "ruk: unknown command '__names'\n\n" + FULL_HELP},
        {{"kill-server"}, 1, "", "ruk: no server running\n"},
        {{"agents"}, 1, "", "ruk: no server running\n"},
        {{"-V"}, 0, version_line() + "\n", ""},
        {{"--version", "extra"}, 0, version_line() + "\n", ""},
        // A command without its words gets its usage, not news about the server.
        {{"send"}, 2, "", "ruk: usage: ruk send NAME MESSAGE...   (or: send NAME - to read it from stdin)\n"},
        {{"send", "fixer"}, 2, "", "ruk: usage: ruk send NAME MESSAGE...   (or: send NAME - to read it from stdin)\n"},
        {{"rename", "3"}, 2, "", "ruk: usage: ruk rename OLD NEW\n"},
        {{"rename", "3", "a", "b"}, 2, "", "ruk: usage: ruk rename OLD NEW\n"},
        {{"new"}, 2, "", "ruk: usage: ruk new RUNTIME [--name NAME] [--on HOST] [-- AGENT-ARGS...]\n"},
    };
    // The trace names the first word and the word count, because send and rename each appear in
    // two cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " (" + std::to_string(c.args.size()) + " words)");
        auto got = home.ruk(c.args);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
    // server_pids is read only after every case has run.
    EXPECT_TRUE(home.server_pids().empty()) << "a one-shot command never starts a server";
}

// With "/ruk/default.sock" being 17 characters, base is padded so the full socket path is exactly
// 108 characters, the size of sun_path, which leaves no room for its terminating NUL. This relies
// on the temporary directory's path being shorter than 91 characters.
TEST(Entry, SocketPathTooLongStartsNothing) {
    RukHome home;
    std::string base = home.dir().path() + "/";
    base += std::string(108 - 17 - base.size(), 'd');
    auto got = home.ruk({"__server"}, "", {{"XDG_RUNTIME_DIR", base}});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "ruk: " + base +
                           "/ruk/default.sock is too long for a socket; set XDG_RUNTIME_DIR to a shorter directory\n");
}

// The ScopedEnv members point this process's environment at the home, so connect_or_start, called
// in-process, finds that home's socket and config; RUK is unset for the test. home is declared
// first because their initialisers read it.
class ServerTest : public ::testing::Test {
protected:
    RukHome home;
    ScopedEnv xdg_runtime{"XDG_RUNTIME_DIR", home.xdg_runtime()};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", home.xdg_config()};
    ScopedEnv ruk{"RUK", std::nullopt};

    // On failure the expectation is recorded and an empty Fd is returned, so callers go on and
    // fail at their own checks.
    Fd start() {
        auto conn = connect_or_start(RUK_BINARY);
        EXPECT_TRUE(conn) << conn.error().message;
        return conn ? std::move(*conn) : Fd();
    }
    // Waits until exactly one server runs for this home; gives 0 when none was found.
    pid_t only_server() {
        std::vector<pid_t> pids;
        EXPECT_TRUE(test::wait_for([&] { return (pids = home.server_pids()).size() == 1; })) << pids.size();
        return pids.empty() ? 0 : pids[0];
    }
    // A fresh connection each time, so it checks that the listening socket still accepts, not only
    // an already open connection.
    void expect_serving() {
        auto conn = sys::connect_unix(home.socket_path());
        ASSERT_TRUE(conn) << conn.error().message;
        EXPECT_EQ(ask_upgrade(conn->get(), "5"), "ok: current");
    }
};

// kill-server and SIGTERM stop the server the same way, through its loop.
TEST_F(ServerTest, KillServerAndSigtermStopItAndRemoveTheSocket) {
    // Both ways of stopping go through the same checks: process gone, socket file removed, and
    // kill-server then finding no server.
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "kill-server");
        // A client stays connected throughout, so the stop must not wait for clients to leave.
        Fd keep = start();
        const pid_t pid = only_server();
        if (by_signal) {
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
        } else {
            // A word after kill-server does not change its outcome or output.
            auto got = home.ruk({"kill-server", "ignored"});
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(got.err, "");
        }
        EXPECT_TRUE(test::wait_for([&] { return !alive(pid); }));
        // stat failing means the socket file is gone.
        struct stat st {};
        EXPECT_NE(::stat(home.socket_path().c_str(), &st), 0);
        EXPECT_EQ(home.ruk({"kill-server"}).err, "ruk: no server running\n");
    }
}

// Two in-process starts race; each must end up connected to the one server that won.
TEST_F(ServerTest, TwoStartsAtOnceLeaveOneServerThatBothReach) {
    Fd a, b;
    std::thread first([&] { a = start(); });
    std::thread second([&] { b = start(); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    // Checks that one server remains; the returned pid is not needed.
    only_server();
    EXPECT_EQ(ask_upgrade(a.get(), "5"), "ok: current");
    EXPECT_EQ(ask_upgrade(b.get(), "5"), "ok: current");
    // The server that lost the race left quietly: nothing in the log.
    EXPECT_EQ(test::read_file(home.runtime_dir() + "/server.log"), "");
}

// SIGKILL gives the server no chance to remove its socket, so the next start meets a socket file
// that nobody listens on.
TEST_F(ServerTest, StaleSocketFromAKilledServerDoesNotStopTheNext) {
    Fd keep = start();
    const pid_t pid = only_server();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::wait_for([&] { return !alive(pid); }));
    struct stat st {};
    ASSERT_EQ(::stat(home.socket_path().c_str(), &st), 0) << "the killed server left its socket behind";
    keep = start();
    // A different pid shows a new server started instead of the stale socket being taken as a live
    // one.
    EXPECT_NE(only_server(), pid);
    expect_serving();
}

// Each offer uses its own connection, because an answered offer ends the connection.
TEST_F(ServerTest, UpgradeOffersAreAnswered) {
    Fd keep = start();
    const auto build = std::to_string(BUILD_NUMBER);
    const auto newer = std::to_string(BUILD_NUMBER + 1);
    const std::pair<std::string, std::string> cases[] = {
        {build, "ok: current"},
        {"+" + build, "ok: current"},
        // A newer build is switched to only when its executable runs.
        {newer, "failed: /x/ruk does not run: No such file or directory; it keeps running the old ruk"},
        {"x", "failed: bad build"},
    };
    // A leading '+' on the current build is still answered as current, and a word that is not a
    // number is refused.
    for (const auto& [word, want] : cases) {
        auto conn = sys::connect_unix(home.socket_path());
        ASSERT_TRUE(conn);
        EXPECT_EQ(ask_upgrade(conn->get(), word), want) << word;
        EXPECT_TRUE(closed_by_peer(conn->get())) << "the answer ends the connection";
    }
}

// The case bytes read as a one-byte tag followed by a four-byte big-endian length, as the stall
// test's 64 MiB header 0x04000000 shows; "oversized header" announces 0x04000001, one byte over
// that.
TEST_F(ServerTest, MalformedFramesEndOnlyTheirConnection) {
    Fd keep = start();
    const pid_t pid = only_server();
    struct Case {
        const char* what;
        std::string bytes;
        bool cut;  // we stop writing mid-frame; otherwise the server must hang up by itself
    };
    const Case cases[] = {
        {"unknown tag", std::string("\x09\x00\x00\x00\x00", 5), false},
        {"short attach",
         std::string("\x01\x00\x00\x00\x03"
                     "abc",
                     8),
         false},
        {"short peer input",
         std::string("\x07\x00\x00\x00\x02"
                     "ab",
                     7),
         false},
        {"oversized header", std::string("\x02\x04\x00\x00\x01", 5), false},
        {"cut inside a header", std::string("\x02\x00\x00", 3), true},
        {"cut inside a payload",
         std::string("\x02\x00\x00\x00\x10"
                     "abc",
                     8),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = sys::connect_unix(home.socket_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(sys::write_all(conn->get(), c.bytes));
        // Closing our write side makes the server read end-of-file inside a frame instead of
        // waiting for the rest.
        if (c.cut) ::shutdown(conn->get(), SHUT_WR);
        EXPECT_TRUE(closed_by_peer(conn->get()));
        // Each bad frame may end only its own connection: the server keeps running and still
        // accepts others.
        EXPECT_TRUE(alive(pid));
        expect_serving();
    }
}

TEST_F(ServerTest, ConnectionsThatStallAreClosedAndLogged) {
    Fd keep = start();
    const pid_t pid = only_server();
    struct Case {
        const char* what;
        std::string bytes;
        bool closed;
    };
    // A complete tag-2 frame with a one-byte payload, sent before any attach.
    const std::string input = std::string("\x02\x00\x00\x00\x01", 5) + "x";  // whole, and ignored: not attached
    const Case cases[] = {
        {"nothing at all", "", true},
        {"half a head", std::string("\x02\x00\x00", 3), true},
        {"a head announcing 64 MiB", std::string("\x02\x04\x00\x00\x00", 5), true},
        {"a whole frame, then part of one", input + std::string("\x02\x00\x00\x00\x10", 5) + "abc", true},
        {"a whole frame, then nothing", input, false},
    };
    // Every connection is kept open so all the stalls run at the same time.
    std::vector<Fd> conns;
    for (const auto& c : cases) {
        auto conn = sys::connect_unix(home.socket_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(sys::write_all(conn->get(), c.bytes));
        conns.push_back(std::move(*conn));
    }
    // The last case sent a whole frame and is expected to stay open, so it is skipped here and
    // checked below.
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].closed) continue;
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(closed_by_peer(conns[i].get()));
    }
    // Waiting between frames is no stall.
    uint8_t byte;
    // A non-blocking read failing with EAGAIN means the connection is still open and the server
    // has sent nothing.
    EXPECT_EQ(::recv(conns.back().get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(alive(pid));
    const std::string log = test::read_file(home.runtime_dir() + "/server.log");
    // Both kinds of stall must leave their own line in the log.
    EXPECT_NE(log.find(": no whole frame within 5 s of connecting; closed"), std::string::npos) << log;
    EXPECT_NE(log.find(": stopped inside a frame for 5 s; closed"), std::string::npos) << log;
    expect_serving();
}

// The limit of 64 descriptors is set from outside with prlimit; 100 idle connections then leave
// the server with none to spare for the agents command.
TEST_F(ServerTest, ACommandIsAnsweredWhenIdleConnectionsTakeEveryDescriptor) {
    Fd keep = start();
    const pid_t pid = only_server();
    const rlimit tight{64, 64};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<Fd> idle;
    for (int i = 0; i < 100; ++i) {
        auto conn = sys::connect_unix(home.socket_path());
        ASSERT_TRUE(conn) << i << ": " << conn.error().message;
        idle.push_back(std::move(*conn));
    }
    auto got = home.ruk({"agents"});
    const std::string log = test::read_file(home.runtime_dir() + "/server.log");
    EXPECT_EQ(got.status, 0) << got.err << log;
    EXPECT_TRUE(alive(pid));
    // The command can succeed only if the server frees a descriptor by closing an old idle
    // connection.
    EXPECT_NE(log.find("descriptors are running short; closed the oldest idle connection"), std::string::npos) << log;
}

// A fixed seed makes every run send the same 200 payloads, each of 1 to 2048 bytes.
TEST_F(ServerTest, RandomBytesNeitherCrashNorHangTheServer) {
    Fd keep = start();
    const pid_t pid = only_server();
    std::mt19937 random(12345);
    for (int i = 0; i < 200; ++i) {
        auto conn = sys::connect_unix(home.socket_path());
        ASSERT_TRUE(conn);
        std::string noise(1 + random() % 2048, '\0');
        for (auto& ch : noise) ch = static_cast<char>(random());
        (void)sys::write_all(conn->get(), noise);
    }
    EXPECT_TRUE(alive(pid));
    expect_serving();
}

TEST_F(ServerTest, ConnectionsFromAnotherUserAreRefused) {
    // Acting as another user with setpriv needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Fd keep = start();
    const pid_t pid = only_server();
    // Open everything up: the server must still refuse the stranger.
    ::chmod(home.dir().path().c_str(), 0777);
    ::chmod(home.xdg_runtime().c_str(), 0777);
    ::chmod(home.runtime_dir().c_str(), 0777);
    ::chmod(home.socket_path().c_str(), 0777);
    // The script sends a tag-4 frame with an empty payload and reports whether the server closed
    // the connection or answered.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.settimeout(20)\n"
        "try:\n"
        "    s.sendall(b'\\x04\\x00\\x00\\x00\\x00')\n"
        "    print('closed' if s.recv(1)==b'' else 'answered')\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    print('closed')\n";
    // uid and gid 65534 are used for the stranger, with supplementary groups cleared.
    auto got = test::run({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3", "-c",
                          script, home.socket_path()});
    EXPECT_EQ(got.out, "closed\n") << got.err;
    // The server still running shows that the stranger's frame was not acted on.
    EXPECT_TRUE(alive(pid)) << "the stranger's KillServer was not obeyed";
    ::chmod(home.runtime_dir().c_str(), 0700);
    // The owner must still be served after the refusal.
    expect_serving();
    EXPECT_NE(test::read_file(home.runtime_dir() + "/server.log").find("refused a connection from uid 65534"),
              std::string::npos);
}

// /bin/true exits at once without listening, so the connection attempt gives up and reports the
// socket path.
TEST_F(ServerTest, AServerThatNeverAnswersIsReportedWithItsSocket) {
    auto conn = connect_or_start("/bin/true");  // "starts" nothing that listens
    ASSERT_FALSE(conn);
    // rfind with position 0 equal to 0 means the message starts with that prefix.
    EXPECT_EQ(conn.error().message.rfind("could not reach server at " + home.socket_path() + ": ", 0), 0u)
        << conn.error().message;
}

}  // namespace
}  // namespace ruk
