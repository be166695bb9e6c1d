// The bytes the attached client types, read position by position: focus and
// mouse reports first, then the keys of whatever view is open (a prompt, the
// help, the switcher, the scrollback), then the prefix key and the key after
// it. Everything else is collected and typed into the viewed window in one
// write at the end, or before anything that could change which window that is.
//
// Escape sequences are not interpreted in normal mode: pasted text, bracketed
// paste markers included, reaches the program as it came. The prefix key
// (ctrl+b unless chosen otherwise) inside a paste still starts a prefix; the
// terminal cannot tell us otherwise.
#include "frontend/keys.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/compose.h"
#include "frontend/escapes.h"
#include "frontend/frontend_state.h"
#include "frontend/mouse.h"
#include "frontend/panels.h"
#include "frontend/switcher.h"
#include "frontend/terminal_input.h"
#include "frontend/view.h"
#include "frontend/view_keys.h"
#include "loop/event_loop.h"
#include "loop/status.h"
#include "remote/references.h"
#include "ui/sidebar.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

constexpr std::string_view SHIFT_PAGE_UP = "\x1b[5;2~";

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// The windows of a machine in list order.
std::vector<WindowId> machine_windows(ConstFrontendParts server, MachineId machine) {
    std::vector<WindowId> ids;
    if (machine == 0) {
        for (const auto& window : server.local.windows) ids.push_back(window->id);
    } else if (const Machine* m = find_machine(server.remote, machine)) {
        for (const auto& window : m->windows) ids.push_back(window.id);
    }
    return ids;
}

// The name a window has now, local or remote; nothing when it has none or is gone.
std::optional<std::string> window_name(ConstFrontendParts server, View view) {
    if (view.machine == 0) {
        const Window* window = find_window(server.local, view.window);
        return window ? window->name : std::nullopt;
    }
    const Machine* m = find_machine(server.remote, view.machine);
    if (!m) return std::nullopt;
    for (const auto& window : m->windows)
        if (window.id == view.window) return window.name;
    return std::nullopt;
}

bool window_exists(ConstFrontendParts server, View view) {
    const auto ids = machine_windows(server, view.machine);
    return std::find(ids.begin(), ids.end(), view.window) != ids.end();
}

// --- prefix keys -----------------------------------------------------------

void prefix_new_window(FrontendParts server, uint8_t) { open_window_on(server, viewed_machine(server)); }

void step_window(FrontendParts server, int step) {
    const MachineId machine = viewed_machine(server);
    const auto ids = machine_windows(server, machine);
    if (ids.empty()) return;
    size_t current = 0;  // a view that is not in the list counts as the first window
    if (server.frontend.view) {
        auto it = std::find(ids.begin(), ids.end(), server.frontend.view->window);
        if (it != ids.end()) current = static_cast<size_t>(it - ids.begin());
    }
    const size_t count = ids.size();
    const size_t next = step > 0 ? (current + 1) % count : (current + count - 1) % count;
    switch_view(server, machine, ids[next]);
}

void prefix_next(FrontendParts server, uint8_t) { step_window(server, 1); }
void prefix_previous(FrontendParts server, uint8_t) { step_window(server, -1); }

void prefix_number(FrontendParts server, uint8_t key) {
    const uint32_t number = key - '0';
    const MachineId machine = viewed_machine(server);
    if (machine == 0) {
        for (const auto& window : server.local.windows)
            if (window->number == number) return switch_view(server, 0, window->id);
    } else if (const Machine* m = find_machine(server.remote, machine)) {
        for (const auto& window : m->windows)
            if (window.index == number) return switch_view(server, machine, window.id);
    }
}

void prefix_detach(FrontendParts server, uint8_t) { detach_client(server.frontend, "detached"); }

