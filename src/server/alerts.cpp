// The alert pass. An alert is an agent's transition into needing input, or
// from working to idle; the first sight of an agent is never one, so a server
// start or a reconnection does not alert about every waiting agent at once.
// All alerts of one tick make one notification.
#include "server/alerts.h"

#include <set>

#include "location/location.h"
#include "notify/notify.h"
#include "protocol/messages.h"
#include "remote/references.h"
#include "server/server.h"
#include "windows/registry.h"

namespace ruk {

namespace {

// One alert before merging: its text becomes the title when it is the only one that tick, or one
// body line when several are merged, in which case the detail is dropped.
struct Alert {
    std::string text;
    std::string detail;  // the project, or empty
};

// Machine 0 is this machine, so its agents keep their bare name; others read as "NAME on HOST".
std::string agent_label(const Server& server, const SidebarAgent& agent) {
    if (agent.machine == 0) return agent.name;
    return agent.name + " on " + machine_display_name(server, agent.machine);
}

// The branch is shown only with a project root, e.g. "proj (main)"; without a root the detail is
// empty even if a branch is known.
std::string project_detail(const SidebarAgent& agent) {
    if (!agent.project_root) return "";
    std::string detail = project_name(*agent.project_root);
    if (agent.branch) detail += " (" + *agent.branch + ")";
    return detail;
}

}  // namespace

std::optional<std::string> send_notification(Server& server, const std::string& title, const std::string& body_text) {
    const std::string body = body_text.empty() ? "ruk" : body_text;
    const Notifier& notifier = server.alerts.notifier;
    if (notifier.kind != NotifierKind::Terminal) {
        run_notifier(notifier, title, body);
        return std::string(notifier_display_name(notifier));
    }
    // A terminal notice needs an attached client with a queue; without one nothing is drawn and
    // the caller learns it went nowhere.
    if (!server.frontend.client || !server.frontend.client->queue) return std::nullopt;
    const std::string sequence = terminal_notice(title, body);
    draw_on_client(*server.frontend.client,
                   std::span(reinterpret_cast<const uint8_t*>(sequence.data()), sequence.size()));
    return std::string(notifier_display_name(notifier));
}

std::string notifier_name(const Server& server) { return std::string(notifier_display_name(server.alerts.notifier)); }

void notify_user(Server& server, const std::string& title, const std::string& body) {
    if (notifications_enabled()) (void)send_notification(server, title, body);
}

std::optional<Notification> collect_alerts(Server& server, const std::vector<SidebarAgent>& agents) {
    using Kind = AlertBook::Kind;
    AlertBook& book = server.alerts;
    std::vector<Alert> alerts;
    std::set<AlertBook::AgentKey> present;

    for (const SidebarAgent& agent : agents) {
        const AlertBook::AgentKey key{agent.machine, agent.window_id};
        present.insert(key);
        // On first sight the current state is stored, so there is no earlier state to compare
        // against. The state is also recorded for unreachable and skipped agents, so a later tick
        // never replays an old transition.
        auto [entry, first_sight] = book.last_state.try_emplace(key, agent.state);
        const AgentState previous = entry->second;
        entry->second = agent.state;
        if (first_sight || agent.unreachable) continue;

        Kind kind;
        // Needs-input alerts on arrival from any other state, but done only on Working to Idle, so
        // leaving NeedsInput for Idle is silent.
        if (agent.state == AgentState::NeedsInput && previous != AgentState::NeedsInput) kind = Kind::NeedsInput;
        else if (agent.state == AgentState::Idle && previous == AgentState::Working) kind = Kind::Done;
        else continue;

        // This skip comes before the repeat bookkeeping, so watching an agent does not restart its
        // repeat window.
        if (server.frontend.client && server.frontend.focused && agent.current) continue;

        // The repeat window restarts with every alert considered, shown or not.
        auto [last, first_alert] = book.last_alert.try_emplace({agent.machine, agent.window_id, kind},
                                                               server.core.tick);
        const uint64_t previous_tick = last->second;
        last->second = server.core.tick;
        // E.g. last considered at tick 100, now 115: 100+20 > 115, so it is skipped and the window
        // now runs from 115, allowing the next at 135.
        if (!first_alert && previous_tick + ALERT_REPEAT_TICKS > server.core.tick) continue;

        alerts.push_back({agent_label(server, agent) + (kind == Kind::NeedsInput ? " needs input" : " is done"),
                          project_detail(agent)});
    }

    // A forgotten agent that reappears counts as first sight again and does not alert.
    std::erase_if(book.last_state, [&](const auto& e) { return !present.contains(e.first); });
    std::erase_if(book.last_alert, [&](const auto& e) {
        return !present.contains(AlertBook::AgentKey{e.first.machine, e.first.window});
    });

    if (alerts.empty()) return std::nullopt;
    if (alerts.size() == 1) return Notification{alerts[0].text, alerts[0].detail};
    // E.g. three alerts give "3 agents need attention" with one text per line in sidebar order.
    Notification merged{std::to_string(alerts.size()) + " agents need attention", ""};
    for (size_t i = 0; i < alerts.size(); ++i) merged.body += (i > 0 ? "\n" : "") + alerts[i].text;
    return merged;
}

}  // namespace ruk
