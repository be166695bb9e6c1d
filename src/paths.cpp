#include "paths.h"

#include <cerrno>

#include "sys/sys.h"

namespace ruk {

namespace {

constexpr size_t SOCKET_PATH_LIMIT = 108;  // sun_path, terminator included

std::optional<std::string> non_empty_env(const char* name) {
    auto value = sys::env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The socket and the lock live here: it must be a directory of ours that no
// one else can enter.
Result<void> check_private_directory(const std::string& path) {
    const auto info = sys::link_info(path);
    if (!info) return fail_errno("cannot use " + path, info.error().code);
    if (info->kind == sys::FileKind::SymbolicLink)
        return fail(path + " is a symbolic link; remove it or set XDG_RUNTIME_DIR to a private directory");
    if (info->kind != sys::FileKind::Directory) return fail(path + " is not a directory");
    if (info->owner != sys::own_user())
        return fail(path + " belongs to another user (uid " + std::to_string(info->owner) +
                    "); set XDG_RUNTIME_DIR to a directory of your own");
    if (info->mode & 077) {
        char mode[16];  // room for any mode the compiler can imagine
        std::snprintf(mode, sizeof mode, "%04o", info->mode);
        return fail(path + " is open to other users (mode " + mode + "); run: chmod 700 " + path);
    }
    return {};
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty()) return std::string(name);
    std::string out(base);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string config_dir() {
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME")) return join_path(*xdg, "ruk");
    if (auto appdata = sys::env("APPDATA")) return join_path(*appdata, "ruk");
    // The XDG default: settings written into whatever directory the user
    // stands in would be lost the moment they move.
    if (auto home = non_empty_env("HOME")) return join_path(join_path(*home, ".config"), "ruk");
    return "ruk";
}

Result<std::string> runtime_dir() {
    std::string dir;
    if (auto xdg = non_empty_env("XDG_RUNTIME_DIR")) {
        dir = join_path(*xdg, "ruk");
    } else if (auto local = non_empty_env("LOCALAPPDATA")) {
        dir = join_path(*local, "ruk");
    } else {
        // Many sessions (su, containers, cron) have no XDG_RUNTIME_DIR; a
        // private directory in /tmp serves them.
        const std::string tmp = non_empty_env("TMPDIR").value_or("/tmp");
        dir = join_path(tmp, "ruk-" + std::to_string(sys::own_user()));
    }
    // Each new directory private to us.
    auto made = sys::create_directories(dir, 0700);
    if (!made) return std::unexpected(made.error());
    auto checked = check_private_directory(dir);
    if (!checked) return std::unexpected(checked.error());
    return dir;
}

Result<std::string> socket_path() {
    auto dir = RUK_TRY(runtime_dir());
    std::string path = join_path(dir, "default.sock");
    if (path.size() >= SOCKET_PATH_LIMIT)
        return fail(path + " is too long for a socket; set XDG_RUNTIME_DIR to a shorter directory");
    return path;
}

Result<std::string> lock_path() { return join_path(RUK_TRY(runtime_dir()), "default.lock"); }
Result<std::string> log_path() { return join_path(RUK_TRY(runtime_dir()), "server.log"); }

std::optional<std::string> find_on_path(std::string_view name) {
    auto path = sys::env("PATH");
    if (!path) return std::nullopt;
    return find_in_path_list(*path, name);
}

std::optional<std::string> find_in_path_list(std::string_view path_list, std::string_view name) {
    std::string_view rest = path_list;
    while (true) {
        const auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current directory, as for the shell.
        std::string candidate = join_path(dir.empty() ? "." : dir, name);
        if (sys::is_regular_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace ruk
