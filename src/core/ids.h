// The names every layer shares: the ids of connections, windows and machines,
// a terminal's size, and what the attached client views. They live below the
// server so that drawing, messages and notices can speak of a window without
// knowing how the server keeps it.
#pragma once

#include <cstdint>
#include <optional>

namespace ruk {

using ConnId = uint64_t;
using WindowId = uint32_t;
using MachineId = uint32_t;

struct TermSize {
    uint16_t rows = 24, cols = 80;
    bool operator==(const TermSize&) const = default;
};

// What the attached client shows: a window on a machine (0 is this one).
struct View {
    MachineId machine = 0;
    WindowId window = 0;
    bool operator==(const View&) const = default;
};

// A window, or (without a window) a machine: its first window, or a new one.
struct ViewTarget {
    MachineId machine = 0;
    std::optional<WindowId> window;
    bool operator==(const ViewTarget&) const = default;
};

}  // namespace ruk
