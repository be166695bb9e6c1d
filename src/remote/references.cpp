// References users type for windows and machines, across this machine and
// the connected ones. Remote windows are read from the list their server last
// published; changing them is a request to that server, which runs the same
// operations there.
#include "remote/references.h"

#include <algorithm>
#include <vector>

#include "hosts/host_names.h"
#include "loop/loop_core.h"
#include "remote/remote.h"
#include "util/words.h"
#include "windows/registry.h"
#include "windows/windows_state.h"

namespace ruk {

namespace {

// Machine 0 is this server: its windows match on `number`, a remote machine's on the `index` of
// its last published list. A number no listed window has, or any number on a machine id that is
// not found, becomes a FreeNumber rather than an error.
WindowTarget by_number(ConstRemoteParts server, MachineId machine, uint32_t number) {
    if (machine == 0) {
        for (const auto& w : server.local.windows)
            if (w->number == number) return {WindowTarget::Existing{0, number, w->id}};
    } else if (const Machine* m = find_machine(server.remote, machine)) {
        for (const auto& w : m->windows)
            if (w.index == number) return {WindowTarget::Existing{machine, number, w.id}};
    }
    return {WindowTarget::FreeNumber{machine, number}};
}

// The first window in list order whose name equals `name` exactly wins; unnamed windows never
// match. Returns nullopt both when no window has the name and when the machine id is not listed.
std::optional<WindowTarget> by_name(ConstRemoteParts server, MachineId machine, std::string_view name) {
    if (machine == 0) {
        for (const auto& w : server.local.windows)
            if (w->name && *w->name == name) return WindowTarget{WindowTarget::Existing{0, w->number, w->id}};
    } else if (const Machine* m = find_machine(server.remote, machine)) {
        for (const auto& w : m->windows)
            if (w.name && *w.name == name) return WindowTarget{WindowTarget::Existing{machine, w.index, w.id}};
    }
    return std::nullopt;
}

// A remote window counts as listed only if the machine's last published list still has it, so a
// window closed there since then is reported as gone.
bool window_listed(ConstRemoteParts server, MachineId machine, WindowId id) {
    if (machine == 0) return find_window(server.local, id) != nullptr;
    const Machine* m = find_machine(server.remote, machine);
    return m && std::any_of(m->windows.begin(), m->windows.end(), [&](const auto& w) { return w.id == id; });
}

std::unexpected<Error> between_machines(ConstRemoteParts server, MachineId a, MachineId b) {
    return fail("can't swap windows between machines (" + machine_display_name(server, a) + " and " +
                machine_display_name(server, b) + ")");
}

// Checks run in order (machine listed, connected, advertises "move-window") and each failure
// returns before anything is sent, so an older server never receives a request it cannot parse.
Result<void> move_remote_window(RemoteParts server, MachineId machine, WindowId id, uint32_t number) {
    const Machine* m = find_machine(server.remote, machine);
    if (!m) return fail("machine is gone");
    if (!m->connected) return fail(m->host + " is not connected");
    if (std::find(m->features.begin(), m->features.end(), "move-window") == m->features.end())
        return fail("ruk on " + machine_display_name(server, machine) +
                    ", is too old to swap windows; update it there");
    std::string host = m->host;  // the request may touch the machine list
    // On a false return `m` may no longer point at the machine, which is why the message uses the
    // copied host.
    if (!request_move_window(server, machine, id, number)) return fail(host + " is not connected");
    return {};
}

}  // namespace

// Both alternatives carry `machine` and `number` fields, so one generic lambda serves either.
MachineId WindowTarget::machine() const {
    return std::visit([](const auto& t) { return t.machine; }, target);
}

uint32_t WindowTarget::number() const {
    return std::visit([](const auto& t) { return t.number; }, target);
}

Machine* find_machine(RemoteState& remote, MachineId id) {
    for (auto& m : remote.machines)
        if (m.id == id) return &m;
    return nullptr;
}

// Reuses the mutable lookup, which only reads, and hands the result back as a const pointer.
const Machine* find_machine(const RemoteState& remote, MachineId id) {
    return find_machine(const_cast<RemoteState&>(remote), id);
}

std::string machine_display_name(ConstRemoteParts server, MachineId machine) {
    if (machine == 0) return server.core.host_name;
    const Machine* m = find_machine(server.remote, machine);
    if (!m) return "machine " + std::to_string(machine);
    // Shorter first, as long as no other listed machine (connected or not:
    // its agents are listed too) goes by the same name.
    auto without_user = [](const std::string& host) {
        auto at = host.rfind('@');
        return at == std::string::npos ? host : host.substr(at + 1);
    };
    // A candidate name is shared when it equals this server's host name or when any other listed
    // machine yields the same name under the same key function.
    auto unique = [&](auto name_of) {
        const std::string name = name_of(m->host);
        const bool shared = name == server.core.host_name ||
                            std::any_of(
                                server.remote.machines.begin(), server.remote.machines.end(),
                                [&](const Machine& other) { return other.id != m->id && name_of(other.host) == name; });
        return shared ? std::optional<std::string>() : std::optional<std::string>(name);
    };
    if (auto name = unique([](const std::string& host) { return short_host_name(host); })) return *name;
    if (auto name = unique(without_user)) return *name;
    // Falls back to the full host, e.g. for "u@vm" and "v@vm", where stripping the user gives "vm"
    // for both.
    return m->host;
}

// Names that fail validate_window_name are skipped; local windows are added as machine 0, so they
// stay plain only when `home` is 0.
std::vector<std::string> window_names_for_completion(ConstRemoteParts server, MachineId home) {
    std::vector<std::string> names;
    auto add = [&](MachineId machine, const std::optional<std::string>& name) {
        if (!name || !validate_window_name(*name)) return;
        names.push_back(machine == home ? *name : *name + "@" + machine_display_name(server, machine));
    };
    for (const auto& window : server.local.windows) add(0, window->name);
    for (const auto& machine : server.remote.machines)
        for (const auto& window : machine.windows) add(machine.id, window.name);
    return names;
}

// Three passes, each looser than the last: exact host, host without the user part, short host
// name. The first pass with one match, or with one connected match among several, decides.
Result<MachineId> resolve_machine(ConstRemoteParts server, std::string_view text) {
    auto host = [](const Machine& m) { return m.host; };
    auto without_user = [](const Machine& m) {
        auto at = m.host.rfind('@');
        return at == std::string::npos ? m.host : m.host.substr(at + 1);
    };
    auto short_name = [](const Machine& m) { return short_host_name(m.host); };
    std::string (*const passes[])(const Machine&) = {host, without_user, short_name};

    // Every listed machine is a candidate, also one whose link is down: the
    // caller then says that it is not connected rather than that it is unknown.
    for (auto key : passes) {
        std::vector<const Machine*> found;
        for (const Machine& m : server.remote.machines)
            if (key(m) == text) found.push_back(&m);
        if (found.size() == 1) return found[0]->id;
        // A second entry for a connected server is kept, not connected; the
        // name means the one that is.
        std::vector<const Machine*> live;
        for (const Machine* m : found)
            if (m->connected) live.push_back(m);
        if (live.size() == 1) return live[0]->id;
        // Several matches with none or more than one connected fail at once; later, looser passes
        // are not tried. E.g. "box" with "a@box" and "b@box" both connected fails in the second
        // pass.
        if (found.size() > 1) {
            std::vector<std::string> hosts;
            for (const Machine* m : found) hosts.push_back(m->host);
            return fail(quoted(text) + " could be any of " + join(hosts, ", ") + "; use the full name");
        }
    }
    // No pass matched; the error lists the connected hosts so the user can pick a valid one.
    std::vector<std::string> connected;
    for (const Machine& m : server.remote.machines)
        if (m.connected) connected.push_back(m.host);
    if (connected.empty())
        return fail("no machine " + quoted(text) + ": not connected to any (add one with: ruk connect HOST)");
    return fail("no machine " + quoted(text) + " (connected: " + join(connected, ", ") + ")");
}

Result<WindowTarget> resolve_window(ConstRemoteParts server, std::string_view text, MachineId default_machine) {
    // The split is at the last '@', so everything before it is the window part.
    if (auto at = text.rfind('@'); at != std::string_view::npos) {
        auto window = text.substr(0, at);
        auto host = text.substr(at + 1);
        MachineId machine = 0;
        // The host matches this server's full or short name, so it means machine 0 without a
        // lookup; any other host must resolve, and a resolve_machine error is returned as is.
        if (host != server.core.host_name && host != short_host_name(server.core.host_name))
            machine = RUK_TRY(resolve_machine(server, host));
        // Text that parses as a number is always taken as a number, never as a name.
        if (auto number = parse_window_number(window)) return by_number(server, machine, *number);
        if (auto found = by_name(server, machine, window)) return *found;
        return fail(missing_window(server, window, machine));
    }
    if (auto number = parse_window_number(text)) return by_number(server, default_machine, *number);
    if (auto found = by_name(server, default_machine, text)) return *found;

    // Not found on the default machine: every other machine is searched, including local only when
    // the default is remote. E.g. "helper" on both m1 and m2, looked up from machine 0, is
    // ambiguous.
    std::vector<WindowTarget> found;
    if (default_machine != 0)
        if (auto t = by_name(server, 0, text)) found.push_back(*t);
    for (const Machine& m : server.remote.machines)
        if (m.id != default_machine)
            if (auto t = by_name(server, m.id, text)) found.push_back(*t);
    if (found.size() == 1) return found[0];
    if (found.size() > 1)
        return fail("there is a " + quoted(text) + " on several machines; say which, as " + std::string(text) +
                    "@HOST");
    return fail("no window named " + quoted(text));
}

// A number gets no hint about other machines; only a name is searched for elsewhere.
std::string missing_window(ConstRemoteParts server, std::string_view text, MachineId machine) {
    const std::string where = machine_display_name(server, machine);
    if (auto number = parse_window_number(text)) return "no window " + std::to_string(*number) + " on " + where;
    std::string message = "no window named " + quoted(text) + " on " + where;
    std::vector<std::string> elsewhere;
    if (machine != 0 && by_name(server, 0, text)) elsewhere.push_back(std::string(text) + "@" + server.core.host_name);
    for (const Machine& m : server.remote.machines)
        if (m.id != machine && by_name(server, m.id, text))
            elsewhere.push_back(std::string(text) + "@" + machine_display_name(server, m.id));
    if (!elsewhere.empty()) message += "; " + join(elsewhere, ", ") + (elsewhere.size() == 1 ? " exists" : " exist");
    return message;
}

// Whichever side is an existing window is the one moved, and the other side supplies the target
// number; the actual move runs locally or as a request to the owning server.
Result<void> swap_windows(RemoteParts server, std::string_view first, std::optional<std::string_view> other,
                          std::optional<View> context) {
    MachineId default_machine = context ? context->machine : 0;
    WindowTarget a = RUK_TRY(resolve_window(server, first, default_machine));
    MachineId machine = a.machine();
    WindowId mover = 0;
    uint32_t to = 0;
    if (other) {
        // One side that names its machine names it for a bare other side too:
        // "scratch@m1 8" is window 8 of m1.
        const bool first_named = first.find('@') != std::string_view::npos;
        const bool other_named = other->find('@') != std::string_view::npos;
        if (first_named && !other_named) default_machine = machine;
        WindowTarget b = RUK_TRY(resolve_window(server, *other, default_machine));
        // Only the second side names a host and it differs: the first side is resolved again on
        // that host. E.g. "3 scratch@m1" from machine 0 makes 3 mean window 3 of m1.
        if (other_named && !first_named && b.machine() != machine) {
            a = RUK_TRY(resolve_window(server, first, b.machine()));
            machine = a.machine();
        }
        if (b.machine() != machine) return between_machines(server, machine, b.machine());
        if (!a.existing() && !b.existing())
            return fail("no window " + std::string(first) + " or " + std::string(*other));
        // When `a` exists it is moved to `b`'s number, whether `b` exists or is free; otherwise
        // `b` exists and goes to `a`'s free number.
        if (a.existing()) {
            mover = a.existing()->id;
            to = b.number();
        } else {
            mover = b.existing()->id;
            to = a.number();
        }
    } else {
        // With one argument the context window is the mover and `a` supplies only the number, so
        // `a` may be a free number.
        if (!context) return fail("not running inside a ruk window; name both: swap-window WINDOW OTHER");
        if (!window_listed(server, context->machine, context->window)) return fail("window is gone");
        if (context->machine != machine) return between_machines(server, machine, context->machine);
        mover = context->window;
        to = a.number();
    }
    // The number is checked once here, before either the local move or the remote request.
    RUK_TRY(check_window_number(to));
    if (machine == 0) return move_local_window(server.local, mover, to);
    return move_remote_window(server, machine, mover, to);
}

}  // namespace ruk
