// The whole state of the server. Only the event-loop thread touches it: every
// other thread turns what it sees into a ServerEvent on `events`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "core/ids.h"
#include "notify/notify.h"
#include "picker/list.h"
#include "prefix_key.h"
#include "protocol/outbound_queue.h"
#include "remote/machine.h"
#include "remote/peer_connection.h"
#include "server/events.h"

namespace ruk {

struct Window;
class ConnectionTable;

// What the client was last sent, which the next frame is diffed against;
// owned by the composer.
struct FrameState;

// The attached terminal client.
struct Client {
    ConnId conn = 0;
    std::unique_ptr<protocol::OutboundQueue> queue;
    std::shared_ptr<FrameState> frame;  // none: the next frame draws everything
    // A mouse report that the end of the last input cut short; the next input
    // continues it, so the rest never reaches the window as typed text.
    std::vector<uint8_t> held_input;
};

// The client's views besides the live window.
struct ScrollbackState {
    bool active = false;
    MachineId machine = 0;
    WindowId window = 0;
    size_t offset = 0;  // lines scrolled back; 0 is the live screen
    size_t max_offset = 0;  // history lines available
};

struct HelpState {
    bool open = false;
    size_t offset = 0;  // first help line shown
};

struct PromptState {
    enum class Kind { Rename, Command };
    Kind kind = Kind::Command;
    std::string input;
    View target;  // the window a rename prompt renames
    std::optional<std::string> hint;  // the command prompt's hint
};

struct StatusMessage {
    std::string text;
    uint64_t expires = 0;  // tick
};

// What the alert pass remembers between ticks, per agent (machine, window).
struct AlertBook {
    enum class Kind { NeedsInput, Done };
    using AgentKey = std::pair<MachineId, WindowId>;
    struct AlertKey {
        MachineId machine = 0;
        WindowId window = 0;
        Kind kind = Kind::NeedsInput;
        auto operator<=>(const AlertKey&) const = default;
    };
    std::map<AgentKey, AgentState> last_state;
    std::map<AlertKey, uint64_t> last_alert;  // tick the alert was last considered
};

struct Server {
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Fixed at start.
    std::string socket_path;
    std::string shell;
    std::string host_name;
    std::string instance;  // 16 lowercase hex digits
    Notifier notifier;  // chosen at start (choose_notifier)
    int listener = -1;  // owned by its reader in `events`; shut down when the server stops
    int lock = -1;  // the server lock, owned by the server's entry; handed over on an upgrade
    EventSender events;
    std::shared_ptr<ConnectionTable> connections;  // none in tests that make no socket

    // The attached terminal.
    std::optional<Client> client;
    TermSize size;
    bool focused = false;
    // The client's last input, attach or resize: someone is watching for the
    // screen to answer, so the loop draws without waiting out the frame.
    std::chrono::steady_clock::time_point last_interaction;
    // When the composer wants another frame although nothing happened (a
    // pane held back for a program's synchronized output).
    std::optional<std::chrono::steady_clock::time_point> redraw_at;
    // The attached terminal's keyboard protocol flags as ruk last asked it
    // for them (the viewed program's), and whether it answered that it has
    // the protocol at all.
    uint32_t terminal_keyboard_flags = 0;
    bool terminal_has_keyboard_protocol = false;
    int terminal_modify_other_keys = 0;
    std::optional<View> view;
    std::vector<View> view_history;  // most recent first, at most 64, no duplicates
    PrefixKey prefix;  // read again at every attach
    bool prefix_pending = false;
    ScrollbackState scrollback;
    size_t sidebar_scroll = 0;  // agents scrolled past when they do not all fit
    HelpState help;
    std::optional<PromptState> prompt;
    std::optional<SwitcherState> switcher;
    // Sees every byte string typed into the viewed window, before it goes
    // there; tests watch the window's input through it.
    std::function<void(View, std::span<const uint8_t>)> input_tap;

    // Local windows, sorted by number.
    std::vector<std::unique_ptr<Window>> windows;
    WindowId next_window_id = 0;

    // Other servers that show our windows, in order of arrival.
    std::vector<PeerConnection> peers;
    // What each viewing server (by instance) was answered for its last
    // request ids: a request that comes again is answered, not done again.
    std::map<std::string, std::deque<std::pair<uint64_t, protocol::PeerEvent>>> answered;
    // The last keys id typed (or cancelled) for each viewing server: keys
    // with that id or an earlier one are never typed (again).
    std::map<std::string, uint64_t> keys_typed;
    // Messages sent to the machines of peers, waiting for their answer.
    std::vector<PendingPeerRequest> pending_peer_requests;

    // Remote machines in the order they were added; ids from 1.
    std::vector<Machine> machines;
    MachineId next_machine_id = 1;
    uint64_t next_link_id = 1;
    // Commands that wait for another machine's answer, oldest first.
    std::vector<PendingRemoteRequest> pending_remote_requests;
    uint64_t next_request_id = 0;

    uint64_t tick = 0;
    std::optional<StatusMessage> status_message;
    std::optional<uint64_t> announced_build;  // the last newer build announced
    std::optional<std::string> available_release;  // a newer release's version, for the status bar
    std::optional<std::string> available_release_line;  // and its whole description, for `version`
    bool hosts_loaded = false;
    AlertBook alerts;
};

}  // namespace ruk
