// Both pipes are drained together: a child that fills one while we wait on
// the other would never end.
#include "update/capture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "sys/sys.h"
#include "sys/wake.h"

namespace ruk {

namespace {

using sys::Clock;

// What is left of the limit for a wait: forever without one, never negative
// with one.
std::chrono::milliseconds wait_timeout(std::optional<Clock::time_point> deadline) {
    // A negative timeout stands for waiting without limit.
    if (!deadline) return std::chrono::milliseconds(-1);
    // Rounding up keeps 0.4 ms left as 1 ms instead of 0, so the loop does not spin. The cap of
    // 60000 means that with a deadline two minutes off, it waits one minute and then checks again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return std::chrono::milliseconds(std::clamp<long long>(left, 0, 60000));
}

std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // For example, 120000 gives "120 s" and 1500 gives "1500 ms".
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

Result<Captured> run_captured(const std::vector<std::string>& argv, ErrorOutput err,
                              std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
    // Whoever stops us knocks; the pipes stay open until we let go of them.
    std::optional<sys::Wake> wake;
    if (stop.stop_possible()) wake = RUK_TRY(sys::Wake::create());
    std::optional<sys::KnockOnStop> knock;
    if (wake) knock.emplace(stop, [&wake] { wake->knock(); });

    sys::ChildOptions options{.argv = argv};
    options.in = sys::Stdio::Null;
    options.out = sys::Stdio::Pipe;
    options.err = err == ErrorOutput::Capture ? sys::Stdio::Pipe : sys::Stdio::Null;
    auto child = RUK_TRY(sys::spawn_process(options));

    Captured captured;
    struct Source {
        Fd& fd;
        std::string& text;
    };
    Source sources[] = {{child.out, captured.out}, {child.err, captured.err}};
    uint8_t buffer[65536];
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    bool late = false;
    bool stopped = false;
    while (true) {
        // There are two pipe slots, plus one at index count for the wake descriptor when there is
        // one.
        int fds[3];
        Source* owners[2];
        size_t count = 0;
        for (auto& source : sources) {
            if (!source.fd) continue;
            fds[count] = source.fd.get();
            owners[count++] = &source;
        }
        // Both pipes are closed, by end of file or by a read error, so the exit status decides the
        // result.
        if (count == 0) break;
        // The deadline is checked before every wait, so a child that still holds its output open
        // past the limit counts as late.
        if (deadline && Clock::now() >= *deadline) {
            late = true;
            break;
        }
        if (wake) fds[count] = wake->fd();
        const auto ready = sys::wait_readable(std::span(fds, count + (wake ? 1 : 0)), wait_timeout(deadline));
        // A failed wait stops the reading but is not an error in itself; the child is still reaped
        // and judged by its status.
        if (!ready) break;
        // The wake slot is checked before any pipe, so a stop wins even when output is ready in
        // the same round.
        if (wake && !ready->empty() && (*ready)[count]) {
            stopped = true;
            break;
        }
        for (size_t i = 0; i < count; ++i) {
            if (ready->empty() || !(*ready)[i]) continue;
            auto n = sys::read_some(fds[i], buffer);
            // End of file or a read error closes only that pipe, and the other one keeps draining.
            if (!n || *n == 0) {
                owners[i]->fd.reset();
                continue;
            }
            owners[i]->text.append(reinterpret_cast<const char*>(buffer), *n);
        }
    }
    // Whatever happened to the pipes, the child is reaped.
    child.out.reset();
    child.err.reset();
    // Only a late or stopped child is terminated. Any other child has already closed both pipes,
    // so the wait just collects it.
    if (late || stopped) sys::terminate_process(child.pid);
    const auto status = sys::wait_process(child.pid);
    if (late) return fail("did not end within " + limit_text(*limit));
    if (stopped) return fail("stopped");
    // A child killed by a signal, or a failed wait, gives success false while its output is still
    // returned.
    captured.success = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return captured;
}

}  // namespace ruk
