// What the attached client types: the prefix key and its commands, mouse and
// focus reports, the keys of open views; everything else goes to the window.
#pragma once

#include <cstdint>
#include <span>

#include "frontend/frontend_state.h"

namespace ruk {

// True when all of it was typed into the viewed window: nothing of ruk's own
// (the prefix, a view, the mouse, focus) was touched.
bool handle_input(FrontendParts server, std::span<const uint8_t> bytes);

// Takes the prefix key the user chose; a setting that cannot be used leaves
// ctrl+b and says why in the status bar.
void apply_prefix_setting(FrontendParts server);

}  // namespace ruk
