// What a message for an agent becomes before it is queued and when it is
// typed in: the text normalised, a batch framed, the bytes of its paste. The
// queues themselves belong to the windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/message.h"
#include "util/result.h"

namespace ruk {

inline constexpr size_t MAX_MESSAGE_BYTES = 65536;
// Nobody typed into the window for this long before a message is typed in.
inline constexpr std::chrono::seconds TYPING_GUARD{3};
// Ticks between two deliveries to one window (two seconds).
inline constexpr uint64_t DELIVERY_SPACING_TICKS = 4;
// The Enter that sends a delivered message follows its paste after this long.
inline constexpr std::chrono::milliseconds ENTER_DELAY{150};
// A queue whose oldest message waited this long is overdue.
inline constexpr std::chrono::seconds OVERDUE_AFTER{120};

// CR LF and CR become LF; control characters other than tab and LF (C0, DEL
// and C1) are removed, so no escape sequence reaches the agent's terminal;
// white space is trimmed. Fails with "message is empty" or "message is larger
// than 64 KiB".
Result<std::string> normalise_message(std::string_view text);

// Each message as its header line and text; messages apart by a blank line.
std::string frame_messages(const std::vector<QueuedMessage>& messages);

// Bracketed: ESC [200~ text ESC [201~. Otherwise the text on one line (tabs
// and LFs become blanks), so the agent does not take a line as a submission.
std::vector<uint8_t> paste_bytes(std::string_view text, bool bracketed);

}  // namespace ruk
