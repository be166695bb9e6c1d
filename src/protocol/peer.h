// The bodies of the peer protocol between two servers: what a viewing server
// asks (PeerRequest) and what the serving server tells it (PeerEvent). A
// window is always named by its stable id, never by its number, except in
// the "index" fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ruk::protocol {

inline constexpr uint32_t PROTOCOL_VERSION = 2;

struct Location {
    std::string root;
    std::optional<std::string> branch;
    bool operator==(const Location&) const = default;
};

struct AgentInfo {
    std::string kind;  // "claude", "codex", "opencode", "pi", "grok" or "other"
    std::string state;  // "idle", "working" or "needs_input"
    std::optional<Location> location;
    uint64_t queued = 0;
    bool overdue = false;
    bool operator==(const AgentInfo&) const = default;
};

struct WindowInfo {
    uint32_t id = 0;
    uint32_t index = 0;  // the window number
    std::optional<std::string> name;
    std::string process;
    std::optional<AgentInfo> agent;
    bool operator==(const WindowInfo&) const = default;
};

struct NewAgent {
    std::string runtime;
    std::vector<std::string> args;
    std::optional<std::string> name;
    std::optional<std::string> dir;
    bool operator==(const NewAgent&) const = default;
};

// What the viewing server asks. Only hello may be sent before the welcome.
namespace peer_request {
// Besides the version, a server of this build says who it is (its instance
// and host name) and which additions it understands, so that the serving side
// only sends those to a peer that reads them. Older servers skip the keys.
struct Hello {
    uint32_t version = PROTOCOL_VERSION;
    std::string instance;  // omitted when empty
    std::string host;  // the viewing server's host name; omitted when empty
    std::vector<std::string> features;  // omitted when empty
    bool operator==(const Hello&) const = default;
};
// The window whose output the viewing server wants from now on (none: no
// window), in a pane of rows by cols.
struct View {
    std::optional<uint32_t> window;
    uint16_t rows = 24, cols = 80;
    bool operator==(const View&) const = default;
};
// A shell (or, with an agent, an agent) in a new window; a shell starts in
// the directory of the window `near`.
struct NewWindow {
    std::optional<uint32_t> near;
    uint16_t rows = 24, cols = 80;
    std::optional<NewAgent> agent;
    std::optional<uint64_t> request;  // echoed in the answer
    bool operator==(const NewWindow&) const = default;
};
// No name gives the window back its default name.
// With a request id the serving side answers success too ("done"); an
// older one ignores the id and answers only a failure, without it.
struct Rename {
    uint32_t window = 0;
    std::optional<std::string> name;
    std::optional<uint64_t> request;
    bool operator==(const Rename&) const = default;
};
struct MoveWindow {
    uint32_t window = 0;
    uint32_t index = 0;  // the number the window is to take
    std::optional<uint64_t> request;
    bool operator==(const MoveWindow&) const = default;
};
// Sent every few seconds, to a server that announced FEATURE_HEARTBEAT only.
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};
// A message for an agent of the serving machine, queued there as if sent
// there; `sender` is the reply address ("NAME@HOST"), none from outside.
struct Send {
    std::string target;  // a window name or number there
    std::string text;
    std::optional<std::string> sender;
    uint64_t request = 0;
    bool operator==(const Send&) const = default;
};
// The viewing server's answer to a message the serving side sent it (peer_event::Send).
struct Answer {
    uint64_t request = 0;
    bool ok = false;
    std::string message;
    bool operator==(const Answer&) const = default;
};
// A request the viewing server gave up waiting for, to a server that
// announced FEATURE_CANCEL: one not carried out yet never will be (answered
// "cancelled"), one carried out already gets its first answer again.
struct Cancel {
    uint64_t request = 0;
    bool operator==(const Cancel&) const = default;
};
// Keys up to this id that have not been typed never will be; answered with
// peer_event::Typed naming the last keys that were.
struct CancelKeys {
    uint64_t through = 0;
    bool operator==(const CancelKeys&) const = default;
};
}  // namespace peer_request

using PeerRequest = std::variant<peer_request::Hello, peer_request::View, peer_request::NewWindow, peer_request::Rename,
                                 peer_request::MoveWindow, peer_request::Heartbeat, peer_request::Send,
                                 peer_request::Answer, peer_request::Cancel, peer_request::CancelKeys>;

// What the serving server tells.
namespace peer_event {
struct Welcome {
    uint32_t version = PROTOCOL_VERSION;
    std::string instance;
    std::vector<std::string> features;
    uint64_t build = 0;
    std::string release;
    bool operator==(const Welcome&) const = default;
};
// Every local window, in number order.
struct Windows {
    std::vector<WindowInfo> windows;
    bool operator==(const Windows&) const = default;
};
struct Created {
    uint32_t window = 0;
    std::optional<uint64_t> request;
    std::optional<std::string> name;  // present for agent windows
    bool operator==(const Created&) const = default;
};
struct Error {
    std::string message;
    std::optional<uint64_t> request;
    bool operator==(const Error&) const = default;
};
// A request with an id was carried out; the message is what its command replies.
struct Done {
    uint64_t request = 0;
    std::string message;
    bool operator==(const Done&) const = default;
};
// Sent every few seconds to a peer that announced FEATURE_HEARTBEAT.
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};
// A message from this machine for an agent of the viewing machine (the
// target names it there), sent to a peer that announced FEATURE_SEND; the
// peer answers with peer_request::Answer.
struct Send {
    std::string target;
    std::string text;
    std::optional<std::string> sender;
    uint64_t request = 0;
    bool operator==(const Send&) const = default;
};
// A window's program rang the bell, sent to a peer that announced
// FEATURE_BELL and views another window (the viewed one's bell comes with its
// output).
struct Bell {
    uint32_t window = 0;
    bool operator==(const Bell&) const = default;
};
// The keys with this id and every earlier id of the viewing server are
// typed (or were refused with an error) and will not be typed again: the
// confirmation of keys with an id, and the answer to CancelKeys.
struct Typed {
    uint64_t through = 0;
    bool operator==(const Typed&) const = default;
};
}  // namespace peer_event

using PeerEvent =
    std::variant<peer_event::Welcome, peer_event::Windows, peer_event::Created, peer_event::Error, peer_event::Done,
                 peer_event::Heartbeat, peer_event::Send, peer_event::Bell, peer_event::Typed>;

// The optional requests a server of this build carries out, announced in its
// welcome; the last three are also announced in a hello, for what the
// serving side may send back.
inline constexpr std::string_view FEATURE_NEW_AGENT = "new-agent";
inline constexpr std::string_view FEATURE_MOVE_WINDOW = "move-window";
// Heartbeats both ways; a link silent for a while is given up.
inline constexpr std::string_view FEATURE_HEARTBEAT = "heartbeat";
// Request ids on rename and move_window, success answered with "done", and
// each id of one viewing server carried out once.
inline constexpr std::string_view FEATURE_REQUEST_IDS = "request-ids";
// Messages for agents across machines ("send").
inline constexpr std::string_view FEATURE_SEND = "send";
// Bells of the windows a peer does not view ("bell"), announced in a hello.
inline constexpr std::string_view FEATURE_BELL = "bell";
// Keys with ids (client::PeerKeys), confirmed with "typed", and "cancel_keys".
inline constexpr std::string_view FEATURE_INPUT_IDS = "input-ids";
// "cancel" for a request id the viewing server stopped waiting for.
inline constexpr std::string_view FEATURE_CANCEL = "cancel";

}  // namespace ruk::protocol
