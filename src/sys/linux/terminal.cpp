// The attach client's terminal: size and raw mode. Raw mode is cfmakeraw:
// the client writes every escape sequence itself, so no output processing
// is wanted, and every key (ctrl+c, ctrl+z, ctrl+s) must reach the server.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sys/sys.h"

namespace ruk::sys {
namespace {

bool set_modes(int fd, int when, const termios& modes) {
    while (::tcsetattr(fd, when, &modes) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TermSize> terminal_size(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
    // Some terminals (serial lines) report no size at all.
    if (size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
    return TermSize{size.ws_row, size.ws_col};
}

Result<Fd> reopen_terminal(int fd) {
    if (!is_terminal(fd)) return fail("descriptor " + std::to_string(fd) + " is no terminal");
    struct stat passed {};
    if (::fstat(fd, &passed) != 0) return fail_errno("cannot read the terminal's device");
    constexpr int FLAGS = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // The descriptor's own link names the device even where its path is not
    // ours to see (another mount namespace); the name is the fallback.
    Fd own(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), FLAGS));
    if (!own) {
        char name[256];
        if (::ttyname_r(fd, name, sizeof name) != 0) return fail_errno("cannot find the terminal's device");
        own = Fd(::open(name, FLAGS));
        if (!own) return fail_errno(std::string("cannot open ") + name);
    }
    struct stat opened {};
    if (::fstat(own.get(), &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != passed.st_rdev ||
        !is_terminal(own.get()))
        return fail("the terminal opened again is another device");
    return own;
}

Result<RawMode> RawMode::enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail_errno("cannot read the terminal's modes");
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Keys typed before now still belong to us: drain output, keep input.
    if (!set_modes(fd, TCSADRAIN, raw)) return fail_errno("cannot put the terminal in raw mode");
    RawMode mode;
    mode.m_fd = fd;
    mode.m_saved.resize(sizeof saved);
    std::memcpy(mode.m_saved.data(), &saved, sizeof saved);
    return mode;
}

RawMode::RawMode(RawMode&& from) noexcept : m_fd(std::exchange(from.m_fd, -1)), m_saved(std::move(from.m_saved)) {}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
    if (m_fd < 0 || m_saved.size() != sizeof(termios)) return;
    termios saved;
    std::memcpy(&saved, m_saved.data(), sizeof saved);
    // Discarding unread input drops reports (mouse, focus) that the terminal
    // sent before it saw the modes switched off, instead of leaving them to
    // the shell.
    set_modes(m_fd, TCSAFLUSH, saved);
    m_fd = -1;
}

}  // namespace ruk::sys
