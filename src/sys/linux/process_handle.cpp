#include "sys/process_handle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ruk::sys {

Result<Process> Process::watch(pid_t pid) {
    if (pid <= 0) return fail("no process " + std::to_string(pid));
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return fail_errno("pidfd_open " + std::to_string(pid));
    Process process;
    process.m_pid = pid;
    process.m_pidfd = Fd(fd);
    // pidfd_open has no close-on-exec flag: its descriptors always have it.
    return process;
}

bool Process::reap() {
    if (m_pid <= 0) return true;
    int status = 0;
    while (true) {
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid) {
            m_status = status;
            m_pid = 0;
            return true;
        }
        if (got == 0) return false;
        if (errno != EINTR) break;
    }
    // Not our child: it has ended once its pidfd is readable.
    pollfd entry{m_pidfd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) == 0) return false;
    m_pid = 0;
    return true;
}

}  // namespace ruk::sys
