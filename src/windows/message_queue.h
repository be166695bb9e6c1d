// The windows' message queues: a message for an agent waits in its window
// until the agent is idle and nobody is typing there, then delivery types it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ids.h"
#include "messages/queue.h"
#include "util/result.h"

namespace ruk {

struct LoopCore;
struct LocalWindowsState;
struct Window;

// The number of queued messages once the oldest has waited 120 seconds, else
// 0: what the sidebar, the agents table and other machines are shown.
uint64_t overdue_messages(const Window& window,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Queues a message for the agent in window `target` (and tries to deliver it
// at once). The reply text on success: "delivered to {}" or "queued for {} ({});
// it will be delivered when {} is idle"; a failure carries its message.
Result<std::string> queue_message(const LoopCore& core, LocalWindowsState& local, WindowId target,
                                  const std::string& text, const std::optional<std::string>& sender);

// The agent started in `window` by `new` did not show up before its start
// deadline: drops the messages queued for it, with a notice naming the window
// and the count. The agent pass calls it once, then clears the window's
// started-as-agent flag and deadline itself.
void drop_messages_of_unstarted_agent(LoopCore& core, Window& window);

// The tick's delivery pass: queued messages typed into agents that are idle
// and untouched for a while.
void deliver_pending(const LoopCore& core, LocalWindowsState& local);

}  // namespace ruk