// The next agent that needs the user, in sidebar order after the viewed one:
// one that asks for input first, else one that has finished.
void prefix_attention(FrontendParts server, uint8_t) {
    const auto agents = sidebar_agents(server);
    if (agents.empty()) return;
    size_t start = 0;
    if (server.frontend.view) {
        for (size_t k = 0; k < agents.size(); ++k) {
            if (agents[k].machine == server.frontend.view->machine &&
                agents[k].window_id == server.frontend.view->window) {
                start = k + 1;
                break;
            }
        }
    }
    auto first = [&](auto wanted) -> const SidebarAgent* {
        for (size_t n = 0; n < agents.size(); ++n) {
            const SidebarAgent& agent = agents[(start + n) % agents.size()];
            if (!agent.unreachable && wanted(agent)) return &agent;
        }
        return nullptr;
    };
    const SidebarAgent* agent = first([](const SidebarAgent& a) { return a.state == AgentState::NeedsInput; });
    if (!agent) agent = first([](const SidebarAgent& a) { return a.state == AgentState::Idle && a.done; });
    if (agent) switch_view(server, agent->machine, agent->window_id);
}

void prefix_switcher(FrontendParts server, uint8_t) {
    server.frontend.help.open = false;
    end_scrollback(server);
    server.frontend.switcher = SwitcherState{};
    switcher_refresh_selection(server);
}

void prefix_rename(FrontendParts server, uint8_t) {
    if (!server.frontend.view || !window_exists(server, *server.frontend.view)) return;
    server.frontend.prompt = PromptState{
        .kind = PromptState::Kind::Rename,
        .input = window_name(server, *server.frontend.view).value_or(""),
        .target = *server.frontend.view,
        .hint = std::nullopt,
    };
}

void prefix_command(FrontendParts server, uint8_t) {
    server.frontend.prompt.emplace();
    server.frontend.prompt->kind = PromptState::Kind::Command;
}
void prefix_scrollback(FrontendParts server, uint8_t) { scroll_view(server, 0, true); }
void prefix_help(FrontendParts server, uint8_t) { server.frontend.help = HelpState{.open = true, .offset = 0}; }
void prefix_send_prefix(FrontendParts server, uint8_t) {
    const char key = static_cast<char>(server.frontend.prefix.byte);
    send_to_view(server, as_bytes(std::string_view(&key, 1)));
}

struct PrefixCommand {
    uint8_t key;
    void (*run)(FrontendParts, uint8_t key);
};

constexpr PrefixCommand PREFIX_KEYS[] = {
    {'c', prefix_new_window}, {'n', prefix_next},    {'p', prefix_previous},   {'0', prefix_number},
    {'1', prefix_number},     {'2', prefix_number},  {'3', prefix_number},     {'4', prefix_number},
    {'5', prefix_number},     {'6', prefix_number},  {'7', prefix_number},     {'8', prefix_number},
    {'9', prefix_number},     {'q', prefix_detach},  {'a', prefix_attention},  {'s', prefix_switcher},
    {'r', prefix_rename},     {':', prefix_command}, {'[', prefix_scrollback}, {'?', prefix_help},
};

// What one input message has collected for the viewed window so far.
class PendingOutput {
public:
    explicit PendingOutput(FrontendParts server) : m_server(server) {}
    void add(uint8_t byte) { m_bytes.push_back(byte); }
    void flush() {
        if (m_bytes.empty()) return;
        send_to_view(m_server, m_bytes);
        m_bytes.clear();
    }

private:
    FrontendParts m_server;
    std::vector<uint8_t> m_bytes;
};

}  // namespace

