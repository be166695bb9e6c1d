// A machine is connecting (a link, no welcome yet), connected (welcomed),
// waiting (no link; its status is the last reason and a retry is scheduled)
// or parked (the link reached this very server; never retried). Events of a
// link that is no longer the machine's current one are ignored, so a late
// message from a link that was replaced or closed changes nothing.
//
// Every text that comes from the other side (its ssh errors, its reasons,
// window names, processes, branches) passes the display filter before it is
// kept, because it ends up on the user's terminal.
#include "remote/remote_links.h"

#include <algorithm>
#include <cstring>

#include "hosts/host_names.h"
#include "hosts/hosts_file.h"
#include "loop/connections.h"
#include "loop/loop_core.h"
#include "loop/status.h"
#include "remote/references.h"
#include "remote/remote.h"
#include "util/overload.h"
#include "util/sanitize.h"
#include "windows/message_queue.h"
#include "windows/registry.h"
#include "windows/windows_state.h"

namespace ruk {

namespace {

using namespace protocol;

constexpr uint8_t MACHINE_COLOURS[] = {75, 176, 215, 80, 147, 222};
constexpr std::string_view CONNECTING = "connecting…";
constexpr std::string_view OWN_MACHINE = "this is the machine ruk is running on";
constexpr std::string_view NO_ANSWER = "no answer; is it busy?";
constexpr std::string_view SILENT = "no answer for 15 s";
// What a request given up at its deadline is reported as: it may have been
// carried out with its answer lost, so neither text claims it was not.
constexpr std::string_view GIVEN_UP_CANCELLED =
    "no answer for 60 s; cancelled unless it was carried out already "
    "(you will be told if it was)";
constexpr std::string_view GIVEN_UP = "no answer for 60 s; you will be told if it is carried out";
// Requests given up whose fate is still awaited, per machine; the oldest go
// first beyond this.
constexpr size_t LATE_KEPT = 64;
// A request to a server that takes request ids outlives a lost link (it is
// sent again over the next one) up to this long (ticks: one minute).
constexpr uint64_t KEPT_REQUEST_TICKS = 120;

// The id goes into the request's own field.
void set_request_id(PeerRequest& request, uint64_t id) {
    std::visit(Overload{
                   [&](peer_request::NewWindow& r) { r.request = id; },
                   [&](peer_request::Rename& r) { r.request = id; },
                   [&](peer_request::MoveWindow& r) { r.request = id; },
                   [&](peer_request::Send& r) { r.request = id; },
                   [](auto&) {},
               },
               request);
}

// A request as the user would name it, for a late report of it.
std::string request_in_words(const PeerRequest& request) {
    return std::visit(
        Overload{
            [](const peer_request::NewWindow& r) {
                return r.agent ? "the new " + sanitize_text(r.agent->runtime) + " agent"
                               : std::string("the new window");
            },
            [](const peer_request::Rename& r) {
                return r.name ? "the rename to '" + *r.name + "'" : std::string("the rename");
            },
            [](const peer_request::MoveWindow& r) { return "the move to number " + std::to_string(r.index); },
            [](const peer_request::Send& r) { return "the message to " + r.target; },
            [](const auto&) { return std::string("the request"); },
        },
        request);
}

// What a waiting request's answer becomes: the reply of its command, or,
// when the prompt asked, the status message (a failure names the machine).
void deliver_answer(RemoteParts server, const std::string& host, Fd requester, bool ok, const std::string& text) {
    if (requester) answer_and_close(std::move(requester), ok, text);
    else if (!ok) set_status_message(server.core, text.starts_with(host + ": ") ? text : host + ": " + text);
    else if (!text.empty()) set_status_message(server.core, text);
}

void schedule_retry(RemoteParts server, Machine& machine) {
    machine.next_retry = server.core.tick + machine.retry_delay;
    machine.retry_delay = std::min(machine.retry_delay * 2, MAX_RETRY_DELAY);
}

Result<void> save_hosts(ConstRemoteParts server) {
    std::vector<HostEntry> entries;
    for (const Machine& machine : server.remote.machines) entries.push_back(HostEntry{machine.host, machine.command});
    return write_hosts(entries);
}

// Answers and forgets the requests that `selected` picks, keeping the order of the others.
template <class Pick>
void fail_requests(RemoteParts server, Pick selected, std::string_view text) {
    std::vector<PendingRemoteRequest> kept;
    for (auto& request : server.remote.pending_remote_requests) {
        if (!selected(request)) {
            kept.push_back(std::move(request));
            continue;
        }
        const Machine* machine = find_machine(server.remote, request.machine);
        const std::string host = machine ? machine->host : "that machine";
        deliver_answer(server, host, std::move(request.requester), false, host + ": " + std::string(text));
    }
    server.remote.pending_remote_requests = std::move(kept);
}

// The answer to a request that was reported failed at its deadline: a
// request carried out after all is told, a refused (or cancelled) one was
// reported truthfully already.
void late_answer(RemoteParts server, MachineId machine, uint64_t id, bool ok, const std::string& text) {
    Machine* m = find_machine(server.remote, machine);
    if (!m) return;
    auto it = std::find_if(m->late.begin(), m->late.end(), [&](const LateRequest& r) { return r.id == id; });
    if (it == m->late.end()) return;
    const std::string what = std::move(it->what);
    m->late.erase(it);
    if (ok)
        set_status_message(server.core, machine_display_name(server, machine) + ": " + what +
                                            ", reported failed, was carried out after all" +
                                            (text.empty() ? "" : ": " + text));
}

// The answer to a waiting request; dropped when its machine was disconnected.
void answer_request(RemoteParts server, MachineId machine, uint64_t id, bool ok, const std::string& text) {
    auto& pending = server.remote.pending_remote_requests;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingRemoteRequest& r) { return r.machine == machine && r.id == id; });
    if (it == pending.end()) return late_answer(server, machine, id, ok, text);
    Fd requester = std::move(it->requester);
    pending.erase(it);
    const Machine* m = find_machine(server.remote, machine);
    deliver_answer(server, m ? m->host : "that machine", std::move(requester), ok, text);
}

