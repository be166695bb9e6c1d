// What the local windows' part owns: the windows of this machine, and what
// the alert pass remembers about the agents in them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "core/ids.h"
#include "notify/notify.h"

namespace ruk {

struct Window;

struct LocalWindowsState {
    LocalWindowsState();
    ~LocalWindowsState();
    LocalWindowsState(const LocalWindowsState&) = delete;
    LocalWindowsState& operator=(const LocalWindowsState&) = delete;

    std::vector<std::unique_ptr<Window>> windows;  // sorted by number
    WindowId next_window_id = 0;
};

// What the alert pass remembers between ticks, per agent (machine, window),
// and how it tells the user.
struct AlertBook {
    enum class Kind { NeedsInput, Done };
    using AgentKey = std::pair<MachineId, WindowId>;
    struct AlertKey {
        MachineId machine = 0;
        WindowId window = 0;
        Kind kind = Kind::NeedsInput;
        auto operator<=>(const AlertKey&) const = default;
    };
    Notifier notifier;  // chosen at start (choose_notifier)
    std::map<AgentKey, AgentState> last_state;
    std::map<AlertKey, uint64_t> last_alert;  // tick the alert was last considered
};

}  // namespace ruk
