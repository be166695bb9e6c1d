/*
 * Process and filesystem helpers shared by the tests: temporary directories, scoped environment
 * changes, polling with a deadline, building a child's environment, running a program with piped
 * standard streams and a time limit, and reading `/proc`. `RukHome` gives a private runtime
 * directory, config directory and HOME; its `env()` points ruk at them, and every helper that
 * starts ruk layers its changes on top of that. On destruction it finds the servers and window
 * programs under that home through their environment in `/proc`, stops them, and fails the test if
 * the server's log holds a sanitizer report.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "update/upgrade.h"

extern char** environ;

namespace ruk::test {

// `mkdtemp` fills in the Xs in place. Without a directory no test can go on, hence the abort.
TempDir::TempDir() {
    // Short paths: sockets must stay under 108 bytes.
    char templ[] = "/tmp/ruk-t-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    m_path = templ;
}

// The error_code overloads keep the destructor from throwing. Symlinks are skipped so that chmod
// never follows a link out of the tree. Only directories are made writable, since removing entries
// needs write and search permission on their directory.
TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made parts read-only; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(m_path.c_str(), 0700);
    std::filesystem::remove_all(m_path, ec);
}

// The old value is read before anything changes. A nullopt value unsets the variable, and
// destruction restores the old value or unsets it again.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = ::getenv(m_name.c_str())) m_old = old;
    if (value) ::setenv(m_name.c_str(), value->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

// The condition is checked before the clock, so even a zero deadline evaluates it once. It is
// checked every 10 ms, and the result can come up to one sleep plus one evaluation past the
// deadline.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Every inherited entry whose name any change mentions is dropped, whether that change sets or
// unsets it. Example: {A=1, A=nullopt} leaves A out entirely, while {A=nullopt, A=2} gives A=2.
std::vector<std::string> environment_with(const EnvChanges& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& [n, v] : env) changed |= (n == name);
        if (!changed) out.emplace_back(entry);
    }
    // A later change of the same name wins.
    for (size_t i = 0; i < env.size(); ++i) {
        bool overridden = false;
        for (size_t j = i + 1; j < env.size(); ++j) overridden |= env[j].first == env[i].first;
        if (env[i].second && !overridden) out.push_back(env[i].first + "=" + *env[i].second);
    }
    return out;
}

// The C string arrays are built before the fork, so the child only duplicates descriptors, starts
// a session and calls exec. The pipes are close-on-exec, while the copies made by dup2 on 0, 1 and
// 2 are not, so only those survive the exec. Exit status 127 means the exec failed.
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
              std::chrono::milliseconds deadline) {
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
    auto envs = environment_with(env);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Tests run without a terminal, as CI does: a new session has none.
        setsid();
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Without this, writing input to a child that has already exited would kill the test process;
    // the setting is process-wide and stays in place.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += n;
        }
    }
    // Closing the write end gives the child end of file on standard input.
    close(in[1]);
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // Reads until both streams reach end of file. A stream whose writers have all closed polls
    // readable and reads 0, and is then dropped from the loop. At the deadline the child is killed
    // and reading stops, leaving the output gathered so far.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, n);
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the deadline reports 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file that cannot be opened reads as "".
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each directory is created owner-only. A directory that already exists is kept as it is.
RukHome::RukHome() {
    ::mkdir(xdg_runtime().c_str(), 0700);
    ::mkdir(xdg_config().c_str(), 0700);
    ::mkdir(home().c_str(), 0700);
}

RukHome::~RukHome() { kill_servers(); }

// The socket lies under the TempDir's short path, which keeps it within the length limit for
// socket paths.
std::string RukHome::runtime_dir() const { return xdg_runtime() + "/ruk"; }
std::string RukHome::socket_path() const { return runtime_dir() + "/default.sock"; }

// The nullopt entries remove RUK and RUK_WINDOW from a child's environment, whatever the test
// process itself has.
EnvChanges RukHome::env() const {
    return {{"XDG_RUNTIME_DIR", xdg_runtime()},
            {"XDG_CONFIG_HOME", xdg_config()},
            {"HOME", home()},
            {"RUK", std::nullopt},
            {"RUK_WINDOW", std::nullopt}};
}

// The extras come after the home's changes, and `environment_with` lets a later change of a name
// win, so they override them.
RunResult RukHome::ruk(const std::vector<std::string>& args, const std::string& input, const EnvChanges& extra) const {
    std::vector<std::string> argv{RUK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto changes = env();
    changes.insert(changes.end(), extra.begin(), extra.end());
    return run(argv, changes, input);
}

// readlink does not add a terminator, so the returned length bounds the string; a failure gives
// "".
std::string descriptor_target(pid_t pid, int fd) {
    char target[4096];
    const auto path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// "." and ".." are skipped, and every other entry name is a descriptor number. A match needs the
// link target to equal the path exactly.
bool holds_file(pid_t pid, const std::string& path) {
    DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* d = readdir(fds))
        if (d->d_name[0] != '.' && descriptor_target(pid, std::atoi(d->d_name)) == path) found = true;
    closedir(fds);
    return found;
}

// Names in /proc that are not numbers parse as 0 and are skipped, and this process is excluded. A
// process whose environ cannot be read yields no entries and never matches. An entry must equal
// the whole assignment, name and value.
std::vector<pid_t> pids_with_env(const std::string& assignment) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* d = readdir(proc)) {
        const pid_t pid = std::atoi(d->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::ifstream f("/proc/" + std::string(d->d_name) + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(f, entry, '\0')) {
            if (entry == assignment) {
                pids.push_back(pid);
                break;
            }
        }
    }
    closedir(proc);
    return pids;
}

// The home's variables are set in this process only for the call. Their names are all distinct, so
// the order in which they are restored does not matter.
std::optional<std::string> RukHome::offer_upgrade(const std::string& executable, uint64_t build) const {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : env()) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    return ruk::offer_upgrade(executable, build);
}

// The first string in cmdline is the program; a server is a process whose second one is exactly
// "__server".
std::vector<pid_t> RukHome::server_pids() const {
    std::vector<pid_t> servers;
    for (pid_t pid : pids_with_env("XDG_RUNTIME_DIR=" + xdg_runtime())) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string arg;
        std::getline(f, arg, '\0');
        std::getline(f, arg, '\0');
        if (arg == "__server") servers.push_back(pid);
    }
    return servers;
}

namespace {

// A process whose stat file is gone, or that is a zombie, counts as gone. The state letter comes
// two characters after the last ')', because the command name in parentheses may itself contain
// ')' or spaces.
bool all_gone(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(f, line)) {
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return false;
        }
    }
    return true;
}

}  // namespace

void RukHome::kill_servers() const {
    // The servers stop as a user's would (SIGTERM is kill-server's way), so
    // their own exit runs: under the sanitizers that is where leaks are told.
    const auto servers = server_pids();
    for (pid_t pid : servers) ::kill(pid, SIGTERM);
    wait_for([&] { return all_gone(servers); }, 20s);
    // Then everything left under this home: a server that did not stop and
    // the programs in the windows.
    const auto pids = pids_with_env("XDG_RUNTIME_DIR=" + xdg_runtime());
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    wait_for([&] { return all_gone(pids); }, 10s);
    // A sanitizer's report ends up in the server's log (its standard error).
    const std::string log = read_file(runtime_dir() + "/server.log");
    // The first report found fails the test once, with the whole log attached.
    for (const char* report : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
        if (log.find(report) != std::string::npos) {
            ADD_FAILURE() << "the server's log holds a sanitizer report:\n" << log;
            break;
        }
    }
}

}  // namespace ruk::test