bool lists(const Machine& machine, WindowId id) {
    return std::any_of(machine.windows.begin(), machine.windows.end(), [&](const WindowInfo& w) { return w.id == id; });
}

void merge_windows(RemoteParts server, Machine& machine, std::vector<WindowInfo>&& received) {
    const std::vector<WindowInfo> old = std::move(machine.windows);
    const std::set<WindowId> old_done = std::move(machine.done);
    machine.windows.clear();
    machine.done.clear();
    for (WindowInfo& info : received) {
        if (info.name && !validate_window_name(*info.name)) info.name.reset();
        info.process = sanitize_text(info.process);
        if (info.agent && info.agent->location && info.agent->location->branch)
            info.agent->location->branch = sanitize_text(*info.agent->location->branch);

        auto before = std::find_if(old.begin(), old.end(), [&](const WindowInfo& w) { return w.id == info.id; });
        const bool known = before != old.end();
        const bool viewed = server.view == View{machine.id, info.id};
        const bool idle = info.agent && info.agent->state == "idle";
        bool done = false;
        if (info.agent && known && before->agent && before->agent->state == "working") done = !viewed && idle;
        else if (known && info.agent && !viewed && idle) done = old_done.contains(info.id);
        if (done) machine.done.insert(info.id);
        machine.windows.push_back(std::move(info));
    }
    std::stable_sort(machine.windows.begin(), machine.windows.end(),
                     [](const WindowInfo& a, const WindowInfo& b) { return a.index < b.index; });
    std::erase_if(machine.bells, [&](WindowId id) { return !lists(machine, id); });
    if (server.view && server.view->machine == machine.id && !lists(machine, server.view->window) &&
        server.remote.hooks.viewed_window_gone)
        server.remote.hooks.viewed_window_gone(machine.id);
}

