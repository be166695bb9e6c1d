// The references users type for windows and machines: "NUMBER", "NAME",
// "NUMBER@HOST" or "NAME@HOST", and a machine by host or short name, across
// this machine and the connected ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "remote/machine.h"
#include "remote/remote_state.h"
#include "util/result.h"

namespace ruk {

// A window reference once resolved: a window that exists, or a number that no
// window on that machine has (only swap and move accept the latter).
struct WindowTarget {
    struct Existing {
        MachineId machine = 0;
        uint32_t number = 0;
        WindowId id = 0;
        bool operator==(const Existing&) const = default;
    };
    struct FreeNumber {
        MachineId machine = 0;
        uint32_t number = 0;
        bool operator==(const FreeNumber&) const = default;
    };

    std::variant<Existing, FreeNumber> target;

    MachineId machine() const;
    uint32_t number() const;
    const Existing* existing() const { return std::get_if<Existing>(&target); }
    bool operator==(const WindowTarget&) const = default;
};

// The name under which a machine is shown: this server's host name for
// machine 0, else the short host name, or the host without its user part
// when another connected machine has the same short name.
std::string machine_display_name(ConstRemoteParts server, MachineId machine);

// Named windows of every machine, plain on `home` and as NAME@MACHINE
// elsewhere. Names another machine published that are no valid names are
// left out, so nothing but a name can be completed into an input.
std::vector<std::string> window_names_for_completion(ConstRemoteParts server, MachineId home);

// "NUMBER", "NAME", "NUMBER@HOST" or "NAME@HOST"; without a host, numbers are
// on `default_machine` and a name is looked for there first, then everywhere.
Result<WindowTarget> resolve_window(ConstRemoteParts server, std::string_view text, MachineId default_machine);

// Why `text` names no window on `machine`, and where a window of that name is
// when another machine has one: "no window named 'helper1' on vm; helper1@m1 exists".
std::string missing_window(ConstRemoteParts server, std::string_view text, MachineId machine);

// A remote machine by host string, host without user, or short name; also
// one whose link is down.
Result<MachineId> resolve_machine(ConstRemoteParts server, std::string_view text);

// Swaps two windows, or moves one to a free number. Without `other`, the
// context window (the one the command runs in, or the viewed one) is the
// other window.
Result<void> swap_windows(RemoteParts server, std::string_view first, std::optional<std::string_view> other,
                          std::optional<View> context);

}  // namespace ruk
