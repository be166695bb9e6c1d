// A child process owned by one object: its pid and a pidfd, which becomes
// readable once the process has ended. The loop watches the pidfd with its
// other descriptors and reaps on its own thread, so no thread waits for a
// process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>

#include "util/fd.h"
#include "util/result.h"

namespace ruk::sys {

class Process {
public:
    Process() = default;
    // Watches `pid`. A process that is not our child (a program another
    // server started and handed over) is watched too; its end is then seen,
    // not reaped.
    static Result<Process> watch(pid_t pid);
    // Watches `pid` through a pidfd that another process opened and passed on.
    static Process adopt(pid_t pid, Fd pidfd) {
        Process process;
        process.m_pid = pid;
        process.m_pidfd = std::move(pidfd);
        return process;
    }
    Process(Process&& other) noexcept
        : m_pid(std::exchange(other.m_pid, 0)), m_pidfd(std::move(other.m_pidfd)), m_status(other.m_status) {}
    Process& operator=(Process&& other) noexcept {
        m_pid = std::exchange(other.m_pid, 0);
        m_pidfd = std::move(other.m_pidfd);
        m_status = other.m_status;
        return *this;
    }

    pid_t pid() const { return m_pid; }
    // Readable once the process has ended.
    int fd() const { return m_pidfd.get(); }
    // Never blocks: true once the process has ended, and then it is reaped
    // (when it is ours). Its wait status, when it was ours, is `status()`.
    bool reap();
    std::optional<int> status() const { return m_status; }

private:
    pid_t m_pid = 0;
    Fd m_pidfd;
    std::optional<int> m_status;
};

}  // namespace ruk::sys
