// The operating-system operations that the rest of ruk uses, and nothing else
// of the system: pseudo terminals, child processes, process inspection, local
// sockets, the server lock, the standard-error redirect, the random source and
// the attach client's terminal. The Linux provider lives in sys/linux/.
//
// Every blocking call here is meant for a thread dedicated to it; the event
// loop only calls what returns promptly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace ruk::sys {

// ---- environment and time -------------------------------------------------

// The variable's value; absent and empty are different.
std::optional<std::string> env(const char* name);

using Clock = std::chrono::steady_clock;
void sleep_ms(unsigned ms);

// Our effective user id, the one that owns the files we create.
uid_t own_user();
pid_t own_pid();

// Makes this process the leader of a new session, without a controlling
// terminal; a process that leads one already stays as it is.
void start_session();

// Asks the scheduler to run this process in time slices of `length` (a
// request a kernel may ignore); processes started from it later get the
// default again.
void request_time_slice(std::chrono::microseconds length);

// ---- random source ---------------------------------------------------------

Result<void> random_bytes(std::span<uint8_t> out);

// ---- host name ---------------------------------------------------------------

// The machine's name as the server shows it: the DNS host name (else
// COMPUTERNAME), white space trimmed, cut before its first "."; "local" when
// that leaves nothing.
std::string host_name();
// The trimming and cutting alone, for a raw name (nullopt: no source).
std::string short_machine_name(std::optional<std::string_view> raw);

// ---- files ---------------------------------------------------------------------

// Opens (creating) the file for writing and takes an exclusive non-blocking
// lock on it. nullopt: another process holds the lock. The lock lives as long
// as the returned Fd.
Result<std::optional<Fd>> try_lock_file(const std::string& path);

// Opens the file for appending (creating it) and makes it standard error.
Result<void> redirect_stderr(const std::string& path);

// Renames, replacing an existing target.
Result<void> replace_file(const std::string& from, const std::string& to);

// The whole of a regular file, refused when it holds more than `limit` bytes.
// It is opened without blocking, so a FIFO or a device put in its place is
// an error instead of a hang.
Result<std::string> read_file(const std::string& path, size_t limit = SIZE_MAX);

// Replaces the file's content whole or not at all: the text goes to a
// temporary file in the same directory, reaches the disk, and is renamed over
// the file, so a reader or a crash sees the old content or the new, never a
// part. `mode` is for a new file, before the umask.
Result<void> write_file_atomic(const std::string& path, std::string_view text, unsigned mode = 0666);

// Full path of the running executable.
Result<std::string> own_executable();

enum class FileKind { Directory, Regular, SymbolicLink, Other };
struct FileInfo {
    FileKind kind = FileKind::Other;
    unsigned mode = 0;  // the permission bits, 07777
    uid_t owner = 0;
};
// What the path names, symbolic links followed. The error's code is errno
// (ENOENT: nothing there).
Result<FileInfo> file_info(const std::string& path);
// The path itself: a symbolic link is reported, not followed.
Result<FileInfo> link_info(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Whether we may create and remove entries in the directory.
bool may_write_directory(const std::string& path);

Result<void> set_file_mode(const std::string& path, unsigned mode);
// Removes a file; one that is already gone is no error.
Result<void> remove_file(const std::string& path);
// Creates the directory and the missing ones above it, each with `mode`
// before the umask. What already exists is kept as it is, whatever it is:
// the caller checks the result when that matters.
Result<void> create_directories(const std::string& path, unsigned mode = 0777);
// The absolute path without symbolic links, "." or "..".
Result<std::string> real_path(const std::string& path);
std::optional<std::string> current_directory();

// ---- local stream sockets --------------------------------------------------------

// Binds and listens on a path. The socket file is created with mode 0600.
Result<Fd> listen_unix(const std::string& path);
// Connects without starting anything.
Result<Fd> connect_unix(const std::string& path);
// Blocks until a connection arrives (or the listener is shut down).
Result<Fd> accept_unix(int listener);

struct PeerCred {
    pid_t pid = 0;  // 0 when the system did not say
    uid_t uid = 0;
};
std::optional<PeerCred> peer_cred(int socket);

Result<Fd> duplicate(int fd);
// Ends both directions, waking a thread blocked reading the socket.
void shutdown_both(int socket);
Result<void> set_recv_timeout(int socket, std::chrono::milliseconds timeout);

// Passes descriptors to the process at the other end of a local stream
// socket (SCM_RIGHTS), in batches the kernel takes at once. The receiver gets
// its own descriptors for the same open files, close-on-exec.
Result<void> send_descriptors(int socket, std::span<const int> fds);
// Takes exactly `count` descriptors sent by send_descriptors; waits as long
// as the socket's receive timeout allows.
Result<std::vector<Fd>> receive_descriptors(int socket, size_t count);

// Sends every byte of `bytes` with `fds` riding on the first of them
// (SCM_RIGHTS). A receiver that reads with plain reads gets the bytes and
// the kernel closes the descriptors for it.
Result<void> send_with_descriptors(int socket, std::span<const uint8_t> bytes, std::span<const int> fds);
// One read that never waits: the bytes, and in `fds` the descriptors that
// came with them (close-on-exec; more than `max_fds` at once are closed by
// the kernel). 0 is the end of the stream; EAGAIN comes back as an error
// with that code.
Result<size_t> receive_with_descriptors(int socket, std::span<uint8_t> buffer, std::vector<Fd>& fds, size_t max_fds);

// Writes every byte, repeating short and interrupted writes.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);
inline Result<void> write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Writes every byte to a socket whose peer may be gone, without SIGPIPE; a
// pipe or a file takes plain writes.
Result<void> send_all(int fd, std::span<const uint8_t> bytes);
// Waits at most `timeout` (forever when negative) until one of the
// descriptors can be read, or has reached its end or an error, which a read
// then reports. Which are ready, in order; none when the time ran out or a
// signal came first.
Result<std::vector<bool>> wait_readable(std::span<const int> fds, std::chrono::milliseconds timeout);
// One read, repeated when interrupted; 0 is end of file.
Result<size_t> read_some(int fd, std::span<uint8_t> buffer);

// ---- child processes ------------------------------------------------------------

enum class Stdio { Pipe, Null, Inherit };

struct ChildOptions {
    std::vector<std::string> argv{};  // argv[0] is looked up on PATH
    std::optional<std::vector<std::string>> environment{};  // NAME=VALUE; nullopt: ours
    std::optional<std::string> cwd{};  // the start fails when it cannot be entered
    Stdio in = Stdio::Null, out = Stdio::Null, err = Stdio::Null;
};

struct Child {
    pid_t pid = 0;
    Fd in, out, err;  // set for the streams that were piped
};

// Starts a program; the caller owns reaping it (wait_process).
Result<Child> spawn_process(const ChildOptions& options);

// Starts a program that nobody waits for: in a new session, without a
// controlling terminal, standard streams on /dev/null, reparented to init.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Blocks until the process ends; returns its wait status, or nullopt when it
// is not our child (it then waits for it to disappear).
std::optional<int> wait_process(pid_t pid);
// The wait status of a child of ours that has ended, reaping it; nullopt
// while it runs (and for a pid that is no child of ours). Never blocks.
std::optional<int> process_ended(pid_t pid);
// Sends SIGKILL.
void terminate_process(pid_t pid);

// ---- process inspection -------------------------------------------------------------

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
};

