// The server's release-check thread, started with the server when there is
// an update source. Its results reach the loop as UpdateChecked events.
#pragma once

#include <memory>

#include "loop/events.h"
#include "update/check_thread.h"
#include "update/manifest.h"

namespace ruk {

// None when there is no update source. Dropping it stops the checks.
std::unique_ptr<ReleaseChecks> start_update_checks(EventSender events);

// The event for one check's result: the release with its texts made safe to
// show, or the failure's text.
event::UpdateChecked update_checked_event(const Result<Manifest>& result);

}  // namespace ruk
