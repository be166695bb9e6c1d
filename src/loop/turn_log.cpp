/*
 * Times the loop's turns on the calling thread when RUK_SLOW_TURN holds a non-negative number of
 * milliseconds. woke starts a turn, note and frame add steps and frame bytes to it, and waiting
 * ends it. When a turn lasted at least the threshold, waiting logs one line listing each step
 * kind, the frames and the time no step accounts for, then clears the totals.
 */
#include "loop/turn_log.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/log.h"
#include "util/overload.h"

namespace ruk::turns {

namespace {

// The shortest turn written to the log; negative: turns are not timed.
Clock::duration threshold() {
    // Parsed once, on the first call. An unset, empty or unparsable value, or a negative one,
    // gives -1, which turns timing off. A number followed by other text counts as that number,
    // since only a missing number is rejected.
    static const Clock::duration value = [] {
        const char* text = std::getenv("RUK_SLOW_TURN");
        if (!text || !*text) return Clock::duration(-1);
        char* end = nullptr;
        const double ms = std::strtod(text, &end);
        if (end == text || ms < 0) return Clock::duration(-1);
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    }();
    return value;
}

struct Entry {
    std::string_view what;
    size_t count = 0;
    size_t bytes = 0;
    Clock::duration spent{};
};

// The turn in progress, on the loop's thread.
struct Turn {
    bool running = false;
    Clock::time_point started;
    std::vector<Entry> entries;
    size_t frames = 0;
    size_t frame_bytes = 0;
};

Turn& turn() {
    // Each thread gets its own turn, so a turn is only ever ended by the thread that started it.
    thread_local Turn current;
    return current;
}

std::string ms(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
    return text;
}

}  // namespace

// A threshold of zero keeps timing on and logs every turn.
bool on() { return threshold() >= Clock::duration::zero(); }

void woke() {
    if (!on()) return;
    Turn& t = turn();
    t.running = true;
    t.started = Clock::now();
}

void waiting() {
    if (!on()) return;
    Turn& t = turn();
    // A waiting with no woke before it has no turn to end.
    if (!t.running) return;
    t.running = false;
    const auto length = Clock::now() - t.started;
    // With a threshold of 5 ms, a 7.2 ms turn holding two Input steps of 3 ms in total logs "slow
    // turn 7.2 ms: Input x2 N bytes 3.0 ms; other 4.2 ms".
    if (length >= threshold()) {
        std::string line = "slow turn " + ms(length) + ":";
        Clock::duration accounted{};
        for (const auto& e : t.entries) {
            line += " " + std::string(e.what) + " x" + std::to_string(e.count);
            if (e.bytes) line += " " + std::to_string(e.bytes) + " bytes";
            line += " " + ms(e.spent) + ";";
            accounted += e.spent;
        }
        if (t.frames) line += " frames x" + std::to_string(t.frames) + " " + std::to_string(t.frame_bytes) + " bytes;";
        // Frames carry no time of their own, so the time spent composing them falls under "other".
        line += " other " + ms(length - accounted);
        log_line(line);
    }
    t.entries.clear();
    t.frames = t.frame_bytes = 0;
}

void note(std::string_view what, size_t bytes, Clock::duration spent) {
    Turn& t = turn();
    // Steps outside a running turn are not kept.
    if (!t.running) return;
    for (auto& e : t.entries) {
        // Steps are matched by the text of their name. Only the view is stored, so the name's text
        // must outlive the turn; the literals from describe always do.
        if (e.what != what) continue;
        ++e.count;
        e.bytes += bytes;
        e.spent += spent;
        return;
    }
    t.entries.push_back(Entry{what, 1, bytes, spent});
}

void frame(size_t bytes) {
    if (!on()) return;
    Turn& t = turn();
    ++t.frames;
    t.frame_bytes += bytes;
}

std::pair<std::string_view, size_t> describe(const ServerEvent& event) {
    using Described = std::pair<std::string_view, size_t>;
    return std::visit(Overload{
                          [](const event::Input& e) {
                              return Described{"Input", e.bytes.size()};
                          },
                          [](const event::Command&) {
                              return Described{"Command", 0};
                          },
                          [](const event::WindowOutput& e) {
                              return Described{"WindowOutput", e.bytes.size()};
                          },
                          [](const event::Tick&) {
                              return Described{"Tick", 0};
                          },
                          [](const event::PeerInput& e) {
                              return Described{"PeerInput", e.bytes.size()};
                          },
                          [](const event::RemoteMessage& e) {
                              // A remote message carries bytes only when it is peer output.
                              if (const auto* output = std::get_if<protocol::server::PeerOutput>(&e.message))
                                  return Described{"FarOutput", output->bytes.size()};
                              return Described{"FarMessage", 0};
                          },
                          [](const auto&) {
                              // Every other kind of event is counted together, without bytes.
                              return Described{"OtherEvent", 0};
                          },
                      },
                      event);
}

}  // namespace ruk::turns
