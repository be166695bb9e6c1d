// Batching of events into frames. What an event does is up to the steps the
// server passes in.
#include "loop/event_loop.h"

#include "loop/turn_log.h"

namespace ruk {

namespace {

class ChannelSource final : public LoopSource {
public:
    explicit ChannelSource(EventChannel& events) : m_events(events) {}
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    std::optional<ServerEvent> wait() override { return m_events.recv(); }
    std::optional<ServerEvent> wait_until(TimePoint deadline) override { return m_events.recv_until(deadline); }
    std::optional<ServerEvent> try_take() override { return m_events.try_recv(); }

private:
    EventChannel& m_events;
};

Flow handle(const LoopSteps& steps, ServerEvent&& event) {
    if (!turns::on()) return steps.handle(std::move(event));
    const auto [what, bytes] = turns::describe(event);
    const turns::Step step(what, bytes);
    return steps.handle(std::move(event));
}

}  // namespace

Flow run_batch(LoopSource& source, LoopSource::TimePoint& last_frame, const LoopSteps& steps) {
    // A wanted wake-up ends the wait without an event; a closed channel is
    // then seen by the next batch's wait.
    const auto wake = steps.wake_at();
    auto first = wake ? source.wait_until(*wake) : source.wait();
    if (!first && !wake) return Flow::Stop;
    if (first && handle(steps, std::move(*first)) == Flow::Stop) return Flow::Stop;

    const auto deadline = last_frame + FRAME_INTERVAL;
    size_t handled = 0;
    while (true) {
        const bool past = source.now() >= deadline;
        if (handled >= BATCH_CAP && past) break;
        auto next = past || steps.urgent() ? source.try_take() : source.wait_until(deadline);
        if (!next) break;
        ++handled;
        if (handle(steps, std::move(*next)) == Flow::Stop) return Flow::Stop;
    }
    {
        const turns::Step step("after-batch");
        steps.after_batch();
    }
    last_frame = source.now();
    return Flow::Continue;
}

void run_loop(EventChannel& events, const LoopSteps& steps) {
    ChannelSource source(events);
    // The first batch renders at once.
    auto last_frame = source.now() - FRAME_INTERVAL;
    while (run_batch(source, last_frame, steps) == Flow::Continue) {}
}

}  // namespace ruk