void welcomed(RemoteParts server, Machine& machine, peer_event::Welcome&& welcome) {
    const auto twin = std::find_if(server.remote.machines.begin(), server.remote.machines.end(),
                                   [&](const Machine& other) {
                                       return other.id != machine.id && other.connected && !welcome.instance.empty() &&
                                              other.instance == welcome.instance;
                                   });
    if (twin != server.remote.machines.end()) {
        // One server, two entries: its windows would show twice and `--on`
        // would pick either. The one already connected stays.
        const std::string name = machine_display_name(server, twin->id);
        link_lost(server, machine.id,
                  "same server as " + name + (name != twin->host ? " (" + twin->host + ")" : "") +
                      ", which is connected already");
        machine.next_retry = RETRY_NEVER;
        return;
    }
    if (welcome.instance == server.core.instance) {
        // The link went round to this very server; trying again would only
        // do the same.
        link_lost(server, machine.id, std::string(OWN_MACHINE));
        machine.next_retry = RETRY_NEVER;
        return;
    }
    if (welcome.version != PROTOCOL_VERSION) {
        link_lost(server, machine.id,
                  "ruk there speaks protocol " + std::to_string(welcome.version) + ", this ruk speaks " +
                      std::to_string(PROTOCOL_VERSION) + "; install the same version on both");
        return;
    }
    // A server that restarted took what it did for the last link with it:
    // there is nothing to cancel or to learn of any more.
    const bool same_server = !machine.instance.empty() && machine.instance == welcome.instance;
    machine.connected = true;
    machine.instance = std::move(welcome.instance);
    machine.features = std::move(welcome.features);
    machine.build = welcome.build;
    machine.release = std::move(welcome.release);
    machine.status.reset();
    machine.last_failure.reset();
    machine.retry_delay = FIRST_RETRY_DELAY;
    // A fresh view request and a fresh copy follow after this batch.
    machine.screen.reset();
    // Requests the last link took away unanswered go again, with their ids:
    // a server that got them answers without doing them twice, a fresh one
    // (the other stopped, and what it did went with it) does them now.
    for (auto& request : server.remote.pending_remote_requests) {
        if (request.machine != machine.id || !request.resend) continue;
        if (!has_feature(machine, FEATURE_REQUEST_IDS) || !send_to_machine(machine, client::Peer{*request.resend}))
            request.deadline = server.core.tick;  // failed at the end of this tick
    }
    if (!same_server) machine.late.clear();
    // Requests given up for want of an answer are cancelled (a cancel that
    // went over the lost link may never have arrived; a second one is
    // answered the same), and the answer says whether they were done.
    if (has_feature(machine, FEATURE_CANCEL))
        for (const LateRequest& request : machine.late)
            (void)send_to_machine(machine, client::Peer{peer_request::Cancel{request.id}});
    // Keys the last link took away unconfirmed: cancelling them makes sure
    // they are never typed from now on, and the answer says whether they were.
    if (machine.keys_in_doubt &&
        !(same_server && has_feature(machine, FEATURE_INPUT_IDS) &&
          send_to_machine(machine, client::Peer{peer_request::CancelKeys{machine.keys_in_doubt}})))
        machine.keys_in_doubt = 0;
}

// The machine confirmed keys up to an id. The first confirmation after a
// link started with keys in doubt answers their cancel.
void keys_typed(RemoteParts server, Machine& machine, uint64_t through) {
    if (machine.keys_in_doubt) {
        const std::string name = machine_display_name(server, machine.id);
        if (through < machine.keys_in_doubt)
            set_status_message(server.core, name + ": the keys typed as its link was lost were not sent");
        else set_status_message(server.core, name + ": the keys typed as its link was lost arrived");
        machine.keys_in_doubt = 0;
    }
    machine.keys_typed = std::max(machine.keys_typed, through);
}

// A message from an agent (or a user) of that machine for one of ours.
void message_from_machine(RemoteParts server, Machine& machine, peer_event::Send&& e) {
    std::optional<std::string> sender;
    if (e.sender) sender = sanitize_text(*e.sender) + "@" + machine_display_name(server, machine.id);
    Result<std::string> reply = fail("no agent named '" + sanitize_text(e.target) + "' on " + server.core.host_name +
                                     " (see: ruk agents)");
    if (auto target = find_local_window(server.local, e.target))
        reply = queue_message(server.core, server.local, *target, e.text, sender);
    (void)send_to_machine(
        machine,
        client::Peer{peer_request::Answer{
            .request = e.request, .ok = reply.has_value(), .message = reply ? *reply : reply.error().message}});
}

