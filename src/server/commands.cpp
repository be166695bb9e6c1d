// The command table says which commands the server runs, how many words each
// takes and what its usage line is; a command with the wrong number of words
// gets its own usage line back. Each command mostly calls the part of the
// server that owns what it changes, and only words the reply.
#include "server/commands.h"

#include <algorithm>
#include <cstdint>

#include "commands/command_table.h"
#include "frontend/panels.h"
#include "hosts/host_names.h"
#include "hosts/hosts_file.h"
#include "notify/notify.h"
#include "remote/peers.h"
#include "remote/references.h"
#include "remote/remote.h"
#include "remote/remote_links.h"
#include "server/alerts.h"
#include "server/new_agent.h"
#include "texts.h"
#include "ui/sidebar.h"
#include "util/sanitize.h"
#include "util/width.h"
#include "util/words.h"
#include "windows/message_queue.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

using Words = std::vector<std::string>;
using Context = std::optional<View>;

// Where a command runs, and the connection that waits for its reply. A
// command that asks another machine takes the connection and answers when
// that machine does; from the prompt there is none.
struct Call {
    Context context;
    Fd* requester = nullptr;
};

constexpr std::string_view NOT_IN_WINDOW = "not running inside a ruk window";

ReplyText success(std::string text = {}) { return {true, std::move(text)}; }
ReplyText failure(std::string text) { return {false, std::move(text)}; }
ReplyText usage(std::string_view line) { return failure("usage: ruk " + std::string(line)); }
ReplyText from(const Result<void>& result) { return result ? success() : failure(result.error().message); }
ReplyText from(const Result<std::string>& result) {
    return result ? success(*result) : failure(result.error().message);
}

bool inside_local_window(Context context) { return context && context->machine == 0; }

// ---- agents ---------------------------------------------------------------

std::string_view state_cell(const SidebarAgent& agent) {
    if (agent.unreachable) return "unreachable";
    switch (agent.state) {
        case AgentState::NeedsInput: return "needs-input";
        case AgentState::Working: return "working";
        case AgentState::Idle: break;
    }
    return agent.done ? "done" : "idle";
}

// The last component of a project root; roots from other machines may use "\".
std::string last_component(std::string_view root) {
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
    const auto cut = root.find_last_of("/\\");
    if (cut == std::string_view::npos || root.size() == 1) return std::string(root);
    return std::string(root.substr(cut + 1));
}

ReplyText agents_command(Server& server, const Words&, const Call& call) {
    // Agents of a machine that is listed but unreachable still have rows, so
    // the HOST column comes with any remote machine, not only a live one.
    const bool with_host = !server.remote.machines.empty();
    std::vector<Words> rows;
    Words header{"NAME", "WINDOW", "AGENT", "STATE", "QUEUED", "PROJECT", "BRANCH"};
    if (with_host) header.insert(header.begin() + 1, "HOST");
    rows.push_back(std::move(header));
    for (const SidebarAgent& agent : sidebar_agents(server)) {
        std::string name = agent.name;
        if (call.context == View{agent.machine, agent.window_id}) name += " (you)";
        Words row{std::move(name),
                  std::to_string(agent.number),
                  std::string(runtime_name(agent.runtime)),
                  std::string(state_cell(agent)),
                  std::to_string(agent.overdue_messages),
                  agent.project_root ? last_component(*agent.project_root) : "-",
                  agent.project_root && agent.branch ? *agent.branch : "-"};
        if (with_host) row.insert(row.begin() + 1, machine_display_name(server, agent.machine));
        rows.push_back(std::move(row));
    }
    return success(format_table(rows));
}

// ---- hosts ----------------------------------------------------------------

std::string ruk_cell(const Server& server, const Machine& machine) {
    if (!machine.connected) return "-";
    if (machine.release.empty()) return "older than 0.1.0";
    const std::string release = sanitize_text(machine.release);
    // The newer release the status bar announces is the one whose build was announced last.
    if (server.core.available_release && server.core.announced_build && *server.core.announced_build > machine.build)
        return release + " (update to " + *server.core.available_release + ")";
    return release;
}

ReplyText hosts_command(Server& server, const Words&, const Call&) {
    if (server.remote.machines.empty()) return success("no machines connected (add one with: ruk connect HOST)");
    std::vector<Words> rows{{"HOST", "STATUS", "WINDOWS", "AGENTS", "RUK"}};
    for (const Machine& machine : server.remote.machines) {
        const auto agents = std::count_if(machine.windows.begin(), machine.windows.end(),
                                          [](const protocol::WindowInfo& w) { return w.agent.has_value(); });
        const std::string state = !machine.connected               ? sanitize_text(machine_reason(machine))
                                  : machine_quiet(server, machine) ? "online, not answering"
                                                                   : "online";
        rows.push_back({machine.host, state, std::to_string(machine.windows.size()), std::to_string(agents),
                        ruk_cell(server, machine)});
    }
    return success(format_table(rows));
}

// ---- version --------------------------------------------------------------

