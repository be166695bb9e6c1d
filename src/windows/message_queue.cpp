// The message queue of a window: the replies of `send`, when a queue is
// overdue, and the messages of an agent that never started, which would wait
// for ever and are dropped with a notice. Nothing here writes to a terminal;
// delivery does.
#include "windows/message_queue.h"

#include "loop/loop_core.h"
#include "loop/status.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"
#include "windows/windows_state.h"

namespace ruk {

namespace {

std::string label_of(const Window& window) {
    return window.name ? *window.name : "window " + std::to_string(window.number);
}

// How the window's own messages name it as their sender.
std::string sender_label_of(const Window& window) { return window.name ? *window.name : std::to_string(window.number); }

std::string waiting_reason(const Window& window) {
    if (!window.agent) return "it is starting";
    switch (window.agent->state) {
        case AgentState::Working: return "it is working";
        case AgentState::NeedsInput: return "it is waiting on a prompt";
        case AgentState::Idle: break;
    }
    return "the user is typing there";
}

}  // namespace

uint64_t overdue_messages(const Window& window, std::chrono::steady_clock::time_point now) {
    if (window.queue.empty() || now - window.queue.front().queued_at < OVERDUE_AFTER) return 0;
    return window.queue.size();
}

Result<std::string> queue_message(const LoopCore& core, LocalWindowsState& local, WindowId target,
                                  const std::string& text, const std::optional<std::string>& sender) {
    // The sender is named by its label; labels of local windows are unique
    // (names are never all digits, numbers are), so a match is the window itself.
    if (const Window* window = find_window(local, target); window && sender && *sender == sender_label_of(*window))
        return fail("can't send a message to yourself");
    std::string message = RUK_TRY(normalise_message(text));
    Window* window = find_window(local, target);
    if (!window) return fail("window is gone");
    const std::string label = label_of(*window);
    if (!window->agent && !window->started_as_agent) return fail(label + " is not running an agent");

    window->queue.push_back(QueuedMessage{std::move(message), sender, std::chrono::steady_clock::now()});
    deliver_pending(core, local);

    // Delivery never drops a window, but look it up again rather than trust that.
    window = find_window(local, target);
    if (!window || window->queue.empty()) return "delivered to " + label;
    return "queued for " + label + " (" + waiting_reason(*window) + "); it will be delivered when " + label +
           " is idle";
}

void drop_messages_of_unstarted_agent(LoopCore& core, Window& window) {
    if (window.queue.empty()) return;
    const size_t dropped = window.queue.size();
    window.queue.clear();
    const std::string label = window.name ? *window.name : process_display_name(window);
    set_status_message(core, label + ": agent didn't start; dropped " + std::to_string(dropped) + " message(s)");
}

}  // namespace ruk
