// What the local windows' part owns: the windows of this machine, and what
// the alert pass remembers about the agents in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "core/ids.h"
#include "notify/notify.h"

namespace ruk {

struct Window;

// What happens to local windows that the rest of the server acts on (other
// machines are told, the view moves on). The server sets these when it
// starts; one left empty is a part tested alone, and nobody hears.
struct WindowHooks {
    // A window came or went, or took another number or name.
    std::function<void()> windows_changed;
    // A window took another size.
    std::function<void(WindowId)> window_resized;
    // A window's program wrote these bytes, and its screen has taken them.
    std::function<void(WindowId, std::span<const uint8_t>)> window_wrote;
    // A window's program rang the bell.
    std::function<void(WindowId)> window_rang;
    // A window's program ended and the window is gone; `position` is where it
    // was in the list, so the view can move to its neighbour.
    std::function<void(WindowId, size_t position)> window_closed;
};

struct LocalWindowsState {
    LocalWindowsState();
    ~LocalWindowsState();
    LocalWindowsState(const LocalWindowsState&) = delete;
    LocalWindowsState& operator=(const LocalWindowsState&) = delete;

    std::vector<std::unique_ptr<Window>> windows;  // sorted by number
    WindowId next_window_id = 0;
    WindowHooks hooks;
};

// Each calls its hook when one is set.
void tell_windows_changed(const LocalWindowsState& local);
void tell_window_resized(const LocalWindowsState& local, WindowId id);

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