ReplyText version_command(Server& server, const Words&, const Call&) {
    std::string text = version_line();
    if (server.core.available_release)
        text += "\nlatest: " + server.core.available_release_line.value_or(*server.core.available_release) +
                " (run `ruk update`)";
    return success(std::move(text));
}

// ---- names and numbers ----------------------------------------------------

// Renames a window of any machine. Another machine's answer is the reply
// when it can give one (it takes request ids); an older one is only asked.
ReplyText rename_window(Server& server, MachineId machine, WindowId id, const std::string& name, const Call& call) {
    if (machine == 0) return from(rename_local_window(server.local, id, name));
    if (auto valid = validate_window_name(name); !valid) return failure(valid.error().message);
    const Machine* m = find_machine(server.remote, machine);
    if (!m || !m->connected) return failure(machine_display_name(server, machine) + " is not connected");
    const protocol::peer_request::Rename request{.window = id, .name = name, .request = std::nullopt};
    if (has_feature(*m, protocol::FEATURE_REQUEST_IDS)) {
        if (auto asked = ask_machine(server, machine, request, call.requester); !asked)
            return failure(asked.error().message);
        return success();
    }
    if (!request_rename_window(server, machine, id, name))
        return failure(machine_display_name(server, machine) + " is not connected");
    return success();
}

ReplyText name_command(Server& server, const Words& words, const Call& call) {
    // From the prompt, the context is the viewed window, on whichever machine.
    if (!call.context) return failure(std::string(NOT_IN_WINDOW));
    const View where = *call.context;
    if (words.size() == 2) return rename_window(server, where.machine, where.window, words[1], call);
    if (where.machine != 0) {
        const Machine* m = find_machine(server.remote, where.machine);
        if (m)
            for (const protocol::WindowInfo& w : m->windows) {
                if (w.id != where.window) continue;
                if (!w.name) return failure("window " + std::to_string(w.index) + " has no name");
                return success(*w.name);
            }
        return failure("window is gone");
    }
    const Window* window = find_window(server.local, where.window);
    if (!window) return failure("window is gone");
    if (!window->name) return failure("window " + std::to_string(window->number) + " has no name");
    return success(*window->name);
}

ReplyText rename_command(Server& server, const Words& words, const Call& call) {
    const MachineId here = call.context ? call.context->machine : 0;
    auto target = resolve_window(server, words[1], here);
    if (!target) return failure(target.error().message);
    const auto* existing = target->existing();
    if (!existing) return failure(missing_window(server, words[1], here));
    return rename_window(server, existing->machine, existing->id, words[2], call);
}

ReplyText swap_command(Server& server, const Words& words, const Call& call) {
    std::optional<std::string_view> other;
    if (words.size() == 3) other = words[2];
    return from(swap_windows(server, words[1], other, call.context));
}

// ---- messages -------------------------------------------------------------

// How the receiving machine can reach the sender: its window's name, or its
// number; the machine there adds how it calls this one.
std::optional<std::string> sender_label(Server& server, Context context) {
    if (!inside_local_window(context)) return std::nullopt;
    const Window* window = find_window(server.local, context->window);
    if (!window) return std::nullopt;
    return window->name ? *window->name : std::to_string(window->number);
}

ReplyText send_to_machine_agent(Server& server, MachineId machine, const std::string& target, const std::string& text,
                                const Call& call) {
    const Machine* m = find_machine(server.remote, machine);
    const std::string name = machine_display_name(server, machine);
    if (!m || !m->connected) return failure(name + " is not connected" + (m ? " (" + machine_reason(*m) + ")" : ""));
    if (!has_feature(*m, protocol::FEATURE_SEND))
        return failure("ruk on " + name + " is too old to take messages; update it there");
    const protocol::peer_request::Send request{
        .target = target, .text = text, .sender = sender_label(server, call.context), .request = 0};
    if (auto asked = ask_machine(server, machine, request, call.requester); !asked)
        return failure(asked.error().message);
    return success();
}