// (pid, parent) of every process at one moment; empty on failure.
std::vector<ProcessEntry> process_snapshot();
// The direct children of a process (all of its threads' children).
std::vector<pid_t> process_children(pid_t pid);
// Start time in clock ticks since boot: comparable between processes.
std::optional<uint64_t> process_start_time(pid_t pid);
std::optional<pid_t> process_parent(pid_t pid);
std::optional<std::string> process_executable(pid_t pid);
// The command line, already split into arguments.
std::optional<std::vector<std::string>> process_command_line(pid_t pid);
// The current directory, without a trailing "/" except for the root.
std::optional<std::string> process_cwd(pid_t pid);
// One variable of the environment the process was started with (a process
// of ours, or of our user).
std::optional<std::string> process_environment_value(pid_t pid, std::string_view name);

// ---- pseudo terminals ------------------------------------------------------------------

struct PtyOptions {
    std::vector<std::string> argv{};
    std::vector<std::string> environment{};  // NAME=VALUE, the whole environment
    std::optional<std::string> cwd{};  // when it cannot be entered, the child runs in ours
    uint16_t rows = 24, cols = 80;
};

struct Pty {
    Fd master;  // read output from it, write input to it
    pid_t pid = 0;  // the child: leader of its own session, the terminal its controlling one
};

// Sizes are clamped to 1..32767.
Result<Pty> spawn_pty(const PtyOptions& options);
Result<void> resize_pty(int master, uint16_t rows, uint16_t cols);
// Hangs up the terminal: closes the master and sends SIGHUP to the child's
// process group and to the terminal's foreground job. Never blocks; reaping is
// the waiter's job.
void hang_up_pty(Fd master, pid_t pid);
// The terminal's foreground process group.
std::optional<pid_t> foreground_process_group(int master);

// ---- the attach client's terminal ------------------------------------------------------

bool is_terminal(int fd);
struct TermSize {
    uint16_t rows = 0, cols = 0;
};
// nullopt when the descriptor is no terminal or the terminal reports no size.
std::optional<TermSize> terminal_size(int fd);

// A descriptor of our own for the terminal `fd` is open on, read-write and
// non-blocking, never our controlling terminal. It is opened anew rather than
// duplicated: a duplicate shares the open file and its flags, and a
// non-blocking flag set on it would reach the shell that reads the terminal
// after us.
Result<Fd> reopen_terminal(int fd);

// Raw mode, restored exactly (the saved termios) when dropped or on restore().
class RawMode {
public:
    static Result<RawMode> enter(int fd);
    RawMode(RawMode&& from) noexcept;
    RawMode& operator=(RawMode&&) = delete;
    RawMode(const RawMode&) = delete;
    ~RawMode();
    void restore();

private:
    RawMode() = default;
    int m_fd = -1;
    std::vector<uint8_t> m_saved;  // struct termios, kept opaque here
};

}  // namespace ruk::sys
