// Creating local windows and everything the loop does to one: input, size,
// output, exit, and the name of what runs in it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "loop/event_loop.h"
#include "loop/loop_core.h"
#include "protocol/peer.h"
#include "windows/windows_state.h"

namespace ruk {

struct Window;

// Starts the shell (with `args`, an agent inside it) in a new window of that
// size. nullopt when the shell could not start; the reason is in the log.
std::optional<WindowId> spawn_window(LoopCore& core, LocalWindowsState& local, uint16_t rows, uint16_t cols,
                                     std::optional<std::string> cwd, const std::vector<std::string>& args);

// A plain shell, in the directory of what runs in `current` when there is one.
std::optional<WindowId> new_shell_window(LoopCore& core, LocalWindowsState& local, uint16_t rows, uint16_t cols,
                                         std::optional<WindowId> current);

struct StartedAgent {
    WindowId id = 0;
    std::string name;
};
// With the caller's PATH, the runtime's program must be on it and the agent
// runs with it; without, the window's login shell looks the program up.
Result<StartedAgent> start_local_agent(LoopCore& core, LocalWindowsState& local, const protocol::NewAgent& agent,
                                       uint16_t rows, uint16_t cols,
                                       std::optional<std::string> caller_path = std::nullopt);

void resize_window(LocalWindowsState& local, Window& window, uint16_t rows, uint16_t cols);
// Typed by the user: the window takes the size of the client's pane first.
void write_input(LoopCore& core, LocalWindowsState& local, Window& window, std::span<const uint8_t> bytes,
                 TermSize pane);
// What to tell whoever typed into a window whose input queue turned it away.
std::string input_refused_text(const Window& window);

// The program the user is running in the window (cached for 500 ms).
pid_t foreground_process(Window& window);
std::string process_display_name(Window& window);
// The last path component of a process's executable, without ".exe".
std::optional<std::string> executable_name(pid_t pid);

// How the attached client looks at a window whose output arrives.
struct OutputWatch {
    // Shown live: its bells and clipboard writes go to the terminal with the
    // next frame instead of marking the window.
    bool shown = false;
    // Scrolled back in: the lines scrolled past and the history's length,
    // kept up to date as output pushes lines into the history.
    size_t* scrollback_offset = nullptr;
    size_t* scrollback_lines = nullptr;
};

// A WindowOutput event: the screen fed, its replies written to the program,
// the bytes passed on through the hooks.
void feed_output(LocalWindowsState& local, WindowId id, std::vector<uint8_t>&& bytes, const OutputWatch& watch);

// A WindowExited event: the window dropped, and the hooks told.
Flow window_exited(LocalWindowsState& local, WindowId id);

}  // namespace ruk
