// What the attached client types: the prefix key and its commands, mouse and
// focus reports, the keys of open views; everything else goes to the window.
#pragma once

#include <cstdint>
#include <span>

#include "frontend/frontend_state.h"

namespace ruk {

void handle_input(FrontendParts server, std::span<const uint8_t> bytes);

// Takes the prefix key the user chose; a setting that cannot be used leaves
// ctrl+b and says why in the status bar.
void apply_prefix_setting(FrontendParts server);

}  // namespace ruk
