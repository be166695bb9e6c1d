#include "windows/local_windows.h"

#include <algorithm>

#include "core/layout.h"
#include "location/location.h"
#include "loop/status.h"
#include "paths.h"
#include "sys/sys.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/sanitize.h"
#include "windows/registry.h"
#include "windows/shell_line.h"
#include "windows/window.h"

namespace ruk {

namespace {

// "512 bytes", "12 KiB", "95 MiB": whole units, rounded down.
std::string size_text(size_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < (size_t{1} << 20)) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes >> 20) + " MiB";
}

constexpr auto FOREGROUND_CACHE = std::chrono::milliseconds(500);
constexpr uint64_t AGENT_START_TICKS = 60;

// The newest child of a process (latest start, then the larger pid).
std::optional<pid_t> newest_child(pid_t parent) {
    std::optional<pid_t> best;
    uint64_t best_start = 0;
    for (pid_t child : sys::process_children(parent)) {
        const auto start = sys::process_start_time(child);
        if (!start) continue;
        if (!best || *start > best_start || (*start == best_start && child > *best)) {
            best = child;
            best_start = *start;
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> executable_name(pid_t pid) {
    auto path = sys::process_executable(pid);
    if (!path) return std::nullopt;
    std::string name = path->substr(path->rfind('/') + 1);
    if (name.size() > 4) {
        std::string tail = name.substr(name.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
        if (tail == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

std::optional<WindowId> spawn_window(LoopCore& core, LocalWindowsState& local, uint16_t rows, uint16_t cols,
                                     std::optional<std::string> cwd, const std::vector<std::string>& args) {
    const uint32_t number = allocate_window_number(local);
    sys::PtyOptions options{
        .argv = shell_argv(core.shell, args),
        .environment = child_environment(core.socket_path, number),
        .cwd = cwd && sys::is_directory(*cwd) ? cwd : std::nullopt,
        .rows = rows,
        .cols = cols,
    };
    const WindowId id = local.next_window_id;
    auto process = WindowProcess::start(id, options, core.events);
    if (!process) {
        log_line("failed to spawn " + core.shell + ": " + process.error().message);
        return std::nullopt;
    }
    ++local.next_window_id;
    auto window = std::make_unique<Window>();
    window->id = id;
    window->number = number;
    window->screen = Screen(rows, cols);
    window->process = std::move(*process);
    insert_window(local, std::move(window));
    tell_windows_changed(local);
    return id;
}

std::optional<WindowId> new_shell_window(LoopCore& core, LocalWindowsState& local, uint16_t rows, uint16_t cols,
                                         std::optional<WindowId> current) {
    std::optional<std::string> cwd;
    if (current) {
        if (Window* window = find_window(local, *current)) {
            cwd = sys::process_cwd(foreground_process(*window));
            if (!cwd) cwd = sys::process_cwd(window->pid());
        }
    }
    return spawn_window(core, local, rows, cols, cwd, {});
}

Result<StartedAgent> start_local_agent(LoopCore& core, LocalWindowsState& local, const protocol::NewAgent& agent,
                                       uint16_t rows, uint16_t cols, std::optional<std::string> caller_path) {
    RUK_TRY(parse_runtime(agent.runtime));
    if (agent.name) {
        RUK_TRY(validate_window_name(*agent.name));
        for (const auto& w : local.windows)
            if (w->name == *agent.name) return fail("name '" + *agent.name + "' is already taken");
    }
    // The program is looked up before anything starts, on the PATH of whoever
    // asked: a login shell's profile may set another PATH, and a window that
    // only says "command not found" would have been reported as started. The
    // agent keeps that PATH for what it starts itself (node, git, ...); the
    // shell that follows it reads its profile as usual. Without a caller (a
    // request from another machine, whose bridge has ssh's bare PATH) the
    // login shell finds the program as it would for the user.
    std::vector<std::string> args{agent.runtime};
    if (caller_path) {
        const auto program = find_in_path_list(*caller_path, agent.runtime);
        if (!program)
            return fail("no program '" + agent.runtime + "' on PATH (install it, or add its directory to PATH)");
        args = {"env", "PATH=" + *caller_path, *program};
    }
    std::optional<std::string> dir = agent.dir && sys::is_directory(*agent.dir) ? agent.dir : sys::current_directory();

    args.insert(args.end(), agent.args.begin(), agent.args.end());
    const auto id = spawn_window(core, local, rows, cols, dir, args);
    if (!id) return fail("could not start a shell");
    Window* window = find_window(local, *id);
    if (!window) return fail("window is gone");
    window->started_as_agent = true;
    window->agent_start_deadline = core.tick + AGENT_START_TICKS;
    if (agent.name) {
        window->name = agent.name;
    } else {
        std::optional<std::string> project;
        if (dir) {
            if (auto location = project_location(*dir)) project = project_name(location->root);
        }
        window->name = unique_window_name(local, default_name_base(project, agent.runtime), *id);
        window->name_is_default = true;
    }
    tell_windows_changed(local);
    return StartedAgent{*id, window->name.value_or("")};
}

void resize_window(LocalWindowsState& local, Window& window, uint16_t rows, uint16_t cols) {
    if (window.screen.rows() == rows && window.screen.cols() == cols) return;
    if (window.process) (void)window.process->resize(rows, cols);
    window.screen.resize(rows, cols);
    tell_window_resized(local, window.id);
}

void write_input(LoopCore& core, LocalWindowsState& local, Window& window, std::span<const uint8_t> bytes,
                 TermSize pane) {
    resize_window(local, window, pane.rows, pane.cols);
    window.last_input_at = std::chrono::steady_clock::now();
    if (!window.process) return;
    if (window.process->write(std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
        window.refused_input = 0;
        return;
    }
    window.refused_input += bytes.size();
    set_status_message(core, input_refused_text(window));
}

std::string input_refused_text(const Window& window) {
    return "window " + std::to_string(window.number) + " is not reading its input; " + size_text(window.refused_input) +
           " not typed";
}

namespace {

// Finds what the window runs in front now; the pid and its name are cached
// together, so drawing a frame reads nothing from /proc.
const ForegroundCache& foreground(Window& window) {
    const auto now = std::chrono::steady_clock::now();
    if (window.foreground_cache && now - window.foreground_cache->at < FOREGROUND_CACHE)
        return *window.foreground_cache;
    // The terminal's foreground process group is the job the user runs; its
    // leader is the program they started.
    pid_t found = window.pid();
    if (window.process) {
        if (auto group = window.process->foreground_group(); group && sys::process_start_time(*group)) found = *group;
    }
    // A wrapper that only starts the real program is looked through once.
    auto name = executable_name(found);
    if (name && (*name == "cmd" || *name == "CMD")) {
        if (auto child = newest_child(found)) {
            found = *child;
            name = executable_name(found);
        }
    }
    if (!name) name = executable_name(window.pid());
    window.foreground_cache = ForegroundCache{now, found, sanitize_text(name.value_or("?"))};
    return *window.foreground_cache;
}

}  // namespace

pid_t foreground_process(Window& window) { return foreground(window).pid; }

// Drawing takes the name the last lookup found, however old: the tick looks
// the foreground up again for every window twice a second, so a frame never
// reads /proc itself once a window has been looked at.
std::string process_display_name(Window& window) {
    if (window.foreground_cache) return window.foreground_cache->name;
    return foreground(window).name;
}

void feed_output(LocalWindowsState& local, WindowId id, std::vector<uint8_t>&& bytes, const OutputWatch& watch) {
    Window* window = find_window(local, id);
    if (!window) return;
    const uint32_t bells_before = window->screen.pending_bells();
    if (watch.scrollback_offset) {
        // Parse at the user's offset so the screen raises it as lines enter
        // the history: the scrolled view keeps showing the same lines.
        window->screen.set_scrollback_offset(*watch.scrollback_offset);
        window->screen.feed(bytes);
        *watch.scrollback_offset = window->screen.scrollback_offset();
        window->screen.set_scrollback_offset(0);
        if (watch.scrollback_lines) *watch.scrollback_lines = window->screen.history_lines();
    } else {
        window->screen.feed(bytes);
    }
    const bool rang = window->screen.pending_bells() > bells_before;
    auto replies = window->screen.take_replies();
    // Answers to a program that asks but never reads are dropped at the cap:
    // it would not read them anyway.
    if (!replies.empty() && window->process)
        (void)window->process->write(std::vector<uint8_t>(replies.begin(), replies.end()));
    // The viewed window's bells and clipboard writes go to the terminal with
    // the next frame; another window's bell marks it, its clipboard writes
    // are dropped.
    if (!watch.shown) {
        if (window->screen.take_signals().bells > 0) window->bell = true;
    }
    if (local.hooks.window_wrote) local.hooks.window_wrote(id, bytes);
    if (rang && local.hooks.window_rang) local.hooks.window_rang(id);
}

Flow window_exited(LocalWindowsState& local, WindowId id) {
    auto it = std::find_if(local.windows.begin(), local.windows.end(), [&](const auto& w) { return w->id == id; });
    if (it == local.windows.end()) return Flow::Continue;  // the second report of one exit
    const size_t position = static_cast<size_t>(it - local.windows.begin());
    local.windows.erase(it);
    note_large_free(LARGE_FREE);  // its screen and scrollback
    if (local.hooks.window_closed) local.hooks.window_closed(id, position);
    return Flow::Continue;
}

}  // namespace ruk
