// How long the loop stays away from its descriptors, for finding what holds
// up keys and commands while a window floods. A turn runs from the moment
// the loop's wait returns until it waits again: nothing that becomes ready
// meanwhile is read, so a turn's length is what a command may wait on top
// of its own work.
//
// With RUK_SLOW_TURN set to a number of milliseconds, every turn at least
// that long is written to the log with what filled it: the reads, each kind
// of event with its count, bytes and time, and the frame composed. Unset, it
// costs one test of a flag per step; nothing else is done or kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "loop/events.h"

namespace ruk::turns {

using Clock = std::chrono::steady_clock;

// Whether turns are timed (RUK_SLOW_TURN, read once).
bool on();

// The loop is about to wait: the turn in progress ends here.
void waiting();
// The wait returned: a turn begins.
void woke();

// One step of the turn: what it was, the bytes it carried and how long it
// took. Steps of one kind are added up.
void note(std::string_view what, size_t bytes, Clock::duration spent);
// The frame of this turn, once composed (bytes sent to the client).
void frame(size_t bytes);

// The step's name and the bytes it carries, for the record.
std::pair<std::string_view, size_t> describe(const ServerEvent& event);

// Times one step from its making to its end, when turns are timed.
class Step {
public:
    explicit Step(std::string_view what, size_t bytes = 0) : m_what(what), m_bytes(bytes) {
        if (on()) m_start = Clock::now();
    }
    ~Step() {
        if (m_start != Clock::time_point{}) note(m_what, m_bytes, Clock::now() - m_start);
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    std::string_view m_what;
    size_t m_bytes;
    Clock::time_point m_start{};
};

}  // namespace ruk::turns
