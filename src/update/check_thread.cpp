/*
 * Runs release checks in a loop that alternates fetch_manifest with a pause given by the caller.
 * ReleaseChecks runs that loop on its own jthread, whose pause waits UPDATE_CHECK_PERIOD or until
 * a stop request.
 */
#include "update/check_thread.h"

#include <condition_variable>
#include <mutex>

#include "update/setting.h"

namespace ruk {

void run_release_checks(const std::string& address, const CheckReport& report, const CheckPause& pause,
                        std::stop_token stop) {
    while (true) {
        if (update_checks_enabled()) {
            auto result = fetch_manifest(address, stop);
            // A result that arrives after a stop request is dropped, so a fetch broken off by the
            // stop is never reported.
            if (stop.stop_requested() || !report(std::move(result))) return;
        }
        if (!pause()) return;
    }
}

ReleaseChecks::ReleaseChecks(std::string address, CheckReport report)
    : m_thread([address = std::move(address), report = std::move(report)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any stopped;
          // The mutex and condition variable belong to this thread alone and serve only for a
          // timed wait that a stop request can cut short.
          const auto pause = [&] {
              std::unique_lock lock(mutex);
              // Nothing notifies it: it ends with the period or a stop request.
              stopped.wait_for(lock, stop, UPDATE_CHECK_PERIOD, [] { return false; });
              return !stop.stop_requested();
          };
          run_release_checks(address, report, pause, stop);
      }) {}

}  // namespace ruk
