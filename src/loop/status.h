// The status message: a one-line note in the status bar (a prompt's result,
// a machine that cannot be reached) that disappears by itself after a while.
#pragma once

#include <cstdint>
#include <string>

namespace ruk {

struct LoopCore;

inline constexpr uint64_t STATUS_MESSAGE_TICKS = 6;  // three seconds

// Shows `text` until STATUS_MESSAGE_TICKS ticks from now; a later message
// replaces it.
void set_status_message(LoopCore& core, std::string text);

// The message while it has not expired, else nullptr.
const std::string* current_status_message(const LoopCore& core);

// Forgets a message whose time is up (the tick pass calls it).
void expire_status_message(LoopCore& core);

}  // namespace ruk
