// The keys of the views that take the input while they are open: a prompt,
// the help, the switcher and the scrollback. Key handling (keys.cpp) hands
// each the rest of the input; each returns how many bytes it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frontend/frontend_state.h"

namespace ruk {

using Bytes = std::span<const uint8_t>;

// The machine that window keys act on: the viewed window's, else this one.
inline MachineId viewed_machine(ConstFrontendParts server) {
    return server.frontend.view ? server.frontend.view->machine : 0;
}

size_t prompt_key(FrontendParts server, Bytes rest);
size_t help_key(FrontendParts server, Bytes rest);
size_t switcher_key(FrontendParts server, Bytes rest);
// 0 when the key left scrollback and is to be read again as ordinary input.
size_t scrollback_key(FrontendParts server, Bytes rest);

}  // namespace ruk
