// The machines this server shows and their ssh links: adding and removing
// machines, starting a link and losing it (with the reason shown and the
// back-off before the next attempt), what the far server sends back, and the
// commands that wait for another machine's answer.
#pragma once

#include <optional>
#include <string>

#include "loop/events.h"
#include "protocol/messages.h"
#include "protocol/peer.h"
#include "remote/remote_state.h"
#include "util/fd.h"
#include "util/result.h"

namespace ruk {

struct Machine;

// A `new --on` request waits this many ticks (15 seconds) for its answer.
inline constexpr uint64_t REMOTE_REQUEST_TICKS = 30;

// Starts a link to every machine of the hosts file, once in the server's
// life: at the first attach, or before a change to the machines is saved.
void connect_saved_hosts(RemoteParts server);

// `connect HOST [COMMAND]`: saves the machine and starts its link; the text
// says what happened.
Result<std::string> connect_machine(RemoteParts server, std::string host, std::string command);

// `disconnect HOST`: ends the machine's link and forgets it.
Result<std::string> disconnect_machine(RemoteParts server, std::string host);

// Appends a machine and starts its link.
MachineId add_machine(RemoteParts server, std::string host, std::string command);

// A new ssh link for the machine, replacing any it has; a program that cannot
// be run counts as a failed attempt.
void start_link(RemoteParts server, MachineId id);
// Ends the machine's live link, if any, without waiting for ssh.
void close_link(Machine& machine);
// Every link ends (the server stops).
void close_all_links(RemoteParts server);

// The link is gone: the reason becomes the machine's status, the next
// attempt is scheduled with back-off, and the requests waiting on it fail.
void link_lost(RemoteParts server, MachineId id, std::optional<std::string> reason);

void handle_remote_message(RemoteParts server, uint64_t link, MachineId id, protocol::ServerMessage&& message);
void handle_remote_closed(RemoteParts server, uint64_t link, MachineId id);

// The far half of `new --on HOST`: the reply goes to `requester` when the
// machine answers, or fails after REMOTE_REQUEST_TICKS.
void request_remote_agent(RemoteParts server, MachineId id, protocol::NewAgent agent, uint16_t rows, uint16_t cols,
                          Fd requester);

// Sends the request with a new id and keeps it waiting for its answer, which
// goes to `requester` (taken from the caller), or, when there is none (the
// prompt asked), to the status message. Fails when the machine is not
// connected; the requester is then left to the caller.
Result<void> ask_machine(RemoteParts server, MachineId id, protocol::PeerRequest request, Fd* requester);

// Every tick: links that never got their welcome or went silent are given
// up, and heartbeats go to the machines that send them.
void watch_links(RemoteParts server);
// The tick's passes: machines whose retry time has come get a new link, and
// requests forwarded to other machines that waited too long are answered.
void reconnect_machines(RemoteParts server);
void expire_remote_requests(RemoteParts server);

// True while a connected machine has been silent for a few seconds: keys for
// it are not sent, as they would arrive whenever it wakes up.
bool machine_quiet(ConstRemoteParts server, const Machine& machine);

// Fails every waiting request of the machine with "{host}: {text}".
void fail_pending_requests(RemoteParts server, MachineId id, const std::string& text);

}  // namespace ruk
