/*
 * Keeps one status message in the loop core, timed in loop ticks: setting it stamps an expiry
 * tick, and it is hidden and then cleared from that tick on.
 */
#include "loop/status.h"

#include "loop/loop_core.h"

namespace ruk {

void set_status_message(LoopCore& core, std::string text) {
    core.status_message = StatusMessage{std::move(text), core.tick + STATUS_MESSAGE_TICKS};
}

const std::string* current_status_message(const LoopCore& core) {
    // Set at tick 10, it expires at 16 and shows through tick 15.
    if (!core.status_message || core.tick >= core.status_message->expires) return nullptr;
    return &core.status_message->text;
}

void expire_status_message(LoopCore& core) {
    if (core.status_message && core.tick >= core.status_message->expires) core.status_message.reset();
}

}  // namespace ruk
