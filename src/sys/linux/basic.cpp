// Environment, time and plain descriptor reads and writes.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "sys/sys.h"

namespace ruk::sys {

// A variable set to the empty string gives an empty string; only an unset one gives nullopt.
std::optional<std::string> env(const char* name) {
    const char* value = ::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

uid_t own_user() { return ::geteuid(); }
pid_t own_pid() { return ::getpid(); }

// Any failure of setsid, such as already leading a process group, is ignored and the process keeps
// its session.
void start_session() { (void)::setsid(); }

// Asks, for the calling thread, for a time slice of `length` under the normal policy; does nothing
// where the system call is not defined.
void request_time_slice(std::chrono::microseconds length) {
#ifdef SYS_sched_setattr
    // The kernel's own layout of its scheduling request (the first version),
    // written out: its header clashes with the C library's <sched.h> on
    // systems as recent as Debian 12.
    struct Request {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;  // for the normal policy: the time slice wanted, in ns
        uint64_t deadline;
        uint64_t period;
    };
    // Four 4-byte and four 8-byte fields with no padding: 4+4+8+4+4+8+8+8 = 48.
    static_assert(sizeof(Request) == 48);
    constexpr uint64_t RESET_ON_FORK = 0x01;
    Request request{};
    request.size = sizeof request;
    request.policy = SCHED_OTHER;
    request.flags = RESET_ON_FORK;
    // getpriority can rightly return -1, so errno is cleared first and only a nonzero errno marks
    // a failure, which sends nice 0.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    request.nice = errno == 0 ? nice : 0;
    // For example, 3 ms becomes 3000000 ns.
    request.runtime = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(length).count());
    (void)::syscall(SYS_sched_setattr, 0, &request, 0);
#else
    (void)length;
#endif
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Short writes resume where they stopped: 10 bytes written as 6 then 4 take two calls.
Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno("write");
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<void> send_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // A pipe (the ssh link) is not a socket: plain writes for the rest.
        if (errno == ENOTSOCK) return write_all(fd, bytes.subspan(done));
        return fail_errno("write");
    }
    return {};
}

Result<std::vector<bool>> wait_readable(std::span<const int> fds, std::chrono::milliseconds timeout) {
    std::vector<pollfd> entries;
    for (const int fd : fds) entries.push_back({fd, POLLIN, 0});
    // A negative timeout waits forever (-1); one longer than poll's int takes is cut to INT32_MAX
    // ms.
    const auto limit = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT32_MAX));
    std::vector<bool> ready(fds.size(), false);
    if (::poll(entries.data(), entries.size(), limit) < 0) {
        // An interrupted wait reports nothing ready instead of failing.
        if (errno == EINTR) return ready;
        return fail_errno("poll");
    }
    // Any returned event counts, so hang-ups and errors also mark a descriptor ready.
    for (size_t i = 0; i < entries.size(); ++i) ready[i] = entries[i].revents != 0;
    return ready;
}

Result<size_t> read_some(int fd, std::span<uint8_t> buffer) {
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // Zero means end of file.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return fail_errno("read");
    }
}

}  // namespace ruk::sys