void created(RemoteParts server, Machine& machine, peer_event::Created&& e) {
    const std::string name = sanitize_text(e.name.value_or(""));
    if (e.request) {
        answer_request(server, machine.id, *e.request, true,
                       "started " + name + " on " + machine_display_name(server, machine.id));
        return;
    }
    if (machine.follow_next_created) {
        machine.follow_next_created = false;
        if (server.remote.hooks.window_opened) server.remote.hooks.window_opened(View{machine.id, e.window});
    }
}

void refused(RemoteParts server, Machine& machine, peer_event::Error&& e) {
    const std::string message = sanitize_text(e.message);
    if (e.request) answer_request(server, machine.id, *e.request, false, message);
    else set_status_message(server.core, machine.host + ": " + message);
}

std::vector<std::string> hello_features() {
    return {std::string(FEATURE_HEARTBEAT), std::string(FEATURE_REQUEST_IDS), std::string(FEATURE_SEND),
            std::string(FEATURE_BELL)};
}

}  // namespace

MachineId add_machine(RemoteParts server, std::string host, std::string command) {
    Machine machine;
    machine.id = server.remote.next_machine_id++;
    machine.host = std::move(host);
    machine.command = std::move(command);
    machine.colour = MACHINE_COLOURS[(machine.id - 1) % std::size(MACHINE_COLOURS)];
    const MachineId id = machine.id;
    server.remote.machines.push_back(std::move(machine));
    start_link(server, id);
    return id;
}

void connect_saved_hosts(RemoteParts server) {
    if (server.core.hosts_loaded) return;
    server.core.hosts_loaded = true;
    for (auto& entry : read_hosts()) add_machine(server, std::move(entry.host), std::move(entry.command));
}

void start_link(RemoteParts server, MachineId id) {
    const uint64_t link_id = server.remote.next_link_id++;
    Machine* machine = find_machine(server.remote, id);
    if (!machine) return;
    const std::string program = ssh_program();
    auto link = RemoteLink::start(program, ssh_arguments(machine->host, machine->command), link_id, id,
                                  server.core.events);
    if (!link) {
        const int code = link.error().code;
        machine->status = "can't run " + program + ": " + (code ? std::strerror(code) : link.error().message);
        machine->last_failure = machine->status;
        schedule_retry(server, *machine);
        return;
    }
    close_link(*machine);
    machine->link = std::move(*link);
    machine->link_id = link_id;
    machine->link_started = machine->last_heard = machine->last_heartbeat = server.core.tick;
    machine->connected = false;
    machine->pending_reason.reset();
    machine->status = std::string(CONNECTING);
    // The only request before the welcome. A server of an older build skips
    // the keys it does not know.
    machine->link->send(client::Peer{peer_request::Hello{.version = PROTOCOL_VERSION,
                                                         .instance = server.core.instance,
                                                         .host = server.core.host_name,
                                                         .features = hello_features()}});
}

void close_link(Machine& machine) { machine.link.reset(); }

void close_all_links(RemoteParts server) {
    for (Machine& machine : server.remote.machines) close_link(machine);
}

void link_lost(RemoteParts server, MachineId id, std::optional<std::string> reason) {
    Machine* machine = find_machine(server.remote, id);
    if (!machine) return;
    std::string text;
    std::optional<std::string> last_error;
    if (machine->link) last_error = machine->link->last_error();
    if (reason) text = std::move(*reason);
    else if (machine->link && machine->pending_reason) text = *machine->pending_reason;
    else if (last_error) text = sanitize_text(*last_error);
    else if (machine->connected) text = "connection closed";
    else text = "no answer from ruk on " + machine->host + "; is `" + machine->command + "` installed there?";
    machine->pending_reason.reset();
    close_link(*machine);
    // Keys it took away unconfirmed are settled over the next link.
    if (machine->keys_sent > machine->keys_typed)
        machine->keys_in_doubt = std::max(machine->keys_in_doubt, machine->keys_sent);
    machine->keys_typed = machine->keys_sent;
    machine->connected = false;
    machine->follow_next_created = false;
    machine->status = text;
    machine->last_failure = text;
    schedule_retry(server, *machine);
    // A server that takes request ids gets the waiting ones again over the
    // next link; the others cannot tell, and fail now.
    const bool kept = has_feature(*machine, FEATURE_REQUEST_IDS);
    fail_requests(
        server, [&](const PendingRemoteRequest& r) { return r.machine == id && !(kept && r.resend); }, text);
}

