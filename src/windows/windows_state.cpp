#include "windows/windows_state.h"

#include "windows/window.h"

namespace ruk {

// Out of line: destroying the windows needs the whole of `Window`.
LocalWindowsState::LocalWindowsState() = default;
LocalWindowsState::~LocalWindowsState() = default;

void tell_windows_changed(const LocalWindowsState& local) {
    if (local.hooks.windows_changed) local.hooks.windows_changed();
}

void tell_window_resized(const LocalWindowsState& local, WindowId id) {
    if (local.hooks.window_resized) local.hooks.window_resized(id);
}

}  // namespace ruk