bool handle_input(FrontendParts server, std::span<const uint8_t> input) {
    // A mouse report that the last input cut short continues here.
    std::vector<uint8_t> joined;
    if (server.frontend.client && !server.frontend.client->held_input.empty()) {
        joined = std::move(server.frontend.client->held_input);
        server.frontend.client->held_input.clear();
        joined.insert(joined.end(), input.begin(), input.end());
        input = joined;
    }

    PendingOutput pending(server);
    bool only_typed = true;
    size_t at = 0;
    while (at < input.size()) {
        const Bytes rest = input.subspan(at);
        const uint8_t byte = rest[0];

        if (starts_with(rest, "\x1b[I") || starts_with(rest, "\x1b[O")) {
            only_typed = false;
            server.frontend.focused = rest[2] == 'I';
            // Passed on to a program that asked for focus reports.
            const Screen* screen = viewed_screen(server);
            if (screen && screen->focus_events() && !server.frontend.prompt && !server.frontend.switcher &&
                !server.frontend.help.open)
                for (size_t k = 0; k < 3; ++k) pending.add(rest[k]);
            at += 3;
            continue;
        }
        bool unfinished_answer = false;
        if (const size_t used = take_terminal_answer(server, rest, unfinished_answer)) {
            only_typed = false;
            at += used;
            continue;
        }
        if (auto key = read_encoded_key(rest)) {
            // A program that asked for encoded keys gets them as they came;
            // ruk's own keys, and every other program, read them as a plain
            // terminal sends them (a release is no key then).
            const bool to_window = !server.frontend.prompt && !server.frontend.help.open && !server.frontend.switcher &&
                                   !scrollback_on_view(server) && !server.frontend.prefix_pending;
            const Screen* screen = viewed_screen(server);
            const bool kitty_form = rest[key->used - 1] == 'u';
            const bool asked = screen && (kitty_form ? screen->keyboard_flags() != 0 : screen->modify_other_keys() > 0);
            if (to_window && asked && key->legacy != "\x02") {
                for (size_t k = 0; k < key->used; ++k) pending.add(rest[k]);
                at += key->used;
                continue;
            }
            std::vector<uint8_t> plain(key->legacy.begin(), key->legacy.end());
            if (key->release) plain.clear();
            plain.insert(plain.end(), rest.begin() + ptrdiff_t(key->used), rest.end());
            joined = std::move(plain);
            input = joined;
            at = 0;
            continue;
        }
        if (auto report = parse_mouse_report(rest)) {
            only_typed = false;
            pending.flush();
            handle_mouse(server, report->event);
            at += report->used;
            continue;
        }
        if (server.frontend.client && (unfinished_answer || is_unfinished_mouse_report(rest))) {
            server.frontend.client->held_input.assign(rest.begin(), rest.end());
            only_typed = false;
            break;
        }
        if (server.frontend.prompt) {
            only_typed = false;
            at += prompt_key(server, rest);
            continue;
        }
        if (server.frontend.help.open) {
            only_typed = false;
            at += help_key(server, rest);
            continue;
        }
        if (server.frontend.switcher) {
            only_typed = false;
            at += switcher_key(server, rest);
            continue;
        }
        if (scrollback_on_view(server) && !server.frontend.prefix_pending && byte != server.frontend.prefix.byte) {
            only_typed = false;
            at += scrollback_key(server, rest);  // 0: read again, now outside scrollback
            continue;
        }
        if (server.frontend.prefix_pending) {
            only_typed = false;
            pending.flush();
            server.frontend.prefix_pending = false;
            ++at;
            // The prefix twice types it once.
            if (byte == server.frontend.prefix.byte) {
                prefix_send_prefix(server, byte);
                continue;
            }
            auto key = std::find_if(std::begin(PREFIX_KEYS), std::end(PREFIX_KEYS),
                                    [&](const PrefixCommand& k) { return k.key == byte; });
            if (key == std::end(PREFIX_KEYS)) continue;
            key->run(server, byte);
            if (key->run == prefix_detach) return false;  // the rest was typed by a client that is gone
            continue;
        }
        if (starts_with(rest, SHIFT_PAGE_UP)) {
            const Screen* screen = viewed_screen(server);
            if (screen && !screen->alternate_screen()) {
                only_typed = false;
                pending.flush();
                scroll_view(server, int64_t(2) * half_page(server), false);
                at += SHIFT_PAGE_UP.size();
                continue;
            }
        }
        if (byte == server.frontend.prefix.byte) {
            only_typed = false;
            server.frontend.prefix_pending = true;
            ++at;
            continue;
        }
        pending.add(byte);
        ++at;
    }
    pending.flush();
    return only_typed && server.frontend.view.has_value();
}

void apply_prefix_setting(FrontendParts server) {
    PrefixSetting setting = read_prefix_setting();
    server.frontend.prefix = std::move(setting.key);
    if (setting.error) set_status_message(server.core, *setting.error);
}

}  // namespace ruk