void handle_remote_closed(RemoteParts server, uint64_t link, MachineId id) {
    const Machine* machine = find_machine(server.remote, id);
    if (machine && machine->link && machine->link_id == link) link_lost(server, id, std::nullopt);
}

void handle_remote_message(RemoteParts server, uint64_t link, MachineId id, ServerMessage&& message) {
    Machine* machine = find_machine(server.remote, id);
    if (!machine || !machine->link || machine->link_id != link) return;
    machine->last_heard = server.core.tick;
    std::visit(Overload{
                   [](server::Output&) {},
                   [](server::Reply&) {},
                   [](server::TerminalTaken&) {},
                   [&](server::Detach& m) { machine->pending_reason = sanitize_text(m.reason); },
                   [&](server::PeerOutput& m) {
                       if (server.remote.hooks.screen_output) server.remote.hooks.screen_output(*machine, std::move(m));
                   },
                   [&](server::Peer& m) {
                       std::visit(
                           Overload{
                               [&](peer_event::Welcome& e) { welcomed(server, *machine, std::move(e)); },
                               [&](peer_event::Windows& e) { merge_windows(server, *machine, std::move(e.windows)); },
                               [&](peer_event::Created& e) { created(server, *machine, std::move(e)); },
                               [&](peer_event::Error& e) { refused(server, *machine, std::move(e)); },
                               [&](peer_event::Done& e) {
                                   answer_request(server, machine->id, e.request, true, sanitize_text(e.message));
                               },
                               [](peer_event::Heartbeat&) {},
                               [&](peer_event::Send& e) { message_from_machine(server, *machine, std::move(e)); },
                               [&](peer_event::Bell& e) {
                                   // The viewed window's bell came with its output.
                                   if (lists(*machine, e.window) && server.view != View{machine->id, e.window})
                                       machine->bells.insert(e.window);
                               },
                               [&](peer_event::Typed& e) { keys_typed(server, *machine, e.through); },
                           },
                           m.event);
                   },
               },
               message);
}

void watch_links(RemoteParts server) {
    for (size_t i = 0; i < server.remote.machines.size(); ++i) {
        Machine& machine = server.remote.machines[i];
        if (!machine.link) continue;
        const uint64_t since_start = server.core.tick - machine.link_started;
        if (!machine.connected) {
            // ssh may wait on a remote command that never starts ruk (or a
            // server that never answers): the link is given up like a broken one.
            if (since_start < HELLO_TICKS) continue;
            std::string reason = "no answer from ruk on " + machine.host + " within 30 s";
            if (auto line = machine.link->last_error()) reason = sanitize_text(*line);
            link_lost(server, machine.id, reason);
            continue;
        }
        // Only a server that sends heartbeats can be judged by its silence.
        if (!has_feature(machine, FEATURE_HEARTBEAT)) continue;
        if (server.core.tick - machine.last_heard >= SILENCE_TICKS) {
            link_lost(server, machine.id, std::string(SILENT));
            continue;
        }
        if (server.core.tick - machine.last_heartbeat >= HEARTBEAT_TICKS) {
            machine.last_heartbeat = server.core.tick;
            (void)send_to_machine(machine, client::Peer{peer_request::Heartbeat{}});
        }
    }
}

bool machine_quiet(ConstRemoteParts server, const Machine& machine) {
    return machine.connected && has_feature(machine, FEATURE_HEARTBEAT) &&
           server.core.tick - machine.last_heard >= QUIET_TICKS;
}

void reconnect_machines(RemoteParts server) {
    for (size_t i = 0; i < server.remote.machines.size(); ++i) {
        const Machine& machine = server.remote.machines[i];
        if (!machine.link && machine.next_retry <= server.core.tick) start_link(server, machine.id);
    }
}

