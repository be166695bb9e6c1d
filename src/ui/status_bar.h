// The status bar on the client's last row: an open prompt, a pending status
// message, the help or scrollback position, a lost machine, or else the
// window list of the viewed machine with its click areas. It is drawn from a
// plain description of what it shows, never from the server's own records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"

namespace ruk {

// One window entry of the window list, in 0-based display columns.
struct StatusHit {
    int first = 0;
    int end = 0;  // exclusive
    MachineId machine = 0;
    WindowId window = 0;
    bool operator==(const StatusHit&) const = default;
};

struct StatusBar {
    std::string line;  // exactly as wide as the terminal, plus SGR
    std::vector<StatusHit> hits;  // empty unless the line is the window list
};

// One window of the window list.
struct StatusWindow {
    uint32_t number = 0;
    std::string label;  // its name, or what runs in it
    WindowId id = 0;
    bool viewed = false;
    bool attention = false;  // a bell, or its agent needs input
    bool done = false;  // its agent finished
    bool operator==(const StatusWindow&) const = default;
};

// Everything the status bar is drawn from. Of the optional parts, the first
// present one is shown; with none, the window list.
struct StatusBarInput {
    int cols = 80;
    struct Prompt {
        bool rename = false;  // else the command prompt
        std::optional<uint32_t> window_number;  // the renamed window's, when known
        std::string input;
        std::optional<std::string> hint;
        bool operator==(const Prompt&) const = default;
    };
    std::optional<Prompt> prompt;
    std::optional<std::string> message;  // a status message that has not expired
    struct Help {
        size_t offset = 0;  // first help line asked for
        size_t lines = 0;  // help lines in all
        size_t rows = 0;  // help lines a page shows
        bool operator==(const Help&) const = default;
    };
    std::optional<Help> help;
    struct Scrollback {
        size_t offset = 0, max_offset = 0;
        bool operator==(const Scrollback&) const = default;
    };
    std::optional<Scrollback> scrollback;  // while the viewed window is scrolled back
    struct Offline {
        std::string machine;  // its display name
        std::string reason;
        bool operator==(const Offline&) const = default;
    };
    std::optional<Offline> offline;  // the viewed machine is not connected

    // The window list of the viewed machine.
    MachineId machine = 0;
    std::string label;  // in brackets before the windows
    int colour = 0;  // 256-colour palette index of the bar's background
    std::vector<StatusWindow> windows;
    std::optional<std::string> available_release;  // a newer release's version
    bool operator==(const StatusBarInput&) const = default;
};

StatusBar build_status_bar(const StatusBarInput& input);

}  // namespace ruk
