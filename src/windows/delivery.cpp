// Typing queued messages into agents. A window gets its whole queue at once,
// as one paste, when its agent is idle, nobody typed there for three seconds
// and its last delivery is two seconds old. The paste and the Enter after it
// go through the window's input writer, which keeps them in order and never
// holds up the loop; the Enter is simply queued 150 ms behind the paste, which
// takes the place of a second writer on a duplicated descriptor.
#include <chrono>

#include "loop/loop_core.h"
#include "messages/queue.h"
#include "windows/message_queue.h"
#include "windows/window.h"
#include "windows/windows_state.h"

namespace ruk {

void deliver_pending(const LoopCore& core, LocalWindowsState& local) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& window : local.windows) {
        if (window->queue.empty() || !window->agent || window->agent->state != AgentState::Idle) continue;
        if (core.tick < window->next_delivery_tick) continue;
        if (window->last_input_at && now - *window->last_input_at < TYPING_GUARD) continue;
        // A window without a terminal cannot be written to: its messages wait.
        if (!window->process) continue;

        auto paste = paste_bytes(frame_messages(window->queue), window->screen.bracketed_paste());
        // Behind a full input queue the messages wait in their own queue,
        // where `agents` still counts them. An empty input queue takes a
        // delivery of any size: its bytes are held here already.
        if (window->process->queued_input() > 0 && !window->process->has_room(paste.size() + 1)) continue;
        (void)window->process->write(std::move(paste), std::chrono::milliseconds(0), WhenFull::Queue);
        (void)window->process->write({'\r'}, ENTER_DELAY, WhenFull::Queue);
        window->queue.clear();
        window->next_delivery_tick = core.tick + DELIVERY_SPACING_TICKS;
    }
}

}  // namespace ruk
