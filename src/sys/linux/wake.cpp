/*
 * Wraps a non-blocking eventfd: knock adds one to its counter and makes it readable, and knocked
 * polls it without waiting; no read here clears it.
 */
#include "sys/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ruk::sys {

Result<Wake> Wake::create() {
    Wake wake;
    wake.m_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.m_fd) return fail_errno("eventfd");
    return wake;
}

void Wake::knock() const {
    const uint64_t one = 1;
    (void)!::write(m_fd.get(), &one, sizeof one);
}

bool Wake::knocked() const {
    pollfd entry{m_fd.get(), POLLIN, 0};
    // A zero timeout makes poll return at once: 1 once knocked, 0 before.
    return ::poll(&entry, 1, 0) == 1;
}

}  // namespace ruk::sys
