// Batching and the dispatch of events to their handlers. The handlers
// themselves live with the concern they serve.
#include "server/event_loop.h"

#include "frontend/keys.h"
#include "server/handlers.h"
#include "server/server.h"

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

}  // namespace

Flow run_batch(LoopSource& source, LoopSource::TimePoint& last_frame, const LoopSteps& steps) {
    // A wanted wake-up ends the wait without an event; a closed channel is
    // then seen by the next batch's wait.
    const auto wake = steps.wake_at();
    auto first = wake ? source.wait_until(*wake) : source.wait();
    if (!first && !wake) return Flow::Stop;
    if (first && steps.handle(std::move(*first)) == Flow::Stop) return Flow::Stop;

    const auto deadline = last_frame + FRAME_INTERVAL;
    size_t handled = 0;
    while (true) {
        const bool past = source.now() >= deadline;
        if (handled >= BATCH_CAP && past) break;
        auto next = past || steps.urgent() ? source.try_take() : source.wait_until(deadline);
        if (!next) break;
        ++handled;
        if (steps.handle(std::move(*next)) == Flow::Stop) return Flow::Stop;
    }
    steps.after_batch();
    last_frame = source.now();
    return Flow::Continue;
}

void run_event_loop(Server& server, EventChannel& events) {
    // A server resumed after an upgrade keeps its client, which does not attach again.
    apply_prefix_setting(server);
    ChannelSource source(events);
    // The first batch renders at once.
    auto last_frame = source.now() - FRAME_INTERVAL;
    const LoopSteps steps{
        .handle = [&](ServerEvent&& event) { return handle_event(server, std::move(event)); },
        .after_batch = [&] { after_batch(server); },
        .urgent =
            [&] { return std::chrono::steady_clock::now() - server.frontend.last_interaction < INTERACTIVE_WINDOW; },
        .wake_at = [&] { return server.frontend.redraw_at; },
    };
    while (run_batch(source, last_frame, steps) == Flow::Continue) {}
}

Flow handle_event(Server& server, ServerEvent&& event) {
    return std::visit([&](auto&& e) { return on_event(server, std::move(e)); }, std::move(event));
}

}  // namespace ruk
