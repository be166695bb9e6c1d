/*
 * Keeps one status message with its expiry tick: setting it stamps the current tick plus
 * STATUS_MESSAGE_TICKS, and from that tick on it is no longer shown and is dropped when expired.
 */
#include "server/status.h"

#include "server/server.h"

namespace ruk {

void set_status_message(Server& server, std::string text) {
    server.core.status_message = StatusMessage{std::move(text), server.core.tick + STATUS_MESSAGE_TICKS};
}

const std::string* current_status_message(const Server& server) {
    // The expiry tick itself already counts as expired, so the message shows for exactly
    // STATUS_MESSAGE_TICKS ticks.
    if (!server.core.status_message || server.core.tick >= server.core.status_message->expires) return nullptr;
    return &server.core.status_message->text;
}

void expire_status_message(Server& server) {
    if (server.core.status_message && server.core.tick >= server.core.status_message->expires)
        server.core.status_message.reset();
}

}  // namespace ruk