Result<void> ask_machine(RemoteParts server, MachineId id, PeerRequest request, Fd* requester) {
    Machine* machine = find_machine(server.remote, id);
    if (!machine) return fail("that machine is not connected");
    const uint64_t request_id = server.remote.next_request_id++;
    set_request_id(request, request_id);
    if (!send_to_machine(*machine, client::Peer{request})) return fail(machine->host + " is not connected");
    const bool kept = has_feature(*machine, FEATURE_REQUEST_IDS);
    PendingRemoteRequest pending{.id = request_id,
                                 .machine = id,
                                 .deadline = server.core.tick + (kept ? KEPT_REQUEST_TICKS : REMOTE_REQUEST_TICKS),
                                 .requester = requester ? std::move(*requester) : Fd(),
                                 .resend = std::nullopt,
                                 .what = request_in_words(request)};
    if (kept) pending.resend = std::move(request);
    server.remote.pending_remote_requests.push_back(std::move(pending));
    return {};
}

void request_remote_agent(RemoteParts server, MachineId id, NewAgent agent, uint16_t rows, uint16_t cols,
                          Fd requester) {
    const peer_request::NewWindow request{
        .near = std::nullopt, .rows = rows, .cols = cols, .agent = std::move(agent), .request = std::nullopt};
    if (auto asked = ask_machine(server, id, request, &requester); !asked)
        answer_and_close(std::move(requester), false, asked.error().message);
}

void fail_pending_requests(RemoteParts server, MachineId id, const std::string& text) {
    fail_requests(
        server, [&](const PendingRemoteRequest& r) { return r.machine == id; }, text);
}

void expire_remote_requests(RemoteParts server) {
    std::vector<PendingRemoteRequest> kept;
    for (auto& request : server.remote.pending_remote_requests) {
        if (request.deadline > server.core.tick) {
            kept.push_back(std::move(request));
            continue;
        }
        // Its answer may still come (or have been lost with a link): the
        // request is remembered, so that one carried out is told then.
        Machine* machine = find_machine(server.remote, request.machine);
        const std::string host = machine ? machine->host : "that machine";
        std::string text(NO_ANSWER);
        if (machine) {
            if (machine->late.size() >= LATE_KEPT) machine->late.erase(machine->late.begin());
            machine->late.push_back(LateRequest{.id = request.id, .what = std::move(request.what)});
            if (request.resend && has_feature(*machine, FEATURE_CANCEL)) {
                text = GIVEN_UP_CANCELLED;
                // Over a live link now, else over the next one once welcomed.
                (void)send_to_machine(*machine, client::Peer{peer_request::Cancel{request.id}});
            } else if (request.resend) {
                text = GIVEN_UP;
            }
        }
        deliver_answer(server, host, std::move(request.requester), false, host + ": " + text);
    }
    server.remote.pending_remote_requests = std::move(kept);
}

Result<std::string> connect_machine(RemoteParts server, std::string host, std::string command) {
    RUK_TRY(valid_ssh_destination(host));
    // The hosts file is rewritten from the machines below: those it saves
    // must be among them, even on a server no client has attached to yet.
    connect_saved_hosts(server);
    if (std::any_of(server.remote.machines.begin(), server.remote.machines.end(),
                    [&](const Machine& m) { return m.host == host; }))
        return fail("already connected to " + host + " (see: ruk hosts)");
    if (command.empty()) command = "ruk";
    add_machine(server, host, std::move(command));
    // A file that cannot be written is reported; the machine stays for this server's life.
    RUK_TRY(save_hosts(server));
    return "connecting to " + host + "; it will reconnect automatically (saved in " + hosts_path() + ")";
}

Result<std::string> disconnect_machine(RemoteParts server, std::string host) {
    connect_saved_hosts(server);
    auto it = std::find_if(server.remote.machines.begin(), server.remote.machines.end(),
                           [&](const Machine& m) { return m.host == host; });
    if (it == server.remote.machines.end()) return fail("not connected to " + host);
    const MachineId id = it->id;
    fail_pending_requests(server, id, "disconnected");
    // Dropping the machine ends its link.
    server.remote.machines.erase(it);
    if (server.remote.hooks.machine_dropped) server.remote.hooks.machine_dropped(id);
    RUK_TRY(save_hosts(server));
    return "disconnected from " + host;
}

}  // namespace ruk
