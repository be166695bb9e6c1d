// The server's own release checks: one at once, then one every six hours
// while the update setting allows it. The checks only fetch and report; what
// the server makes of a result is its own business.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "update/manifest.h"
#include "util/result.h"

namespace ruk {

inline constexpr std::chrono::seconds UPDATE_CHECK_PERIOD{21600};

// Hands over one result; false when nobody listens any more.
using CheckReport = std::function<bool(Result<Manifest>)>;
// Waits until the next check is due; false ends the checks.
using CheckPause = std::function<bool()>;

// Checks the address until a report or a pause says to stop. The setting is
// read afresh before every check, so turning it off stops the network access
// from the next check on. A stop request breaks a fetch under way off.
void run_release_checks(const std::string& address, const CheckReport& report, const CheckPause& pause,
                        std::stop_token stop = {});

// The same on a thread of its own that waits UPDATE_CHECK_PERIOD between
// checks, owned by this object: dropping it stops the thread (a fetch under
// way is broken off) and joins it.
class ReleaseChecks {
public:
    ReleaseChecks(std::string address, CheckReport report);

private:
    std::jthread m_thread;
};

}  // namespace ruk