ReplyText send_command(Server& server, const Words& words, const Call& call) {
    const std::string& target_name = words[1];
    // Checked here, so that nothing bad is carried to another machine.
    auto text = normalise_message(join(std::span(words).subspan(2), " "));
    if (!text) return failure(text.error().message);
    const auto queue_here = [&](WindowId target) {
        return from(queue_message(server.core, server.local, target, *text, sender_label(server, call.context)));
    };
    if (const auto at = target_name.rfind('@'); at != std::string::npos) {
        const std::string name = target_name.substr(0, at), host = target_name.substr(at + 1);
        const bool here = host == server.core.host_name || host == short_host_name(server.core.host_name);
        if (here)
            if (auto target = find_local_window(server.local, name)) return queue_here(*target);
        if (auto machine = resolve_machine(server, host))
            return send_to_machine_agent(server, *machine, name, *text, call);
        else if (PeerConnection* peer = peer_named(server, host)) {
            // A machine that views this one (an agent there wrote to us):
            // the answer goes back over its own link.
            send_to_peer_machine(
                server, *peer,
                protocol::peer_event::Send{
                    .target = name, .text = *text, .sender = sender_label(server, call.context), .request = 0},
                call.requester);
            return success();
        } else if (!here) {
            return failure(machine.error().message);
        }
        return failure("no agent named '" + name + "' on " + server.core.host_name + " (see: ruk agents)");
    }
    // A bare name: the viewed machine's first, then this machine's, then the
    // one other machine that has it.
    const MachineId viewed = call.context ? call.context->machine : 0;
    auto agent_on = [&](MachineId machine) -> bool {
        const Machine* m = find_machine(server.remote, machine);
        return m && std::any_of(m->windows.begin(), m->windows.end(),
                                [&](const auto& w) { return w.name && *w.name == target_name; });
    };
    if (viewed != 0 && agent_on(viewed)) return send_to_machine_agent(server, viewed, target_name, *text, call);
    if (const auto target = find_local_window(server.local, target_name)) return queue_here(*target);
    std::vector<MachineId> found;
    for (const Machine& m : server.remote.machines)
        if (agent_on(m.id)) found.push_back(m.id);
    if (found.size() == 1) return send_to_machine_agent(server, found[0], target_name, *text, call);
    if (found.size() > 1)
        return failure("there is a '" + target_name + "' on several machines; say which, as " + target_name + "@HOST");
    return failure("no agent named '" + target_name + "' (see: ruk agents)");
}

// ---- machines -------------------------------------------------------------

ReplyText connect_command(Server& server, const Words& words, const Call&) {
    // The command is saved as the rest of a hosts-file line, so it may hold
    // no line break; without one it is "ruk".
    auto command = remote_command({words.begin() + 2, words.end()});
    if (!command) return failure(command.error().message);
    return from(connect_machine(server, words[1], std::move(*command)));
}

ReplyText disconnect_command(Server& server, const Words& words, const Call&) {
    return from(disconnect_machine(server, words[1]));
}

// ---- notifications --------------------------------------------------------

ReplyText notify_command(Server& server, const Words& words, const Call&) {
    const std::string through = "notifications are on, through " + notifier_name(server);
    if (words.size() == 1) return success(notifications_enabled() ? through : "notifications are off");
    const std::string& what = words[1];
    if (what == "on" || what == "off") {
        if (auto stored = set_notifications_enabled(what == "on"); !stored) return failure(stored.error().message);
        return success(what == "on" ? through : "notifications are off");
    }
    if (what == "test") {
        const auto went = send_notification(server, "ruk test", "Notifications from ruk show up like this");
        if (!went)
            return failure(
                "the test notification went nowhere: no desktop notifier here (notify-send needs a "
                "graphical session) and no client attached (attach with: ruk)");
        return success("sent a test notification through " + *went);
    }
    return usage(NOTIFY_USAGE);
}

// ---- completion -------------------------------------------------------------

// For the shells' completion: one name a line, windows here plain and those
// of other machines as NAME@MACHINE, as the prompt completes them.
ReplyText names_command(Server& server, const Words&, const Call&) {
    std::string out;
    for (const auto& name : window_names_for_completion(server, 0)) out += (out.empty() ? "" : "\n") + name;
    return success(std::move(out));
}

// ---- the handlers ---------------------------------------------------------

using Handler = ReplyText (*)(Server&, const Words&, const Call&);

// What the server does for each command it answers; the words have been
// counted against the command's table row already.
Handler handler(CommandId id) {
    switch (id) {
        case CommandId::Agents: return agents_command;
        case CommandId::Hosts: return hosts_command;
        case CommandId::Version: return version_command;
        case CommandId::Name: return name_command;
        case CommandId::Rename: return rename_command;
        case CommandId::SwapWindow: return swap_command;
        case CommandId::Send: return send_command;
        case CommandId::Connect: return connect_command;
        case CommandId::Disconnect: return disconnect_command;
        case CommandId::Notify: return notify_command;
        case CommandId::Names: return names_command;
        // The event loop starts agents itself: it has the caller's process
        // and may answer later. From the prompt only the usage is left.
        case CommandId::New:
        case CommandId::Update:
        case CommandId::KillServer:
        case CommandId::Help:
        case CommandId::VersionLine:
        case CommandId::Bridge:
        case CommandId::Server:
        case CommandId::Build:
        case CommandId::Complete: break;
    }
    return nullptr;
}

}  // namespace

std::string format_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<int> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t i = 0; i < rows[r].size(); ++i) {
            if (i > 0) line += "  ";
            line += pad_columns(rows[r][i], widths[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (r > 0) out += '\n';
        out += line;
    }
    return out;
}

ReplyText run_command(Server& server, const std::vector<std::string>& args, std::optional<View> context,
                      Fd* requester) {
    if (args.empty()) return failure("no command");
    const CommandEntry* command = find_command(args[0]);
    if (!command || !served(*command)) return usage(command_entry(CommandId::Agents).usage);
    if (auto wrong = usage_error(args)) return failure(*wrong);
    if (const Handler run = handler(command->id)) return run(server, args, Call{context, requester});
    return usage(command->usage);
}

bool serves(CommandId id) { return handler(id) != nullptr || id == CommandId::New; }

}  // namespace ruk
