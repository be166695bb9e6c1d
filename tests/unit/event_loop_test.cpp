// The loop's batching, driven by a scripted clock and event source, so the
// frame timing is checked without sleeping.
#include "loop/event_loop.h"

#include <deque>
#include <gtest/gtest.h>

namespace ruk {
namespace {

using namespace std::chrono_literals;
using TimePoint = LoopSource::TimePoint;

// Events arrive at scripted times; waiting moves the clock forward.
class ScriptedSource final : public LoopSource {
public:
    // Queues count events arriving at START plus at; the deque is read only from its front, so
    // calls must come in nondecreasing time order.
    void arrive(std::chrono::milliseconds at, size_t count) {
        for (size_t i = 0; i < count; ++i) m_script.push_back(START + at);
    }
    TimePoint now() override { return m_now; }
    // Jumps the clock to the next arrival, never back, because max keeps a clock already moved by
    // handling time. An empty script answers nothing, as a closed channel does.
    std::optional<ServerEvent> wait() override {
        if (m_script.empty()) return std::nullopt;
        m_now = std::max(m_now, m_script.front());
        return take();
    }
    // Takes the next event only if it arrives by the deadline; otherwise the clock jumps to the
    // deadline as a real sleep would. At START, with the deadline at 16 ms and the next arrival at
    // 20 ms, this gives nothing and leaves the clock at 16 ms.
    std::optional<ServerEvent> wait_until(TimePoint deadline) override {
        if (!m_script.empty() && m_script.front() <= deadline) {
            m_now = std::max(m_now, m_script.front());
            return take();
        }
        m_now = std::max(m_now, deadline);
        return std::nullopt;
    }
    // Takes only what has arrived by the current clock and never moves it.
    std::optional<ServerEvent> try_take() override {
        if (!m_script.empty() && m_script.front() <= m_now) return take();
        return std::nullopt;
    }
    void advance(std::chrono::microseconds by) { m_now += by; }

    static inline const TimePoint START{std::chrono::seconds(1000)};

private:
    std::optional<ServerEvent> take() {
        m_script.pop_front();
        return ServerEvent{event::Tick{}};
    }
    std::deque<TimePoint> m_script;
    TimePoint m_now = START;
};

// One render: the events handled since the previous one, and its time in ms after START.
struct Batch {
    size_t events;
    std::chrono::milliseconds rendered_at;
};

std::vector<Batch> run_all(ScriptedSource& source, std::chrono::microseconds cost_per_event = 0us) {
    std::vector<Batch> batches;
    size_t count = 0;
    const LoopSteps steps{
        .handle =
            [&](ServerEvent&&) {
                ++count;
                source.advance(cost_per_event);
                return Flow::Continue;
            },
        .after_batch =
            [&] {
                batches.push_back({count, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              source.now() - ScriptedSource::START)});
                count = 0;
            },
    };
    // Set one frame back, so the first batch follows a quiet spell and may render at once, as the
    // 0 ms renders below expect.
    auto last_frame = source.now() - FRAME_INTERVAL;
    while (run_batch(source, last_frame, steps) == Flow::Continue) {}
    return batches;
}

// 300 events wait at 0 ms. The first batch stops after 257 and renders at once; the other 43
// render at 16 ms, one frame later.
TEST(EventLoop, BacklogAfterQuietSpellIsCappedThenRenderedOneFrameLater) {
    ScriptedSource source;
    source.arrive(0ms, 300);  // all waiting when the batch begins
    const auto batches = run_all(source);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].events, 257u);  // the first event and 256 more
    EXPECT_EQ(batches[0].rendered_at, 0ms);
    EXPECT_EQ(batches[1].events, 43u);
    EXPECT_EQ(batches[1].rendered_at, 16ms);
}

TEST(EventLoop, EventsWithinOneFrameShareOneRender) {
    ScriptedSource source;
    source.arrive(0ms, 1);  // rendered at once after a quiet spell
    // i / 30 runs from 0 to 9, so these 300 events arrive between 5 and 14 ms, inside the frame
    // begun by the 0 ms render.
    for (int i = 0; i < 300; ++i) source.arrive(std::chrono::milliseconds(5 + i / 30), 1);
    const auto batches = run_all(source);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].events, 1u);
    EXPECT_EQ(batches[0].rendered_at, 0ms);
    EXPECT_EQ(batches[1].events, 300u);
    EXPECT_EQ(batches[1].rendered_at, 16ms);  // waited out the frame for more
}

TEST(EventLoop, SlowHandlingStillRendersEveryFewHundredEvents) {
    ScriptedSource source;
    source.arrive(0ms, 1000);
    // Here 256 events cost more than a frame, yet the count cap must still end every batch and
    // lose no event.
    const auto batches = run_all(source, 100us);  // 256 events take 25.6 ms
    size_t total = 0;
    for (const auto& b : batches) {
        EXPECT_LE(b.events, 257u);
        total += b.events;
    }
    EXPECT_EQ(total, 1000u);
}

// The third event's Stop returns from run_batch at once: seven events stay unhandled and
// after_batch never runs.
TEST(EventLoop, StopFromAHandlerEndsTheLoopAtOnce) {
    ScriptedSource source;
    source.arrive(0ms, 10);
    size_t handled = 0;
    bool rendered = false;
    const LoopSteps steps{
        .handle = [&](ServerEvent&&) { return ++handled == 3 ? Flow::Stop : Flow::Continue; },
        .after_batch = [&] { rendered = true; },
    };
    auto last_frame = source.now() - FRAME_INTERVAL;
    EXPECT_EQ(run_batch(source, last_frame, steps), Flow::Stop);
    EXPECT_EQ(handled, 3u);
    EXPECT_FALSE(rendered);
}

}  // namespace
}  // namespace ruk

namespace ruk {
namespace {

TEST(EventLoop, WhileTheUserTypesABatchEndsAsSoonAsNothingWaits) {
    ScriptedSource source;
    source.arrive(0ms, 1);  // a key, rendered at once
    source.arrive(1ms, 1);  // its echo, right after that render
    std::vector<std::chrono::milliseconds> renders;
    // urgent answers true, so the batch ends once nothing waits and the echo arriving at 1 ms
    // renders then, not at 16 ms.
    const LoopSteps steps{
        .handle = [&](ServerEvent&&) { return Flow::Continue; },
        .after_batch =
            [&] {
                renders.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(source.now() - ScriptedSource::START));
            },
        .urgent = [] { return true; },
    };
    auto last_frame = source.now() - FRAME_INTERVAL;
    while (run_batch(source, last_frame, steps) == Flow::Continue) {}
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(renders[1], 1ms) << "the echo is not held for the rest of the frame";
}

}  // namespace
}  // namespace ruk
