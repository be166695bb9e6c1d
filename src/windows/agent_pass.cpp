// The agent pass of every tick: for each local window, which agent runs in
// it, what its screen says it is doing, and which project it works in.
//
// A window keeps its agent record while the same process runs (same pid and
// start time), so the state's debounce and the done flag carry from tick to
// tick; a new process is a new agent and starts afresh.
#include "windows/agent_pass.h"

#include "agents/detect.h"
#include "agents/state.h"
#include "location/location.h"
#include "loop/loop_core.h"
#include "windows/local_windows.h"
#include "windows/message_queue.h"
#include "windows/window.h"
#include "windows/windows_state.h"

namespace ruk {
namespace {

// Work that ends in a window left on view while detached or in the background
// was not seen, so it counts as done; the next tick in front of the user
// clears that again.
void refresh_window(LoopCore& core, Window& window, bool watched, const ProcessTree& tree, const ProcessProbe& probe) {
    const pid_t root = window.pid();
    std::optional<DetectedAgent> found;
    if (root > 0) found = detect_agent(tree, root, foreground_process(window), probe);

    if (!found) {
        window.agent.reset();
        if (window.started_as_agent && window.agent_start_deadline && core.tick >= *window.agent_start_deadline) {
            drop_messages_of_unstarted_agent(core, window);
            window.started_as_agent = false;
            window.agent_start_deadline.reset();
        }
        return;
    }

    // The agent has started: the start deadline no longer applies.
    window.started_as_agent = false;
    window.agent_start_deadline.reset();

    const uint64_t start_time = sys::process_start_time(found->pid).value_or(0);
    const AgentState reading = screen_state(window.screen);
    std::optional<protocol::Location> location;
    // Not cached: a stat or two and one small file (about 12 us), and a
    // branch switch or a cd shows at the next tick.
    if (found->cwd) location = project_location(*found->cwd);

    if (!window.agent || window.agent->pid != found->pid || window.agent->start_time != start_time) {
        window.agent = Agent{
            .runtime = found->kind,
            .pid = found->pid,
            .start_time = start_time,
            .state = reading,
            .done = false,
            .idle_ticks = 0,
            .cwd = std::move(found->cwd),
            .location = std::move(location),
        };
        return;
    }
    Agent& agent = *window.agent;
    update_agent_state(agent, reading, watched);
    agent.runtime = found->kind;
    agent.cwd = std::move(found->cwd);
    agent.location = std::move(location);
}

}  // namespace

void refresh_agents(LoopCore& core, LocalWindowsState& local, std::optional<WindowId> watched) {
    if (local.windows.empty()) return;
    const ProcessTree tree = build_process_tree();
    const ProcessProbe probe;
    for (auto& window : local.windows) refresh_window(core, *window, watched == window->id, tree, probe);
}

}  // namespace ruk
