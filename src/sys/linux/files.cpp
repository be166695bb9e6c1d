// The server's lock file, its log as standard error, reading and replacing
// whole files, what a path names, directories, and our own executable.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "sys/sys.h"

namespace ruk::sys {

Result<std::optional<Fd>> try_lock_file(const std::string& path) {
    // Never truncated: the file only carries the lock.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return fail_errno("cannot open " + path);
    // flock belongs to this open file: it is released when the last copy of
    // the descriptor closes or the process ends, and a second open in the same
    // process is refused like another process.
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<Fd>();
        return fail_errno("cannot lock " + path);
    }
    return std::optional<Fd>(std::move(file));
}

Result<void> redirect_stderr(const std::string& path) {
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return fail_errno("cannot open " + path);
    // dup2 leaves the copy on descriptor 2 without O_CLOEXEC, as a standard
    // stream should be.
    while (::dup2(file.get(), STDERR_FILENO) < 0) {
        if (errno != EINTR && errno != EBUSY) return fail_errno("cannot redirect standard error to " + path);
    }
    return {};
}

Result<void> replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno("cannot rename " + from + " to " + to);
    return {};
}

Result<std::string> read_file(const std::string& path, size_t limit) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return fail_errno("cannot read " + path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail_errno("cannot read " + path);
    if (!S_ISREG(st.st_mode)) return fail_errno("cannot read " + path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const auto too_large = [&] { return fail_errno("cannot read " + path, EFBIG); };
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
    // The size is only a hint: files under /proc say 0, and a file may grow.
    std::string text;
    uint8_t buffer[65536];
    while (true) {
        auto n = read_some(file.get(), buffer);
        if (!n) return fail_errno("cannot read " + path, n.error().code);
        if (*n == 0) return text;
        if (*n > limit - text.size()) return too_large();
        text.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

Result<void> write_file_atomic(const std::string& path, std::string_view text, unsigned mode) {
    // Unique within the process too, so two threads never share a temporary.
    static std::atomic<unsigned> serial = 0;
    const std::string temporary = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file) return fail_errno("cannot write " + path);
    auto written = write_all(file.get(), text);
    if (written && ::fsync(file.get()) != 0) written = fail_errno("fsync");
    if (written && ::close(file.release()) != 0) written = fail_errno("close");
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail_errno("rename");
    if (!written) {
        const int code = written.error().code;
        ::unlink(temporary.c_str());
        return fail_errno("cannot write " + path, code);
    }
    return {};
}

Result<std::string> own_executable() {
    // An executable replaced by an upgrade reads "PATH (deleted)"; process
    // inspection strips that, and PATH is where the new build is.
    if (auto path = process_executable(::getpid())) return *path;
    return fail_errno("cannot find the running executable");
}

namespace {

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.kind = S_ISDIR(st.st_mode)   ? FileKind::Directory
                : S_ISREG(st.st_mode) ? FileKind::Regular
                : S_ISLNK(st.st_mode) ? FileKind::SymbolicLink
                                      : FileKind::Other;
    info.mode = static_cast<unsigned>(st.st_mode & 07777);
    info.owner = st.st_uid;
    return info;
}

}  // namespace

Result<FileInfo> file_info(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno("cannot look at " + path);
    return info_of(st);
}

Result<FileInfo> link_info(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno("cannot look at " + path);
    return info_of(st);
}

bool is_directory(const std::string& path) {
    const auto info = file_info(path);
    return info && info->kind == FileKind::Directory;
}

bool is_regular_file(const std::string& path) {
    const auto info = file_info(path);
    return info && info->kind == FileKind::Regular;
}

bool may_write_directory(const std::string& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

Result<void> set_file_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno("cannot change the mode of " + path);
    return {};
}

Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno("cannot remove " + path);
    return {};
}

Result<void> create_directories(const std::string& path, unsigned mode) {
    // Outermost first; a component that exists (as anything) is passed.
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(0, slash);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return fail_errno("cannot create " + part);
    }
    return {};
}

Result<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return fail_errno("cannot resolve " + path);
    return std::string(resolved);
}

std::optional<std::string> current_directory() {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return std::nullopt;
    return std::string(buffer);
}

}  // namespace ruk::sys
