// The Linux platform layer against real processes, terminals and sockets.
// Every process a test starts is killed and reaped by a guard, pass or fail.
#include "sys/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "sys/process_handle.h"
#include "test_support.h"

namespace ruk::sys {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::wait_for;

// Kills (with its process group, for a session leader) and reaps a child of
// this test unless the test reaped it itself.
class Reaper {
public:
    // A pid of zero or less disarms the guard. With group set, the destructor also signals the
    // process group whose id equals the pid, which reaches everything a session leader started in
    // its own group.
    explicit Reaper(pid_t pid, bool group = false) : m_pid(pid), m_group(group) {}
    ~Reaper() {
        // This is reached after reaped() or for a pid that was never valid. kill with 0 or a
        // negative pid would signal our own group, and waitpid(0) would wait for any of our
        // children.
        if (m_pid <= 0) return;
        // A negative pid signals the whole group. A shell's background sleep dies with it instead
        // of outliving the test.
        if (m_group) ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would kill and wait for the same pid twice, and the second wait could hit an
    // unrelated process that reused it.
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    // The child has been waited for; its pid may belong to someone else now.
    void reaped() { m_pid = 0; }

private:
    // Zero after reaped(), so the destructor does nothing.
    pid_t m_pid;
    bool m_group;
};

// Waits for our child without blocking past the deadline.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds deadline = 20s) {
    // Stays empty until waitpid reports this very pid. If the deadline passes, it returns nullopt
    // and leaves the child unreaped for its Reaper.
    std::optional<int> result;
    wait_for(
        [&] {
            int status;
            // With WNOHANG, waitpid returns 0 while the child still runs, so each poll of wait_for
            // costs nothing.
            if (::waitpid(pid, &status, WNOHANG) == pid) result = status;
            return result.has_value();
        },
        deadline);
    return result;
}

// Reads what is available from the descriptor into `seen` until it holds the
// text.
bool read_until(int fd, std::string& seen, std::string_view text, std::chrono::milliseconds deadline = 20s) {
    // Each attempt drains whatever is ready without blocking, then looks for the text. `seen`
    // keeps everything across attempts, so text split over several reads is still found, and
    // callers can print it on failure.
    return wait_for(
        [&] {
            // A zero timeout only asks whether data is there now. The waiting itself is left to
            // wait_for's deadline.
            pollfd entry{fd, POLLIN, 0};
            while (::poll(&entry, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                // End of file or an error, such as a master whose terminal side is gone, ends this
                // round of draining. Later rounds try again.
                if (n <= 0) break;
                seen.append(buffer, static_cast<size_t>(n));
            }
            return seen.find(text) != std::string::npos;
        },
        deadline);
}

// Reads until read_some fails or returns zero bytes. A failure is treated like end of file, so the
// text so far is returned.
std::string read_all(int fd) {
    std::string text;
    uint8_t buffer[4096];
    while (true) {
        auto n = read_some(fd, buffer);
        if (!n || *n == 0) return text;
        text.append(reinterpret_cast<char*>(buffer), *n);
    }
}

// Fields of /proc/PID/stat after the command name, numbered as in proc(5):
// [3] is the state, [4] the parent, [6] the session, [7] the terminal.
std::vector<std::string> stat_fields(pid_t pid) {
    // Example: "123 (sl) 9 (p) S 1 ..." gives fields[3] = "S" and fields[4] = "1". The ") 9 ("
    // inside the name is skipped.
    const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // Three empty placeholders make the first field after the name land at index 3. That matches
    // proc(5)'s numbering, where pid is 1 and the name is 2.
    std::vector<std::string> fields(3);
    // The last ')' is used because the command name itself may contain ')'.
    const size_t close = text.rfind(')');
    // Text without any ')' gives no fields. Callers that check the size then treat the process as
    // absent.
    if (close == std::string::npos) return {};
    std::string field;
    // close + 2 skips the ')' and the space after it. The trailing newline pushes the final field.
    for (char c : text.substr(close + 2)) {
        if (c == ' ' || c == '\n') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // A field not followed by a space or newline would be dropped. The stat line ends in a
    // newline, so every field is kept.
    return fields;
}

// A process with no readable stat, or in state Z, counts as not running. A Z process has exited
// but its parent has not collected it.
bool running(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() > 3 && fields[3] != "Z";
}

// Lists our children that have exited but were not collected. Any entry means a function under
// test forked and failed to reap.
std::vector<pid_t> zombie_children() {
    std::vector<pid_t> zombies;
    for (pid_t child : process_children(::getpid()))
        if (!running(child)) zombies.push_back(child);
    return zombies;
}

// Resolves symbolic links and "." parts, so the result compares equal to the resolved directories
// the kernel and pwd report.
std::string real_path(const std::string& path) { return std::filesystem::canonical(path).string(); }

// Our own signal state as a server has it: SIGPIPE ignored, and a signal
// blocked in the starting thread. Children must start with neither.
class ServerLikeSignals {
public:
    // Saves the previous SIGPIPE disposition and signal mask so the destructor can put them back.
    // pthread_sigmask changes only the calling thread, which is the one that spawns.
    ServerLikeSignals() {
        m_old_pipe = ::signal(SIGPIPE, SIG_IGN);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &m_old_mask);
    }
    // Restores both on scope exit. Tests wrap only the spawn call in a block, so later checks and
    // other tests see the usual signal state.
    ~ServerLikeSignals() {
        ::signal(SIGPIPE, m_old_pipe);
        ::pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
    }

private:
    // Disposition that SIGPIPE had before it was set to be ignored.
    sighandler_t m_old_pipe;
    // Mask of this thread before SIGUSR1 was added.
    sigset_t m_old_mask;
};

// The SigBlk and SigIgn lines of /proc/PID/status, in the order the file lists them, when no
// signal is blocked or ignored. A spawned script greps these lines and the test compares them as
// one block.
constexpr std::string_view CLEAN_SIGNALS = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// Children get only the environment they are given. PATH is passed along so sh can find stty,
// sleep and grep, with a fallback when PATH is unset here.
std::string path_variable() { return "PATH=" + env("PATH").value_or("/usr/bin:/bin"); }

// ---- pseudo terminals ------------------------------------------------------------

TEST(PseudoTerminal, ChildGetsEnvironmentSizeDirectoryAndControllingTerminal) {
    TempDir dir;
    // Set in our own environment. The child printing "ours=unset" shows the given environment
    // replaces ours rather than adding to it.
    test::ScopedEnv ours("RUK_SYS_TEST_OURS", "1");
    // A descriptor without O_CLOEXEC must not reach the window's program.
    Fd null(::open("/dev/null", O_RDONLY));
    // F_DUPFD, unlike F_DUPFD_CLOEXEC, leaves close-on-exec clear. The copy lands at 100 or above,
    // and the script then checks /proc/$$/fd for that number.
    Fd stray(::fcntl(null.get(), F_DUPFD, 100));
    ASSERT_TRUE(stray);
    // The script prints size, directory, variables, the stray descriptor's state and signal masks,
    // in that order. It then prints "ready" and blocks on read, so the process stays alive for the
    // /proc checks below.
    const std::string script =
        "stty size; pwd; echo \"foo=$FOO ours=${RUK_SYS_TEST_OURS-unset}\"; "
        "if [ -e /proc/$$/fd/" +
        std::to_string(stray.get()) +
        " ]; then echo fd=open; else echo fd=closed; fi; "
        "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo ready; read x";

    // Declared outside the block so the result outlives the ServerLikeSignals that is active only
    // during the spawn.
    std::optional<Result<Pty>> spawned;
    {
        ServerLikeSignals signals;
        spawned = spawn_pty({.argv = {"sh", "-c", script},
                             .environment = {"FOO=two words", path_variable()},
                             .cwd = dir.path(),
                             .rows = 23,
                             .cols = 55});
    }
    ASSERT_TRUE(*spawned) << (*spawned).error().message;
    Pty pty = std::move(**spawned);
    // group is true because the child leads its own session and process group.
    Reaper reaper(pty.pid, true);

    std::string seen;
    ASSERT_TRUE(read_until(pty.master.get(), seen, "ready\r\n")) << seen;
    // The terminal turns "\n" into "\r\n".
    std::string lines;
    // Dropping every '\r' lets the expected text use plain newlines.
    for (char c : seen)
        if (c != '\r') lines += c;
    EXPECT_NE(lines.find("23 55\n" + real_path(dir.path()) + "\nfoo=two words ours=unset\nfd=closed\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(CLEAN_SIGNALS), std::string::npos) << lines;

    // The child leads its own session, in the foreground of this very
    // terminal, which is its controlling terminal.
    char name[128];
    // ptsname_r names the terminal side of this master. Its st_rdev is the device number that stat
    // field 7 shows for a process's controlling terminal.
    ASSERT_EQ(::ptsname_r(pty.master.get(), name, sizeof name), 0);
    struct stat slave;
    ASSERT_EQ(::stat(name, &slave), 0);
    const auto fields = stat_fields(pty.pid);
    ASSERT_GT(fields.size(), 8u);
    // The session id equals the pid only when the child called setsid itself.
    EXPECT_EQ(fields[6], std::to_string(pty.pid));  // session
    EXPECT_EQ(fields[7], std::to_string(slave.st_rdev));  // controlling terminal
    // Without job control the leader's group is the foreground group, and that group's id is the
    // leader's pid.
    EXPECT_EQ(foreground_process_group(pty.master.get()), pty.pid);
    // The master must not be inherited by programs started later.
    EXPECT_TRUE(::fcntl(pty.master.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(PseudoTerminal, ForegroundJobIsFoundAndHungUp) {
    // An interactive shell puts the program it runs in a group of its own
    // and hands it the terminal.
    auto spawned = spawn_pty({.argv = {"sh", "-i"}, .environment = {path_variable(), "PS1=$ "}});
    // PS1 is fixed to "$ " so the prompt can be waited for before any input is typed.
    ASSERT_TRUE(spawned) << spawned.error().message;
    Reaper reaper(spawned->pid, true);
    const int master = spawned->master.get();
    std::string seen;
    // Typing before the prompt could reach the shell before it is ready to read commands.
    ASSERT_TRUE(read_until(master, seen, "$ ")) << seen;
    // The shell survives a hang-up, so only the signal to the job ends it.
    ASSERT_TRUE(write_all(master, "trap : HUP; sleep 1000\n"));
    // Set inside the wait so the later checks use the group that ended the wait.
    std::optional<pid_t> group;
    // Polls until the foreground group is no longer the shell's. That means the shell has started
    // sleep in its own group and handed it the terminal.
    ASSERT_TRUE(wait_for([&] {
        group = foreground_process_group(master);
        return group && *group != spawned->pid;
    })) << seen;
    // The job's group id is its leader's pid, so this checks that sleep is the shell's child.
    EXPECT_EQ(process_parent(*group), spawned->pid);
    // The process heading the foreground group is the sleep command itself.
    EXPECT_EQ(process_command_line(*group), (std::vector<std::string>{"sleep", "1000"}));

    // Another thread's copy of the master keeps the terminal from hanging up
    // by itself; the job in the foreground must end all the same.
    struct Killer {
        // Kills the sleep on any exit. It is the shell's child, so it is not ours to wait for.
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{*group};
    // Holds a second reference to the terminal's master until the test ends, so the move below
    // does not close the last one.
    auto copy = duplicate(master);
    ASSERT_TRUE(copy);
    // Takes the master by move. The shell traps HUP, so only a signal reaching the foreground job
    // can end the sleep.
    hang_up_pty(std::move(spawned->master), spawned->pid);
    // running() also counts a zombie as ended, since the shell may not have collected it yet.
    EXPECT_TRUE(wait_for([&] { return !running(*group); }));
}

TEST(PseudoTerminal, ResizeIsSeenAndClamped) {
    auto spawned = spawn_pty({.argv = {"sh", "-c", "while read x; do stty size; done"},
                              .environment = {path_variable()},
                              .rows = 23,
                              .cols = 55});
    ASSERT_TRUE(spawned) << spawned.error().message;
    Reaper reaper(spawned->pid, true);
    const int master = spawned->master.get();

    // resize is empty for the first case, which checks the size given at spawn.
    struct Case {
        std::optional<std::pair<uint16_t, uint16_t>> resize;
        std::string_view want;
    };
    // The last case expects 0 rows raised to 1 and 40000 columns lowered to 32767.
    const Case cases[] = {
        {std::nullopt, "23 55"},
        {std::pair<uint16_t, uint16_t>{40, 100}, "40 100"},
        {std::pair<uint16_t, uint16_t>{0, 40000}, "1 32767"},
    };
    // Each written newline wakes the loop's read once, so the script prints the current size once
    // per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        if (c.resize) {
            ASSERT_TRUE(resize_pty(master, c.resize->first, c.resize->second));
        }
        std::string seen;
        // Echo sends this newline back as "\r\n" before stty's output. That is the leading "\r\n"
        // in the pattern below.
        ASSERT_TRUE(write_all(master, "\n"));
        // The pattern is framed by line ends, so "40 100" cannot be matched inside another line.
        // `seen` is fresh for each case.
        EXPECT_TRUE(read_until(master, seen, "\r\n" + std::string(c.want) + "\r\n")) << seen;
    }
}

TEST(PseudoTerminal, HangUpEndsTheProgramsWithoutWaitingForThem) {
    struct Case {
        std::string_view name;
        std::string script;
        bool ends;
    };
    // In the third case the shell and its sleep inherit an ignored SIGHUP. ends is false there,
    // and both must still run after the call returns.
    const Case cases[] = {
        {"program", "exec sleep 1000", true},
        {"shell running a program", "sleep 1000; :", true},
        // One that ignores the hang-up keeps running, and the caller is still
        // not held up.
        {"program ignoring SIGHUP", "trap '' HUP; sleep 1000; :", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a pty the master would not exist. Each case gets its own terminal and session.
        auto spawned = spawn_pty({.argv = {"sh", "-c", c.script}, .environment = {path_variable()}});
        ASSERT_TRUE(spawned) << spawned.error().message;
        const pid_t pid = spawned->pid;
        // group is true so a survivor from the ignoring case is killed with its group.
        Reaper reaper(pid, true);
        // The sleep, once it runs: the shell itself or its child.
        pid_t sleeper = 0;
        // sh may exec the single sleep itself, making the shell's pid the sleeper. Otherwise the
        // sleeper is its child. Waiting for it makes the hang-up land while sleep runs.
        ASSERT_TRUE(wait_for([&] {
            const auto line = process_command_line(pid);
            if (line && !line->empty() && (*line)[0] == "sleep") sleeper = pid;
            for (pid_t child : process_children(pid)) sleeper = child;
            return sleeper != 0;
        }));

        // Set only after hang_up_pty returns. A call that blocked on the programs would fail the
        // 10 second wait instead of freezing the test.
        std::atomic<bool> returned = false;
        // The master is moved into the call. The jthread joins when the loop body ends.
        std::jthread hang_up([&] {
            hang_up_pty(std::move(spawned->master), pid);
            returned = true;
        });
        EXPECT_TRUE(wait_for([&] { return returned.load(); }, 10s));
        if (c.ends) {
            // The shell is our child, so its status is collected here and the Reaper is told not
            // to wait again.
            const auto status = wait_child(pid);
            ASSERT_TRUE(status);
            reaper.reaped();
            // Death by SIGHUP, not some other signal, shows the hang-up itself ended the leader.
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << *status;
            // The sleeper may be a zombie awaiting its reparented collection. running() counts
            // that as ended.
            EXPECT_TRUE(wait_for([&] { return !running(sleeper); }));
        } else {
            // Both still run, so the call returned without waiting for them. The Reaper kills the
            // group afterwards.
            EXPECT_TRUE(running(pid));
            EXPECT_TRUE(running(sleeper));
        }
    }
}

// ---- starting programs -------------------------------------------------------------

TEST(Spawn, MissingProgramsAndDirectoriesAreStartErrors) {
    TempDir dir;
    // A script with a #! line but mode 0644 can be found but not run, giving the Permission denied
    // case.
    const std::string plain = dir / "plain";
    test::write_file(plain, "#!/bin/sh\n");
    ::chmod(plain.c_str(), 0644);

    struct Case {
        std::string_view how;
        std::vector<std::string> argv;
        std::optional<std::string> cwd;
        std::string want;
    };
    // Each error message is matched in full. A missing cwd is fatal for spawn_process and names
    // the directory. spawn_pty with a missing cwd is covered by the next test instead.
    const Case cases[] = {
        {"pty", {"/bin/nope"}, {}, "cannot start /bin/nope: No such file or directory"},
        {"pty", {"ruk-no-such-program"}, {}, "cannot start ruk-no-such-program: No such file or directory"},
        {"pty", {plain}, {}, "cannot start " + plain + ": Permission denied"},
        {"process", {"/bin/nope", "x"}, {}, "cannot start /bin/nope: No such file or directory"},
        {"process", {"ruk-no-such-program"}, {}, "cannot start ruk-no-such-program: No such file or directory"},
        {"process",
         {"true"},
         dir / "missing",
         "cannot start true: cannot enter " + dir / "missing" + ": No such file or directory"},
        {"detached", {"/bin/nope"}, {}, "cannot start /bin/nope: No such file or directory"},
    };
    // how picks the function under test. Every case must fail with the exact message and a nonzero
    // error code.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + c.want);
        Error error;
        if (c.how == "pty") {
            auto got = spawn_pty({.argv = c.argv, .environment = {path_variable()}, .cwd = c.cwd});
            ASSERT_FALSE(got);
            error = got.error();
        } else if (c.how == "process") {
            auto got = spawn_process({.argv = c.argv, .cwd = c.cwd});
            ASSERT_FALSE(got);
            error = got.error();
        } else {
            auto got = spawn_detached(c.argv);
            ASSERT_FALSE(got);
            error = got.error();
        }
        EXPECT_EQ(error.message, c.want);
        EXPECT_NE(error.code, 0);
    }
    // Any failed spawn that forked must already have reaped its child.
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
    // An empty argv is refused by both functions.
    EXPECT_FALSE(spawn_pty({}));
    EXPECT_FALSE(spawn_process({}));
}

// Unlike spawn_process, a window with a directory that cannot be entered still starts, in our own
// working directory.
TEST(Spawn, WindowInMissingDirectoryRunsInOurs) {
    auto spawned = spawn_pty(
        {.argv = {"sh", "-c", "pwd; read x"}, .environment = {path_variable()}, .cwd = "/nonexistent/directory"});
    ASSERT_TRUE(spawned) << spawned.error().message;
    Reaper reaper(spawned->pid, true);
    std::string seen;
    // The directory is resolved with real_path because pwd prints the physical path.
    EXPECT_TRUE(read_until(spawned->master.get(), seen, real_path(".") + "\r\n")) << seen;
}

TEST(Spawn, ProcessStreamsEnvironmentDirectoryAndSignals) {
    TempDir dir;
    // Outlives the block that sets the server-like signal state during the spawn.
    std::optional<Result<Child>> spawned;
    {
        ServerLikeSignals signals;
        spawned = spawn_process(
            {.argv = {"sh", "-c", "cat; echo \"$FOO\" >&2; pwd; grep -E '^Sig(Blk|Ign)' /proc/self/status"},
             .environment = std::vector<std::string>{"FOO=x y", path_variable()},
             .cwd = dir.path(),
             .in = Stdio::Pipe,
             .out = Stdio::Pipe,
             .err = Stdio::Pipe});
    }
    ASSERT_TRUE(*spawned) << (*spawned).error().message;
    Child child = std::move(**spawned);
    Reaper reaper(child.pid);
    ASSERT_TRUE(write_all(child.in.get(), "hello\n"));
    // Closing our write end lets cat see end of file. Otherwise the script never gets past cat and
    // read_all would block.
    child.in.reset();
    // Stdout carries cat's copy of the input, then pwd, then the clean signal lines. FOO goes to
    // stderr alone.
    EXPECT_EQ(read_all(child.out.get()), "hello\n" + real_path(dir.path()) + "\n" + std::string(CLEAN_SIGNALS));
    EXPECT_EQ(read_all(child.err.get()), "x y\n");
    // wait_process collects our child's status, so the Reaper is disarmed straight after.
    const auto status = wait_process(child.pid);
    reaper.reaped();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // Discarded input reads end of file at once; inherited streams are none of ours.
    auto quiet = spawn_process({.argv = {"cat"}, .in = Stdio::Null, .out = Stdio::Pipe});
    // cat reading /dev/null sees end of file at once and exits with no output.
    ASSERT_TRUE(quiet) << quiet.error().message;
    Reaper quiet_reaper(quiet->pid);
    // Null and inherited streams give no descriptor back to the caller.
    EXPECT_FALSE(quiet->in);
    EXPECT_FALSE(quiet->err);
    EXPECT_EQ(read_all(quiet->out.get()), "");
    // Has a value because cat is our child and exits normally.
    EXPECT_TRUE(wait_process(quiet->pid));
    quiet_reaper.reaped();
}

TEST(Spawn, DetachedProgramHasItsOwnSessionNoTerminalAndNullStreams) {
    TempDir dir;
    const std::string report = dir / "report";
    // The script writes the report to a .tmp file and renames it, so the report appears only when
    // complete. Lines are the shell's pid, its three stream targets and the background sleep's
    // pid. The final wait keeps the shell alive.
    ASSERT_TRUE(spawn_detached({"sh", "-c",
                                "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                                "{ echo $$; echo \"$links\"; } > " +
                                    report + ".tmp; sleep 1000 & echo $! >> " + report + ".tmp; mv " + report +
                                    ".tmp " + report + "; wait"}));
    // Waiting only for the rename avoids reading a half-written report.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(report); }));
    const std::string text = test::read_file(report);
    // stoi stops at the first newline, giving the shell's pid.
    const pid_t pid = std::stoi(text);
    // Searching back from size - 2 skips the trailing newline to find the start of the last line.
    // In "...\n4321\n" that yields "4321".
    const pid_t sleeper = std::stoi(text.substr(text.rfind('\n', text.size() - 2) + 1));
    // Not ours to reap: end it by pid and let its parent see to it.
    struct Killer {
        // a is the shell, b its sleep. The sleep is killed first so the shell's wait returns after
        // its child is gone.
        pid_t a, b;
        ~Killer() {
            ::kill(b, SIGKILL);
            ::kill(a, SIGKILL);
        }
    } killer{pid, sleeper};

    // The three readlink lines must come straight after the pid line.
    EXPECT_NE(text.find("\n/dev/null\n/dev/null\n/dev/null\n"), std::string::npos) << text;
    const auto fields = stat_fields(pid);
    ASSERT_GT(fields.size(), 7u);
    EXPECT_NE(fields[4], std::to_string(::getpid()));  // handed over, not our child
    EXPECT_NE(fields[6], std::to_string(::getsid(0)));  // a session of its own...
    // A session id unequal to its own pid means setsid ran in an earlier process. A process that
    // does not lead its session cannot gain a controlling terminal.
    EXPECT_NE(fields[6], std::to_string(pid));  // ...that it does not lead
    // tty_nr 0 means no controlling terminal.
    EXPECT_EQ(fields[7], "0");  // and no terminal
    // The intermediate process was reaped.
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

TEST(Spawn, WaitForAProcessThatIsNotOurs) {
    auto shell = spawn_process(
        {.argv = {"sh", "-c", "sleep 1000 & echo $!; read x"}, .in = Stdio::Pipe, .out = Stdio::Pipe});
    ASSERT_TRUE(shell) << shell.error().message;
    Reaper reaper(shell->pid);
    std::string seen;
    // The first line is the background sleep's pid from $!.
    ASSERT_TRUE(read_until(shell->out.get(), seen, "\n"));
    const pid_t sleeper = std::stoi(seen);
    // Kills the sleep whatever happens. Its parent is the shell, which collects it.
    struct Killer {
        pid_t pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{sleeper};

    std::atomic<bool> done = false;
    // Starts holding a value, so the nullopt check below proves the thread stored wait_process's
    // result.
    std::optional<int> result = 0;
    // Starts true, so only the thread's check after wait_process returns can make it false.
    bool running_when_returned = true;
    std::jthread waiter([&] {
        // sleeper is not our child, so wait_process can only see it end and has no status to
        // return.
        result = wait_process(sleeper);
        running_when_returned = running(sleeper);
        done = true;
    });
    ::kill(sleeper, SIGKILL);
    // The kill above ends sleeper. The waiter must then return within the deadline.
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    EXPECT_EQ(result, std::nullopt);
    // running() was checked right after the return, proving the call did not return while the
    // process was still alive.
    EXPECT_FALSE(running_when_returned);

    EXPECT_EQ(wait_process(0x3ffffff0), std::nullopt);  // no such process: at once
    // Closing its stdin ends the shell's read, so it exits and can be collected.
    shell->in.reset();
    const auto status = wait_process(shell->pid);
    reaper.reaped();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
}

TEST(Spawn, NoProcessIdMeansNoSignalAndNoWait) {
    // pid 0 addresses the caller's own process group; run it where that group
    // is one throwaway process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        // If either call signalled pid 0, the child would die of the signal and never reach the
        // exit below.
        hang_up_pty(Fd(), 0);
        terminate_process(0);
        ::_exit(wait_process(0) ? 1 : 0);
    }
    // The child ran only the pid 0 calls, so exit code 0 means none of them signalled or waited.
    Reaper reaper(child);
    const auto status = wait_child(child);
    ASSERT_TRUE(status);
    reaper.reaped();
    // Status 1 would mean wait_process(0) returned a status instead of nothing.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The handle's pidfd turns readable at the end, for a child of ours (reaped,
// with its status) and for a process that is not ours (seen gone).
TEST(ProcessHandle, EndIsSeenWithoutWaitingAndOursIsReaped) {
    // Polls once with an ms timeout. 0 checks the present state only.
    auto readable = [](int fd, int ms) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, ms) == 1;
    };
    // The script exits with 3 once its stdin closes, so the test controls when it ends.
    auto child = spawn_process({.argv = {"sh", "-c", "read x; exit 3"}, .in = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error().message;
    Reaper reaper(child->pid);
    auto process = Process::watch(child->pid);
    ASSERT_TRUE(process) << process.error().message;
    // While the child runs, the pidfd is not readable and reap has nothing to collect.
    EXPECT_FALSE(readable(process->fd(), 0));
    EXPECT_FALSE(process->reap());
    Process moved = std::move(*process);
    // The moved-from handle reports pid 0 and no longer watches anything.
    EXPECT_EQ(process->pid(), 0);
    child->in.reset();
    ASSERT_TRUE(readable(moved.fd(), 30000));
    // The child is ours, so reap collects the status. The Reaper must not wait again.
    ASSERT_TRUE(moved.reap());
    reaper.reaped();
    ASSERT_TRUE(moved.status());
    EXPECT_TRUE(WIFEXITED(*moved.status()) && WEXITSTATUS(*moved.status()) == 3);
    // Once collected, the process has no /proc entry left.
    EXPECT_FALSE(running(child->pid));

    auto shell = spawn_process(
        {.argv = {"sh", "-c", "sleep 1000 & echo $!; read x"}, .in = Stdio::Pipe, .out = Stdio::Pipe});
    ASSERT_TRUE(shell) << shell.error().message;
    Reaper shell_reaper(shell->pid);
    std::string seen;
    ASSERT_TRUE(read_until(shell->out.get(), seen, "\n"));
    const pid_t sleeper = std::stoi(seen);
    // The sleeper is the shell's child, not ours. Watching it still works, but it cannot be
    // collected here.
    auto stranger = Process::watch(sleeper);
    ASSERT_TRUE(stranger) << stranger.error().message;
    EXPECT_FALSE(stranger->reap());
    ::kill(sleeper, SIGKILL);
    ASSERT_TRUE(readable(stranger->fd(), 30000));
    // For a process that is not ours, reap succeeds once it is gone but records no status.
    EXPECT_TRUE(stranger->reap());
    EXPECT_EQ(stranger->status(), std::nullopt);

    EXPECT_FALSE(Process::watch(0x3ffffff0));  // no such process
}

// ---- process inspection ---------------------------------------------------------------

uint64_t ticks_since_boot() {
    // Ticks since boot, on the same clock base as the start times in /proc stat. With 100 ticks
    // per second, 12.345 s gives 1200 + 34 = 1234.
    timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    // Nanoseconds are multiplied by hz before dividing, so the fractional second adds whole ticks
    // instead of vanishing.
    return static_cast<uint64_t>(now.tv_sec) * hz + static_cast<uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

TEST(Inspect, RealChildren) {
    TempDir dir;
    // "first" becomes $0 of the script. "arg with space" checks that the command line keeps
    // argument boundaries.
    const std::vector<std::string> argv{"/bin/sh", "-c", "read x", "first", "arg with space"};
    auto first = spawn_process({.argv = argv, .cwd = dir.path(), .in = Stdio::Pipe});
    ASSERT_TRUE(first) << first.error().message;
    Reaper first_reaper(first->pid);
    // Start times are in clock ticks. The test waits until more than one tick has passed so the
    // second child's start time is strictly greater.
    const auto first_start = process_start_time(first->pid);
    ASSERT_TRUE(first_start);
    // Start times count clock ticks: let one pass before the second child.
    ASSERT_TRUE(wait_for([&] { return ticks_since_boot() > *first_start + 1; }));
    // No cwd is given, so the second child inherits ours, as the process_cwd check below expects.
    auto second = spawn_process({.argv = argv, .in = Stdio::Pipe});
    ASSERT_TRUE(second) << second.error().message;
    Reaper second_reaper(second->pid);

    const pid_t me = ::getpid();
    bool listed = false;
    // listed ends true only if the snapshot holds the first child with us as its parent.
    for (const auto& entry : process_snapshot())
        if (entry.pid == first->pid) listed = entry.parent == me;
    EXPECT_TRUE(listed);
    const auto children = process_children(me);
    EXPECT_NE(std::find(children.begin(), children.end(), first->pid), children.end());
    EXPECT_NE(std::find(children.begin(), children.end(), second->pid), children.end());
    EXPECT_EQ(process_parent(first->pid), me);
    EXPECT_LT(first_start, process_start_time(second->pid));
    // /bin/sh may be a link, so the executable compares equal to the resolved path.
    EXPECT_EQ(process_executable(first->pid), real_path("/bin/sh"));
    EXPECT_EQ(process_command_line(first->pid), argv);
    EXPECT_EQ(process_cwd(first->pid), real_path(dir.path()));
    EXPECT_EQ(process_cwd(second->pid), real_path("."));

    // A process that is gone answers nothing.
    first->in.reset();
    // The first child is collected before the queries below, so its pid no longer exists.
    ASSERT_TRUE(wait_process(first->pid));
    first_reaper.reaped();
    const pid_t gone = first->pid;
    EXPECT_EQ(process_start_time(gone), std::nullopt);
    EXPECT_EQ(process_parent(gone), std::nullopt);
    EXPECT_EQ(process_executable(gone), std::nullopt);
    EXPECT_EQ(process_command_line(gone), std::nullopt);
    EXPECT_EQ(process_cwd(gone), std::nullopt);
    EXPECT_EQ(process_children(gone), std::vector<pid_t>{});
    // pid 0 is no process and has no parent.
    EXPECT_EQ(process_parent(0), std::nullopt);
}

TEST(Inspect, OddlyNamedAndDeletedExecutable) {
    // The command name in /proc/PID/stat holds ") 9 (", which a parser that
    // stops at the first ")" takes for the following fields.
    TempDir dir;
    // The file name, and so the command name in stat, contains ") 9 (".
    const std::string program = dir / "sl) 9 (p";
    // A copy of sleep under that name, so the name shows up in /proc.
    std::filesystem::copy_file(real_path("/bin/sleep"), program);
    ::chmod(program.c_str(), 0755);
    auto child = spawn_process({.argv = {program, "1000"}});
    ASSERT_TRUE(child) << child.error().message;
    Reaper reaper(child->pid);
    // Until exec finishes, the child still runs this test's image. The wait ensures the odd name
    // is in /proc before checking.
    ASSERT_TRUE(wait_for([&] { return process_executable(child->pid) == program; }));
    ::unlink(program.c_str());

    // A correct parent despite ") 9 (" in the name shows stat fields are read after the last ')'.
    EXPECT_EQ(process_parent(child->pid), ::getpid());
    const auto start = process_start_time(child->pid);
    ASSERT_TRUE(start);
    // The start time cannot lie after now, and zero would mean the field was not read.
    EXPECT_LE(*start, ticks_since_boot());
    EXPECT_GT(*start, 0u);
    // After the unlink the kernel appends " (deleted)" to the /proc exe link. The expected value
    // has it removed.
    EXPECT_EQ(process_executable(child->pid), program);  // without " (deleted)"
    bool listed = false;
    for (const auto& entry : process_snapshot())
        if (entry.pid == child->pid) listed = entry.parent == ::getpid();
    EXPECT_TRUE(listed);
}

// ---- host name ---------------------------------------------------------------------

TEST(HostName, ShortMachineName) {
    struct Case {
        std::optional<std::string_view> raw;
        std::string_view want;
    };
    // Surrounding whitespace is trimmed and the name is cut at the first dot. Empty, all-dot,
    // all-space, leading-dot and absent input all fall back to "local".
    const Case cases[] = {
        {" box.example.com \n", "box"},
        {"box", "box"},
        {"", "local"},
        {".", "local"},
        {" \t\n", "local"},
        {".example.com", "local"},
        {std::nullopt, "local"},
        {"b\xffx.lan", "b\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("(none)"));
        EXPECT_EQ(short_machine_name(c.raw), c.want);
    }
    // The real host name must also come out short, with no dot or whitespace.
    const std::string name = host_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of(". \t\n"), std::string::npos) << name;
}

// ---- sockets -----------------------------------------------------------------------

TEST(Socket, ListenConnectAcceptAndPeer) {
    TempDir dir;
    const std::string path = dir / "s";
    // With umask 022 a socket file would get 0755. The mode must still come out 0600, and the
    // umask must be restored.
    const mode_t old_mask = ::umask(022);
    auto listener = listen_unix(path);
    EXPECT_EQ(::umask(old_mask), 022);  // given back
    ASSERT_TRUE(listener) << listener.error().message;
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto client = connect_unix(path);
    ASSERT_TRUE(client) << client.error().message;
    auto server = accept_unix(listener->get());
    ASSERT_TRUE(server) << server.error().message;
    // Accepted connections must not leak into programs started later.
    EXPECT_TRUE(::fcntl(server->get(), F_GETFD) & FD_CLOEXEC);
    // Both ends live in this process, so the peer's pid and uid are our own.
    const auto peer = peer_cred(server->get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer_cred(listener->get() + 1000), std::nullopt);

    // A duplicate is a second, independent descriptor of the same connection.
    auto copy = duplicate(server->get());
    ASSERT_TRUE(copy);
    // Above 2, so the copy never takes the slot of a standard stream.
    EXPECT_GT(copy->get(), 2);
    EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);
    // After the original is closed, the copy alone still writes to the client, showing it is an
    // independent descriptor.
    server->reset();
    ASSERT_TRUE(write_all(copy->get(), "hi"));
    uint8_t buffer[16];
    EXPECT_EQ(read_some(client->get(), buffer), 2u);

    // A receive timeout turns a read that would wait forever into an error.
    ASSERT_TRUE(set_recv_timeout(client->get(), 20ms));
    // With nothing to read, the 20 ms timeout makes read_some fail instead of blocking.
    EXPECT_FALSE(read_some(client->get(), buffer));

    // Shutting down wakes a thread blocked reading the socket or accepting.
    ASSERT_TRUE(set_recv_timeout(client->get(), 60s));
    std::atomic<int> woken = 0;
    // Written by the threads and read only after both are joined.
    std::optional<Result<size_t>> read_result;
    std::optional<Result<Fd>> accept_result;
    std::jthread reader([&] {
        uint8_t one[1];
        read_result = read_some(client->get(), one);
        ++woken;
    });
    std::jthread acceptor([&] {
        accept_result = accept_unix(listener->get());
        ++woken;
    });
    // Shutting down the client gives the blocked reader end of file. Shutting down the listener
    // makes the blocked accept fail.
    shutdown_both(client->get());
    shutdown_both(listener->get());
    ASSERT_TRUE(wait_for([&] { return woken == 2; }));
    // Joining before the results are read makes the threads' writes visible here.
    reader.join();
    acceptor.join();
    ASSERT_TRUE(*read_result);
    EXPECT_EQ(**read_result, 0u);
    EXPECT_FALSE(*accept_result);
}

TEST(Socket, PathLimitAndMissingServer) {
    TempDir dir;
    const std::string base = dir.path() + "/";
    // A socket path may hold 107 characters plus the terminating NUL. With base "/tmp/x/" (7
    // characters) this appends 100 'a'.
    const std::string longest = base + std::string(107 - base.size(), 'a');
    auto fits = listen_unix(longest);
    EXPECT_TRUE(fits) << fits.error().message;
    EXPECT_TRUE(connect_unix(longest));
    // One character more than the longest path must be refused with a message about length.
    auto too_long = listen_unix(longest + "b");
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().message.find("too long"), std::string::npos);
    EXPECT_FALSE(connect_unix(longest + "b"));
    auto missing = connect_unix(dir / "none");
    ASSERT_FALSE(missing);
    // Connecting where no socket file exists reports ENOENT.
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Socket, SendAllReachesThePeerAndReportsOneThatIsGone) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd ours(pair[0]), theirs(pair[1]);
    // Four MiB, far more than the socket buffers hold, so send_all must loop over partial sends.
    std::vector<uint8_t> bytes(4u << 20);  // far more than the socket buffers
    // i * 7 cut to a byte gives a varying pattern, so dropped or reordered chunks change the
    // content.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    std::string received;
    // The reader runs concurrently. Otherwise the sender would block once the buffers fill.
    std::thread reader([&] { received = read_all(theirs.get()); });
    const auto sent = send_all(ours.get(), bytes);
    // Closing our end gives the reader end of file, so read_all returns.
    ours.reset();
    reader.join();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(received == std::string(bytes.begin(), bytes.end()));

    // A peer that is gone is an error, not a SIGPIPE that ends us.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The peer end is closed right after, so the send meets a connection with no reader.
    ours = Fd(pair[0]);
    ::close(pair[1]);
    // By default SIGPIPE ends the process. Reaching the checks shows send_all reports EPIPE
    // without raising the signal.
    auto gone = send_all(ours.get(), std::span<const uint8_t>(bytes.data(), 10));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, EPIPE);

    // A pipe is no socket: the bytes go by plain writes.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // Send calls fail on a pipe, so success here means the bytes were written some other way.
    ASSERT_TRUE(send_all(write_end.get(), std::span<const uint8_t>(bytes.data(), 3)));
    write_end.reset();
    // The three bytes arrive unchanged and in order.
    EXPECT_EQ(read_all(read_end.get()), std::string({char(bytes[0]), char(bytes[1]), char(bytes[2])}));
}

TEST(Socket, WaitReadableSeesDataAndTheEnd) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    int idle_fds[2];
    ASSERT_EQ(::pipe2(idle_fds, O_CLOEXEC), 0);
    Fd idle_read(idle_fds[0]), idle_write(idle_fds[1]);
    // The result vector follows this order: index 0 is the idle pipe, 1 the one written to.
    const int fds[] = {idle_read.get(), read_end.get()};

    // A zero timeout checks once. Nothing is readable yet.
    auto none = wait_readable(fds, 0ms);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (std::vector<bool>{false, false}));
    ASSERT_TRUE(write_all(write_end.get(), "x"));
    auto data = wait_readable(fds, 20s);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (std::vector<bool>{false, true}));
    idle_write.reset();  // its end is something a read must see
    auto ended = wait_readable(fds, 20s);
    ASSERT_TRUE(ended);
    // The closed write end makes the idle pipe readable, since a read would return end of file.
    // The "x" is still unread.
    EXPECT_EQ(*ended, (std::vector<bool>{true, true}));
}

// ---- files -------------------------------------------------------------------------

TEST(Files, LockIsExclusiveAcrossProcessesUntilClosed) {
    TempDir dir;
    const std::string path = dir / "default.lock";
    test::write_file(path, "kept");
    // 0: refused, 1: taken, 2: error.
    auto other_process_tries = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            auto lock = try_lock_file(path);
            ::_exit(!lock ? 2 : lock->has_value() ? 1 : 0);
        }
        Reaper reaper(child);
        const auto status = wait_child(child);
        reaper.reaped();
        // -1 when the child did not exit normally or was not collected in time.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };

    // An error means the file could not be opened. An empty value means the lock is held
    // elsewhere. A value is the held lock.
    auto held = try_lock_file(path);
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ(test::read_file(path), "kept");  // never truncated
    EXPECT_EQ(other_process_tries(), 0);
    // Refused even inside the process that holds it, so one process cannot take the same lock
    // twice.
    auto again = try_lock_file(path);  // a second open in this process, too
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    // Releasing the lock lets the other process take it.
    held->reset();
    EXPECT_EQ(other_process_tries(), 1);
    // A lock file in a missing directory is an error, not a refusal.
    EXPECT_FALSE(try_lock_file(dir / "missing/default.lock"));
}

TEST(Files, StandardErrorRenameAndOwnExecutable) {
    TempDir dir;
    const std::string log = dir / "server.log";
    test::write_file(log, "before\n");
    // Keeps a copy of our stderr at descriptor 3 or above, so it can be put back and later test
    // output reaches the real stream.
    Fd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(redirect_stderr(log));
    // The result is saved before stderr is put back, so an assertion message is not written into
    // the log.
    const bool wrote = write_all(STDERR_FILENO, "after\n").has_value();
    ::dup2(saved.get(), STDERR_FILENO);
    EXPECT_TRUE(wrote);
    // The earlier content is kept, showing the log is opened for appending.
    EXPECT_EQ(test::read_file(log), "before\nafter\n");  // appended
    EXPECT_FALSE(redirect_stderr(dir / "missing/server.log"));

    test::write_file(dir / "new", "new");
    test::write_file(dir / "old", "old");
    // The first path is moved over the second.
    ASSERT_TRUE(replace_file(dir / "new", dir / "old"));
    EXPECT_EQ(test::read_file(dir / "old"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    // The source is gone after the first replace, so a second one fails.
    EXPECT_FALSE(replace_file(dir / "new", dir / "old"));

    auto self = own_executable();
    ASSERT_TRUE(self) << self.error().message;
    EXPECT_EQ(*self, real_path("/proc/self/exe"));
}

TEST(Files, ReadWholeFileOnlyFromARegularFileWithinTheLimit) {
    TempDir dir;
    // The first and last bytes differ from the rest, so a lost or shifted chunk changes the
    // content.
    std::string big(200000, 'x');  // more than one read
    big[0] = 'a';
    big.back() = 'z';
    test::write_file(dir / "big", big);
    auto got = read_file(dir / "big");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, big);
    // A limit equal to the size is accepted. One byte less fails with EFBIG.
    EXPECT_TRUE(read_file(dir / "big", big.size()));
    auto over = read_file(dir / "big", big.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, EFBIG);

    // Files under /proc say they are empty; the size is only a hint.
    auto status = read_file("/proc/self/status");
    // /proc files report size 0, so reading must continue until end of file, not stop at the
    // reported size.
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_NE(status->find("Pid:"), std::string::npos);

    // A FIFO without a writer would block an ordinary open forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Each path gives its own code. The FIFO is refused before any blocking open as EINVAL.
    const struct {
        std::string path;
        int code;
    } refused[] = {{dir / "missing", ENOENT}, {dir.path(), EISDIR}, {dir / "fifo", EINVAL}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        auto no = read_file(c.path);
        ASSERT_FALSE(no);
        EXPECT_EQ(no.error().code, c.code);
        // Messages start with "cannot read" and the path, followed by the system's reason.
        EXPECT_TRUE(no.error().message.starts_with("cannot read " + c.path + ": ")) << no.error().message;
    }
}

TEST(Files, AtomicWriteReplacesTheWholeFileOrNothing) {
    TempDir dir;
    const std::string path = dir / "state";
    // The mode given applies to the newly created file.
    ASSERT_TRUE(write_file_atomic(path, "first", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_file_atomic(path, "second, longer than the first"));
    EXPECT_EQ(test::read_file(path), "second, longer than the first");

    // A target that cannot be replaced keeps what it had, and no temporary
    // file is left beside it.
    std::filesystem::create_directory(dir / "taken");
    test::write_file(dir / "taken/inside", "kept");
    // A non-empty directory cannot be renamed over, so the write fails at the last step.
    auto failed = write_file_atomic(dir / "taken", "lost");
    ASSERT_FALSE(failed);
    // rfind from position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(failed.error().message.rfind("cannot write " + dir / "taken" + ": ", 0), 0u) << failed.error().message;
    EXPECT_EQ(test::read_file(dir / "taken/inside"), "kept");
    EXPECT_FALSE(write_file_atomic(dir / "missing/state", "lost"));
    // Only the two entries made by the test may remain. A leftover temporary file would show up in
    // this list.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state", "taken"}));
}

TEST(Files, DirectoriesKindsAndRemoval) {
    TempDir dir;
    ASSERT_TRUE(create_directories(dir / "a/b/c", 0700));
    // Creating directories that already exist succeeds.
    ASSERT_TRUE(create_directories(dir / "a/b/c"));  // there already
    EXPECT_TRUE(is_directory(dir / "a/b/c"));
    // The intermediate directory a/b also got mode 0700.
    EXPECT_EQ(file_info(dir / "a/b")->mode, 0700u);
    test::write_file(dir / "file", "x");
    // A path through a regular file fails with ENOTDIR, and the message names the full path.
    auto under_file = create_directories(dir / "file/sub");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().code, ENOTDIR);
    EXPECT_EQ(under_file.error().message.rfind("cannot create " + dir / "file/sub" + ": ", 0), 0u);

    // The link target "file" is relative, so it resolves inside dir.
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    // is_regular_file and file_info follow the link. link_info describes the link itself.
    EXPECT_TRUE(is_regular_file(dir / "link"));
    EXPECT_EQ(link_info(dir / "link")->kind, FileKind::SymbolicLink);
    EXPECT_EQ(file_info(dir / "link")->owner, own_user());
    EXPECT_EQ(file_info(dir / "missing").error().code, ENOENT);

    ASSERT_TRUE(remove_file(dir / "link"));
    // Removing something already gone counts as success.
    EXPECT_TRUE(remove_file(dir / "link"));  // gone already
    EXPECT_TRUE(is_regular_file(dir / "file"));
    // A directory is refused rather than removed.
    EXPECT_FALSE(remove_file(dir / "a"));  // a directory is no file
}

// ---- random source -----------------------------------------------------------------

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
    // More than one getrandom call returns at once.
    std::vector<uint8_t> big(40u << 20, 0);
    // The buffer is far larger than one call fills. Random tail bytes show the loop reached the
    // end.
    ASSERT_TRUE(random_bytes(big));
    EXPECT_NE(std::vector<uint8_t>(big.end() - 64, big.end()), std::vector<uint8_t>(64, 0));
    std::array<uint8_t, 16> a{}, b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two separate fills must differ.
    EXPECT_NE(a, b);
}

// ---- the attach client's terminal ------------------------------------------------------

TEST(Terminal, SizeAndRawModeRestoredExactly) {
    int master_fd, slave_fd;
    // A fresh pair from openpty, not tied to any process, so its settings can be changed freely.
    ASSERT_EQ(::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
    Fd master(master_fd), slave(slave_fd);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd pipe_read(ends[0]), pipe_write(ends[1]);
    EXPECT_TRUE(is_terminal(slave.get()));
    EXPECT_FALSE(is_terminal(pipe_read.get()));

    // The size is set through the master and read back through the terminal side.
    winsize size{.ws_row = 30, .ws_col = 90, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::ioctl(master.get(), TIOCSWINSZ, &size), 0);
    const auto got = terminal_size(slave.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rows, 30);
    EXPECT_EQ(got->cols, 90);
    EXPECT_FALSE(terminal_size(pipe_read.get()));

    // Modes no default would give back: erase is ^H, control characters are
    // not echoed as ^X.
    termios modes;
    // Zeroing first makes padding bytes equal, so whole structs can be compared with memcmp.
    std::memset(&modes, 0, sizeof modes);
    ASSERT_EQ(::tcgetattr(slave.get(), &modes), 0);
    // Octal 010 is ^H, as the comment above says.
    modes.c_cc[VERASE] = 010;
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &modes), 0);
    auto current = [&] {
        termios now;
        std::memset(&now, 0, sizeof now);
        ::tcgetattr(slave.get(), &now);
        return now;
    };
    // Snapshot of the modified modes that every restore must give back byte for byte.
    const termios before = current();

    {
        auto raw = RawMode::enter(slave.get());
        ASSERT_TRUE(raw) << raw.error().message;
        const termios during = current();
        // Raw mode turns off line editing, echo, signal keys and extended input processing.
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(during.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_EQ(during.c_oflag & OPOST, 0u);
        // VMIN 1 makes each read return as soon as one byte arrives.
        EXPECT_EQ(during.c_cc[VMIN], 1);
        RawMode moved(std::move(*raw));  // only the new owner restores
    }
    const termios after = current();
    // Compared as whole structs, so any field not put back, not only the flags checked above,
    // fails the test.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // Restored once: what the terminal is set to afterwards is left alone.
    {
        auto raw = RawMode::enter(slave.get());
        ASSERT_TRUE(raw);
        // An explicit restore brings back the saved modes at once.
        raw->restore();
        const termios restored = current();
        EXPECT_EQ(std::memcmp(&before, &restored, sizeof before), 0);
        termios changed = current();
        changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // A change made after the restore. The destructor at the end of the block must leave it
        // alone.
        ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &changed), 0);
    }
    // ECHO stays off, so the destructor did not restore a second time.
    EXPECT_EQ(current().c_lflag & ECHO, 0u);
    // Raw mode cannot be entered on a pipe.
    EXPECT_FALSE(RawMode::enter(pipe_read.get()));
}

}  // namespace
}  // namespace ruk::sys
