/*
 * Turns each release check's result into an UpdateChecked event for the loop, with the version
 * sanitized, or with no release and only the failure's message.
 */
#include "server/update_checks.h"

#include "update/setting.h"
#include "util/sanitize.h"

namespace ruk {

event::UpdateChecked update_checked_event(const Result<Manifest>& result) {
    if (!result) return {std::nullopt, result.error().message};
    return {event::Release{sanitize_text(result->version), result->build, release_line(*result)}, ""};
}

std::unique_ptr<ReleaseChecks> start_update_checks(EventSender events) {
    auto address = update_source();
    // Without an update source no check thread starts and the caller gets null.
    if (!address) return nullptr;
    return std::make_unique<ReleaseChecks>(std::move(*address), [events = std::move(events)](Result<Manifest> result) {
        // The callback returns whatever the send returns.
        return events->send(update_checked_event(result));
    });
}

}  // namespace ruk
