// Local stream sockets: the server's listener, client connections and the
// identity of the process at the other end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sys/sys.h"

namespace ruk::sys {
namespace {

Result<sockaddr_un> address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return fail(path + " is too long for a socket (at most " + std::to_string(sizeof addr.sun_path - 1) +
                    " bytes)");
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Result<Fd> new_socket() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_errno("cannot create a socket");
    return fd;
}

}  // namespace

Result<Fd> listen_unix(const std::string& path) {
    const sockaddr_un addr = RUK_TRY(address(path));
    Fd fd = RUK_TRY(new_socket());
    // bind creates the file with the umask applied: 0177 leaves it 0600. The
    // umask is process-wide; the server binds once, before it starts threads
    // that create files.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return fail_errno("cannot bind " + path, bind_errno);
    if (::listen(fd.get(), 64) != 0) return fail_errno("cannot listen on " + path);
    return fd;
}

Result<Fd> connect_unix(const std::string& path) {
    const sockaddr_un addr = RUK_TRY(address(path));
    Fd fd = RUK_TRY(new_socket());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return fail_errno("cannot connect to " + path);
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd entry{fd.get(), POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return fail_errno("cannot connect to " + path);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return fail_errno("cannot connect to " + path);
    if (error != 0) return fail_errno("cannot connect to " + path, error);
    return fd;
}

Result<Fd> accept_unix(int listener) {
    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        // A client that gave up before we took it is not the listener's end.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // A listener that was shut down answers EINVAL.
        return fail_errno("cannot accept a connection");
    }
}

std::optional<PeerCred> peer_cred(int socket) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return std::nullopt;
    return PeerCred{cred.pid, cred.uid};
}

Result<Fd> duplicate(int fd) {
    // Never onto 0..2, where a closed standard stream would be reopened by it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail_errno("cannot duplicate a descriptor");
    return Fd(copy);
}

void shutdown_both(int socket) { ::shutdown(socket, SHUT_RDWR); }

Result<void> set_recv_timeout(int socket, std::chrono::milliseconds timeout) {
    // A zero timeval means "wait forever"; a timeout that rounds to nothing
    // becomes the shortest one instead.
    const auto ms = std::max<int64_t>(timeout.count(), 1);
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return fail_errno("cannot set the receive timeout");
    return {};
}

namespace {

// SCM_MAX_FD is 253; stay below it.
constexpr size_t FDS_PER_MESSAGE = 240;

// Puts every descriptor that came with the message into an owner, whatever
// else is wrong with the message, so none is left open; returns how many came.
size_t take_descriptors(msghdr& message, std::vector<Fd>& into) {
    size_t arrived = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t k = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            into.emplace_back(fd);
        }
        arrived += k;
    }
    return arrived;
}

}  // namespace

Result<void> send_descriptors(int socket, std::span<const int> fds) {
    size_t done = 0;
    do {
        const size_t batch = std::min(FDS_PER_MESSAGE, fds.size() - done);
        // The data is the batch's size, so the receiver can check what came.
        uint32_t count = static_cast<uint32_t>(batch);
        iovec data{&count, sizeof count};
        std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(batch, 1)));
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        if (batch > 0) {
            message.msg_control = control.data();
            message.msg_controllen = CMSG_SPACE(sizeof(int) * batch);
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * batch);
            std::memcpy(CMSG_DATA(header), fds.data() + done, sizeof(int) * batch);
        }
        ssize_t n;
        do n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof count)) return fail_errno("cannot pass descriptors");
        done += batch;
    } while (done < fds.size());
    return {};
}

Result<std::vector<Fd>> receive_descriptors(int socket, size_t count) {
    std::vector<Fd> got;
    do {
        uint32_t batch = 0;
        iovec data{&batch, sizeof batch};
        std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * FDS_PER_MESSAGE));
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t n;
        do n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail_errno("cannot receive descriptors");
        // Whatever arrived is ours to close, even when the message is wrong.
        const size_t arrived = take_descriptors(message, got);
        if (n != static_cast<ssize_t>(sizeof batch)) return fail("cannot receive descriptors: the sender stopped");
        if (message.msg_flags & MSG_CTRUNC) return fail("cannot receive descriptors: too many at once");
        if (arrived != batch || got.size() > count) return fail("cannot receive descriptors: unexpected count");
        if (batch == 0) break;
    } while (got.size() < count);
    if (got.size() != count) return fail("cannot receive descriptors: unexpected count");
    return got;
}

Result<void> send_with_descriptors(int socket, std::span<const uint8_t> bytes, std::span<const int> fds) {
    if (bytes.empty()) return fail("cannot pass descriptors without data");
    iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return fail_errno("cannot pass descriptors");
    // The descriptors went with the first byte; the rest is plain data.
    return send_all(socket, bytes.subspan(static_cast<size_t>(n)));
}

Result<size_t> receive_with_descriptors(int socket, std::span<uint8_t> buffer, std::vector<Fd>& fds, size_t max_fds) {
    iovec data{buffer.data(), buffer.size()};
    std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(max_fds, 1)));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n;
    do n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno("read failed");
    take_descriptors(message, fds);
    return static_cast<size_t>(n);
}

}  // namespace ruk::sys
