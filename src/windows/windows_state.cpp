#include "windows/windows_state.h"

#include "windows/window.h"

namespace ruk {

// Out of line: destroying the windows needs the whole of `Window`.
LocalWindowsState::LocalWindowsState() = default;
LocalWindowsState::~LocalWindowsState() = default;

}  // namespace ruk
