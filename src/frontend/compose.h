// The attached client's picture: pane, sidebar and status bar, sent as the
// rows that changed since the last frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "frontend/frontend_state.h"

namespace ruk {

struct FrontendState;
// The next frame's bytes, or nothing when nothing changed. `viewed_only`:
// nothing has changed since the last batch that drew but the viewed window.
std::optional<std::vector<uint8_t>> render_client(FrontendParts server, bool viewed_only = false);
// The next frame redraws everything.
void forget_previous_frame(FrontendParts server);

// Sends the attached client a Detach (after turning focus reports off) and drops it.
void detach_client(FrontendState& frontend, std::string_view reason);

}  // namespace ruk
