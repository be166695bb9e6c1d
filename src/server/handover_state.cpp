// Writing and reading STATE. Each record has one `fields` function that both
// directions walk: the writer turns every named field into CBOR, the reader
// fills the fields that the body has and leaves the others at their default.
// The few things that are more than data (a window's screen and process, the
// client's and peers' connections, the listener) are written here too, next
// to their record, but rebuilt with the loop's channel as they are read.
#include "server/handover_state.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "loop/connections.h"
#include "protocol/peer_json.h"
#include "server/server.h"
#include "sys/sys.h"
#include "util/log.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {

namespace {

using Json = nlohmann::json;
using TimePoint = std::chrono::steady_clock::time_point;

// The header begins with this prefix, and the version digits follow it directly, so a version 1
// file starts with "ruk-state 1" and a newline.
constexpr std::string_view MAGIC = "ruk-state ";

// ---- the fields of each record ------------------------------------------------
// `io(name, field)` for every field that travels. Io is the writer or the
// reader below; both take the record as it is.

template <class Io>
void fields(Io& io, TermSize& r) {
    io("rows", r.rows);
    io("cols", r.cols);
}
// Each `fields` overload names its members once, and the Writer and Reader both walk that list.
// The strings are the keys in the CBOR map, so renaming one makes a field written under the old
// name fall back to its default when read.
template <class Io>
void fields(Io& io, View& r) {
    io("machine", r.machine);
    io("window", r.window);
}
template <class Io>
void fields(Io& io, ScrollbackState& r) {
    io("active", r.active);
    io("machine", r.machine);
    io("window", r.window);
    io("offset", r.offset);
    io("max_offset", r.max_offset);
}
template <class Io>
void fields(Io& io, HelpState& r) {
    io("open", r.open);
    io("offset", r.offset);
}
template <class Io>
void fields(Io& io, PromptState& r) {
    io("kind", r.kind);
    io("input", r.input);
    io("target", r.target);
    io("hint", r.hint);
}
template <class Io>
void fields(Io& io, SwitcherState& r) {
    io("query", r.query);
    io("selected", r.selected);
    io("scroll", r.scroll);
}
template <class Io>
void fields(Io& io, StatusMessage& r) {
    io("text", r.text);
    io("expires", r.expires);
}
template <class Io>
void fields(Io& io, AlertBook::AlertKey& r) {
    io("machine", r.machine);
    io("window", r.window);
    io("kind", r.kind);
}
// The two alert members go through the generic container branches of encode and decode, so
// whatever key and value types they hold must themselves be encodable: scalars, containers or
// records with a `fields` overload.
template <class Io>
void fields(Io& io, AlertBook& r) {
    io("last_state", r.last_state);
    io("last_alert", r.last_alert);
}
template <class Io>
void fields(Io& io, protocol::Location& r) {
    io("root", r.root);
    io("branch", r.branch);
}
template <class Io>
void fields(Io& io, protocol::AgentInfo& r) {
    io("kind", r.kind);
    io("state", r.state);
    io("location", r.location);
    io("queued", r.queued);
    io("overdue", r.overdue);
}
template <class Io>
void fields(Io& io, protocol::WindowInfo& r) {
    io("id", r.id);
    io("index", r.index);
    io("name", r.name);
    io("process", r.process);
    io("agent", r.agent);
}
// An agent record nests `protocol::Location` through its `location` member, which is written as a
// sub-map by the record branch of encode.
template <class Io>
void fields(Io& io, Agent& r) {
    io("runtime", r.runtime);
    io("pid", r.pid);
    io("start_time", r.start_time);
    io("state", r.state);
    io("done", r.done);
    io("idle_ticks", r.idle_ticks);
    io("cwd", r.cwd);
    io("location", r.location);
}
template <class Io>
void fields(Io& io, QueuedMessage& r) {
    io("text", r.text);
    io("sender", r.sender);
    io("queued_at", r.queued_at);
}
// The screen and the process are the window's own entries (see Window below).
template <class Io>
void fields(Io& io, Window& r) {
    io("id", r.id);
    io("number", r.number);
    io("name", r.name);
    io("name_is_default", r.name_is_default);
    io("started_as_agent", r.started_as_agent);
    io("agent_start_deadline", r.agent_start_deadline);
    io("agent", r.agent);
    io("last_input_at", r.last_input_at);
    io("queue", r.queue);
    io("next_delivery_tick", r.next_delivery_tick);
}
// A machine's link and its copy of the viewed window are its own entries
// (see write_state); a machine whose link cannot move keeps its list and
// marks and connects again at the new server's first tick.
template <class Io>
void fields(Io& io, LateRequest& r) {
    io("id", r.id);
    io("what", r.what);
}
// The `windows`, `features` and `late` members are written as arrays by the container branches.
// `link` and `screen` are not in this list, so write_state adds them under the same machine's map.
template <class Io>
void fields(Io& io, Machine& r) {
    io("id", r.id);
    io("host", r.host);
    io("command", r.command);
    io("colour", r.colour);
    io("connected", r.connected);
    io("status", r.status);
    io("last_failure", r.last_failure);
    io("features", r.features);
    io("instance", r.instance);
    io("build", r.build);
    io("release", r.release);
    io("windows", r.windows);
    io("done", r.done);
    io("follow_next_created", r.follow_next_created);
    io("link_id", r.link_id);
    io("link_started", r.link_started);
    io("last_heard", r.last_heard);
    io("last_heartbeat", r.last_heartbeat);
    io("pending_reason", r.pending_reason);
    io("view_window", r.view_window);
    io("view_rows", r.view_rows);
    io("view_cols", r.view_cols);
    io("next_retry", r.next_retry);
    io("retry_delay", r.retry_delay);
    io("keys_sent", r.keys_sent);
    io("keys_typed", r.keys_typed);
    io("keys_in_doubt", r.keys_in_doubt);
    io("late", r.late);
}
// Its connection is the peer's own entry.
template <class Io>
void fields(Io& io, PeerConnection& r) {
    io("conn", r.conn);
    io("viewed", r.viewed);
    io("rows", r.rows);
    io("cols", r.cols);
    io("last_windows", r.last_windows);
    io("instance", r.instance);
    io("host", r.host);
    io("features", r.features);
    io("last_heard", r.last_heard);
    io("last_heartbeat", r.last_heartbeat);
}
template <class Io>
void fields(Io& io, PendingPeerRequest& r) {
    io("id", r.id);
    io("peer", r.peer);
    io("deadline", r.deadline);
}
// The request to send again is its own entry.
template <class Io>
void fields(Io& io, PendingRemoteRequest& r) {
    io("id", r.id);
    io("machine", r.machine);
    io("deadline", r.deadline);
    io("what", r.what);
}
// The client, the peers and the windows are the server's own entries.
template <class Io>
void fields(Io& io, Server& r) {
    io("shell", r.core.shell);
    io("host_name", r.core.host_name);
    io("instance", r.core.instance);
    io("size", r.frontend.size);
    io("focused", r.frontend.focused);
    io("view", r.frontend.view);
    io("view_history", r.frontend.view_history);
    io("prefix_pending", r.frontend.prefix_pending);
    io("scrollback", r.frontend.scrollback);
    io("help", r.frontend.help);
    io("prompt", r.frontend.prompt);
    io("switcher", r.frontend.switcher);
    // Only the counter travels here. The windows themselves are written by write_state with their
    // screens and processes, and inserted again by restore_state.
    io("next_window_id", r.local.next_window_id);
    // This array is the one write_state later extends by index with each machine's link and
    // screen. restore_state relies on this having been decoded first, so the machines exist before
    // links attach.
    io("machines", r.remote.machines);
    io("next_machine_id", r.remote.next_machine_id);
    io("next_link_id", r.remote.next_link_id);
    io("next_request_id", r.remote.next_request_id);
    io("keys_typed", r.remote.keys_typed);
    io("tick", r.core.tick);
    io("status_message", r.core.status_message);
    io("announced_build", r.core.announced_build);
    io("available_release", r.core.available_release);
    io("available_release_line", r.core.available_release_line);
    io("hosts_loaded", r.core.hosts_loaded);
    io("alerts", r.alerts);
}

// These traits let the `if constexpr` chains in encode and decode pick a branch by type. A map's
// value_type is `std::pair<const K, V>`, which IsPair matches, so map entries take the pair
// branch.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMapOrSet : std::false_type {};
template <class K, class V>
struct IsMapOrSet<std::map<K, V>> : std::true_type {};
template <class K>
struct IsMapOrSet<std::set<K>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Writer and encode call each other (encode builds a Writer for records, and Writer calls encode
// per field), so both are declared before either is defined.
struct Writer;
template <class T>
Json encode(const T& value);

// Each call stores one field under its name in `out`. The finished object becomes the record's
// CBOR map.
struct Writer {
    Json out = Json::object();
    template <class T>
    void operator()(const char* name, const T& value) {
        out[name] = encode(value);
    }
};

// The branch order matters: bool is tested before the integral branch so it is stored as a CBOR
// boolean, not a number. Enums are stored as their int64 value. Anything that matches no branch
// must have a `fields` overload, or this fails to compile.
template <class T>
Json encode(const T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<int64_t>(value);
    } else if constexpr (std::is_integral_v<T>) {
        return value;
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        // The monotonic clock is the machine's, so both servers read it alike.
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count());
    } else if constexpr (IsOptional<T>::value) {
        // An empty optional becomes null, and a full one is encoded as its value directly, with no
        // wrapper.
        return value ? encode(*value) : Json(nullptr);
    } else if constexpr (IsVector<T>::value || IsMapOrSet<T>::value) {
        // Vectors, sets and maps all become arrays. A map's entries go through the pair branch, so
        // `{3: "a"}` is written as `[[3, "a"]]`.
        Json array = Json::array();
        for (const auto& item : value) array.push_back(encode(item));
        return array;
    } else if constexpr (IsPair<T>::value) {
        return Json::array({encode(value.first), encode(value.second)});
    } else {
        Writer writer;
        // The const_cast only lets the shared `fields` signature, which takes a mutable reference
        // for the Reader, be used. The Writer only reads the value.
        fields(writer, const_cast<T&>(value));
        return std::move(writer.out);
    }
}

// Declared ahead so Reader can call it, since decode and Reader recurse into each other through
// record fields.
template <class T>
void decode(const Json& in, T& value);

// `in` must be a map, which decode checks before building a Reader. Only fields present in it are
// assigned, so the record keeps whatever the caller constructed it with.
struct Reader {
    const Json& in;
    template <class T>
    void operator()(const char* name, T& value) {
        // A field that this STATE does not have keeps its default.
        if (auto it = in.find(name); it != in.end()) decode(*it, value);
    }
};

// Mirrors encode branch for branch. A type mismatch, such as a string where an int was written,
// throws from the json library. restore_state turns that into a failed result.
template <class T>
void decode(const Json& in, T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        value = in.get<T>();
    } else if constexpr (std::is_enum_v<T>) {
        // The stored integer is cast straight back to the enum, so the enum's numbering must match
        // between writer and reader.
        value = static_cast<T>(in.get<int64_t>());
    } else if constexpr (std::is_integral_v<T>) {
        value = in.get<T>();
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        // Reverses the nanosecond count from encode. For example, 1500000000 becomes a time point
        // 1.5 s past the steady clock's epoch.
        value = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(in.get<int64_t>())));
    } else if constexpr (IsOptional<T>::value) {
        if (in.is_null()) {
            value.reset();
        } else {
            // The value is decoded into a default-constructed item first, so a record inside the
            // optional keeps defaults for fields the body lacks.
            typename T::value_type item{};
            decode(in, item);
            value = std::move(item);
        }
    } else if constexpr (IsVector<T>::value) {
        // The container is emptied first, so the body replaces any contents the default server had
        // rather than appending to them.
        value.clear();
        for (const auto& item : in.get_ref<const Json::array_t&>()) decode(item, value.emplace_back());
    } else if constexpr (IsMapOrSet<T>::value) {
        value.clear();
        for (const auto& item : in.get_ref<const Json::array_t&>()) {
            if constexpr (IsPair<typename T::value_type>::value) {
                std::remove_const_t<typename T::key_type> key{};
                typename T::mapped_type mapped{};
                decode(item.at(0), key);
                decode(item.at(1), mapped);
                // emplace keeps the first entry for a key, so a duplicated key in the array is
                // ignored after its first appearance. The same holds for duplicate set entries
                // below.
                value.emplace(std::move(key), std::move(mapped));
            } else {
                typename T::value_type entry{};
                decode(item, entry);
                value.insert(std::move(entry));
            }
        }
    } else if constexpr (IsPair<T>::value) {
        decode(in.at(0), value.first);
        decode(in.at(1), value.second);
    } else {
        // Catches a scalar or array where a record was written, before Reader calls `find` on it.
        if (!in.is_object()) throw std::runtime_error("a record is not a map");
        Reader reader{in};
        fields(reader, value);
    }
}

// ---- what is more than data -------------------------------------------------------

// A descriptor named by its position in the list that travels with STATE.
struct Descriptors {
    // Refers to the caller's list, so every `add` appends to the vector that write_state hands
    // back to its caller.
    std::vector<int>& out;
    // Returns the index just taken. The first descriptor added is 0 and the next 1, and these
    // indices are what take_fd later looks up.
    Json add(int fd) {
        out.push_back(fd);
        return out.size() - 1;
    }
};

// Stored as a CBOR byte string, not text, so unread frame bytes that are not valid UTF-8 survive
// the trip.
Json bytes(std::string_view data) { return Json::binary(std::vector<uint8_t>(data.begin(), data.end())); }
Json bytes(std::vector<uint8_t> data) { return Json::binary(std::move(data)); }

// Only a binary value is accepted, so a text string where bytes were written is refused with an
// exception.
std::vector<uint8_t> read_bytes(const Json& in) {
    if (in.is_binary()) return in.get_binary();
    throw std::runtime_error("bytes expected");
}

// A screen whole (Screen::saved): its cells, modes and the output it has
// not parsed yet.
Json encode_screen(const Screen& screen) { return {{"saved", bytes(screen.saved())}}; }

// The first branch restores a screen from the `saved` blob. Any restore error is rethrown, so
// restore_state fails as a whole rather than keeping a partial screen.
Screen decode_screen(const Json& in, Screen::Kind kind) {
    if (auto saved = in.find("saved"); saved != in.end()) {
        const auto data = read_bytes(*saved);
        auto screen = Screen::restore({reinterpret_cast<const char*>(data.data()), data.size()}, kind);
        if (!screen) throw std::runtime_error(screen.error().message);
        return std::move(*screen);
    }
    // As a server of the first version of this state wrote it: the history
    // and the live state as bytes to parse again.
    Screen screen(in.at("rows").get<int>(), in.at("cols").get<int>(), Screen::DEFAULT_SCROLLBACK, kind);
    // History is fed before the live state so that the state's output lands on top of the replayed
    // history, as it did on the old screen.
    screen.feed(in.at("history").get_ref<const std::string&>());
    screen.feed(in.at("state").get_ref<const std::string&>());
    // The title, if non-empty, is applied by feeding the standard xterm OSC 2 set-title sequence
    // rather than being set directly.
    if (auto title = in.find("title"); title != in.end() && !title->get_ref<const std::string&>().empty())
        screen.feed("\x1b]2;" + title->get<std::string>() + "\x07");
    (void)screen.take_replies();
    // The scrollback offset is set last because feeding output can move it.
    screen.set_scrollback_offset(in.at("offset").get<size_t>());
    return screen;
}

// The window's plain fields come from `fields`, with the screen and process added under their own
// keys. A window without a process has no `process` key, and restore_state then leaves it without
// one.
Json encode_window(const Window& window, Descriptors& fds) {
    Json out = encode(window);
    out["screen"] = encode_screen(window.screen);
    if (window.process)
        out["process"] = {{"pid", window.process->pid()}, {"master", fds.add(window.process->master())}};
    return out;
}

// A connection and what it has read of a frame not yet whole.
Json encode_connection(const Server& server, ConnId conn, const protocol::OutboundQueue& queue, Descriptors& fds) {
    // `socket` names the descriptor by index. When the server has no connection table, an empty
    // byte string is written so the reader always finds `unread`.
    return {
        {"conn", conn},
        {"socket", fds.add(queue.socket())},
        {"unread", bytes(server.core.connections ? server.core.connections->unread(conn) : std::vector<uint8_t>())}};
}

// The link goes when it can: the new server reads on from the same ssh.
Json encode_link(const RemoteLink& link, Descriptors& fds) {
    // If the link cannot be handed over, null is written. restore_state treats a null link like a
    // missing one and marks the machine unconnected.
    const auto handed = link.handover();
    if (!handed) return nullptr;
    return {{"input", fds.add(handed->input)},
            {"output", fds.add(handed->output)},
            {"errors", fds.add(handed->errors)},
            {"pidfd", fds.add(handed->pidfd)},
            {"pid", handed->pid},
            {"unread", bytes(handed->unread)},
            {"error_line", handed->error_line},
            {"last_error", encode(handed->last_error)}};
}

// Moves the descriptor out, leaving an empty Fd in the slot. A second take of the same index, or
// an index past the list, therefore throws instead of sharing one descriptor twice.
Fd take_fd(std::vector<Fd>& fds, const Json& index) {
    const auto i = index.get<size_t>();
    if (i >= fds.size() || !fds[i]) throw std::runtime_error("descriptor " + std::to_string(i) + " is missing");
    return std::move(fds[i]);
}

// Reads and writes a handed-over connection again, numbered as before, and
// completes the frame the old server had begun to read.
std::unique_ptr<protocol::OutboundQueue> serve_connection(Server& server, const Json& entry, std::vector<Fd>& fds) {
    // The socket is duplicated and its peer credentials read before `socket` is moved into
    // watch_connection. After the move only the duplicate is left for the outbound queue to write
    // on.
    const auto conn = entry.at("conn").get<ConnId>();
    Fd socket = take_fd(fds, entry.at("socket"));
    std::vector<uint8_t> unread;
    if (auto it = entry.find("unread"); it != entry.end()) unread = read_bytes(*it);
    auto writer = sys::duplicate(socket.get());
    if (!writer) throw std::runtime_error(writer.error().message);
    const auto cred = sys::peer_cred(socket.get());
    // A pid that the credentials do not give, or that is not positive, is passed on as absent.
    const auto pid = cred && cred->pid > 0 ? std::optional<pid_t>(cred->pid) : std::nullopt;
    if (auto watched = watch_connection(*server.core.events, server.core.connections, conn, pid, std::move(socket),
                                        unread);
        !watched)
        throw std::runtime_error(watched.error().message);
    return std::make_unique<protocol::OutboundQueue>(std::move(*writer), writable_waiter(server.core.events));
}

// Reads back exactly the keys encode_link writes. The four descriptors are taken before adopting,
// so a missing one throws before any link is built.
void restore_link(Server& server, Machine& machine, const Json& entry, std::vector<Fd>& fds) {
    RemoteLink::Handover carried;
    carried.pid = entry.at("pid").get<pid_t>();
    carried.unread = read_bytes(entry.at("unread"));
    carried.error_line = entry.at("error_line").get<std::string>();
    decode(entry.at("last_error"), carried.last_error);
    Fd input = take_fd(fds, entry.at("input"));
    Fd output = take_fd(fds, entry.at("output"));
    Fd errors = take_fd(fds, entry.at("errors"));
    Fd pidfd = take_fd(fds, entry.at("pidfd"));
    auto link = RemoteLink::adopt(carried, std::move(input), std::move(output), std::move(errors), std::move(pidfd),
                                  machine.link_id, machine.id, server.core.events);
    if (!link) throw std::runtime_error(link.error().message);
    // The adopted link replaces whatever the decoded machine held. It keeps the decoded `link_id`
    // and `id`, so events from it are matched to this machine as before.
    machine.link = std::move(*link);
}

}  // namespace

// Descriptor indices follow the order of the `add` calls. With an empty `fds`, the listener is 0,
// the lock is 1, and window masters come next.
std::string write_state(const Server& server, int lock, const std::string& handover_socket, std::vector<int>& fds) {
    Descriptors descriptors{fds};
    Json body = encode(server);
    body["listener"] = descriptors.add(server.core.listener);
    body["lock"] = descriptors.add(lock);
    Json windows = Json::array();
    // Windows are written here rather than through `fields(Server)` because each one needs its
    // screen and process descriptor.
    for (const auto& window : server.local.windows) windows.push_back(encode_window(*window, descriptors));
    body["windows"] = std::move(windows);
    if (server.frontend.client) {
        Json client = encode_connection(server, server.frontend.client->conn, *server.frontend.client->queue,
                                        descriptors);
        // `held_input` sits beside the connection keys, and restore_state decodes it directly into
        // the new client.
        client["held_input"] = server.frontend.client->held_input;
        // The terminal this server draws on goes too, with the end of a frame
        // it had no room for yet.
        if (const auto& terminal = server.frontend.client->terminal)
            client["terminal"] = {{"input", descriptors.add(terminal->input())},
                                  {"output", descriptors.add(terminal->output())},
                                  {"unwritten", bytes(terminal->unsent())}};
        body["client"] = std::move(client);
    }
    Json peers = Json::array();
    for (const auto& peer : server.remote.peers) {
        // A peer whose queue is dead is left out, so it is neither written nor adopted by the new
        // server.
        if (peer.queue->dead()) continue;
        Json entry = encode(peer);
        // The connection keys are merged into the peer's record map. `conn` appears in both with
        // the same value, so the overwrite changes nothing.
        entry.update(encode_connection(server, peer.conn, *peer.queue, descriptors));
        peers.push_back(std::move(entry));
    }
    body["peers"] = std::move(peers);
    // This is the array that `encode(server)` already filled from `remote.machines`. Index i here
    // is the same machine as index i in the server, which is how the link and screen land on the
    // right entry.
    Json& machines = body["machines"];
    for (size_t i = 0; i < server.remote.machines.size(); ++i) {
        const Machine& machine = server.remote.machines[i];
        if (machine.link) machines[i]["link"] = encode_link(*machine.link, descriptors);
        if (machine.screen)
            machines[i]["screen"] = {{"window", machine.screen->window},
                                     {"ready", machine.screen->ready},
                                     {"screen", encode_screen(machine.screen->screen)}};
    }
    // Requests waiting for another machine's answer go on waiting, with the
    // commands that asked them.
    Json requests = Json::array();
    for (const auto& request : server.remote.pending_remote_requests) {
        Json entry = encode(request);
        if (request.requester) entry["requester"] = descriptors.add(request.requester.get());
        if (request.resend)
            if (auto text = protocol::encode_peer_request(*request.resend)) entry["resend"] = *text;
        requests.push_back(std::move(entry));
    }
    body["remote_requests"] = std::move(requests);
    Json peer_requests = Json::array();
    for (const auto& request : server.remote.pending_peer_requests) {
        Json entry = encode(request);
        if (request.requester) entry["requester"] = descriptors.add(request.requester.get());
        peer_requests.push_back(std::move(entry));
    }
    body["peer_requests"] = std::move(peer_requests);
    // What each viewing server was answered, so a request it sends again is
    // answered again, not carried out twice.
    Json answered = Json::array();
    // Each instance is written as `[instance, [[id, event], ...]]`. An event that does not encode
    // is dropped from its list.
    for (const auto& [instance, answers] : server.remote.answered) {
        Json list = Json::array();
        for (const auto& [id, event] : answers)
            if (auto text = protocol::encode_peer_event(event)) list.push_back(Json::array({id, *text}));
        answered.push_back(Json::array({instance, std::move(list)}));
    }
    body["answered"] = std::move(answered);

    // The count lets the reader compare how many descriptors the state names against how many it
    // received.
    const Json top = {{"descriptors", fds.size()}, {"server", std::move(body)}};
    // The two header lines are plain text and the CBOR body is appended to the same string after
    // them. With version 1 and socket path P, the file starts with "ruk-state 1", a newline, P and
    // a newline.
    std::string text = std::string(MAGIC) + std::to_string(STATE_VERSION) + "\n" + handover_socket + "\n";
    Json::to_cbor(top, text);
    return text;
}

// Only the shape is checked here, not the version value, so a newer server can still read the
// socket path from a state it will refuse.
Result<ParsedState> read_state_header(std::string_view text) {
    if (!text.starts_with(MAGIC)) return fail("not a ruk state");
    const size_t first = text.find('\n');
    // The second newline is searched for only after the first is found. A missing first newline
    // leaves `second` as npos and fails below.
    const size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second == std::string_view::npos) return fail("not a ruk state");
    ParsedState state;
    const std::string_view version = text.substr(MAGIC.size(), first - MAGIC.size());
    // At most 9 digits are allowed, so the largest, 999999999, fits in uint32 and stoul can
    // neither throw nor overflow the cast.
    if (version.empty() || version.size() > 9 || version.find_first_not_of("0123456789") != std::string_view::npos)
        return fail("not a ruk state");
    state.version = static_cast<uint32_t>(std::stoul(std::string(version)));
    state.handover_socket = std::string(text.substr(first + 1, second - first - 1));
    return state;
}

Result<ParsedState> read_state(std::string_view text) {
    auto state = RUK_TRY(read_state_header(text));
    if (state.version != STATE_VERSION)
        return fail("unknown state version " + std::to_string(state.version) + " (this ruk reads version " +
                    std::to_string(STATE_VERSION) + ")");
    // Both newlines are known to exist from read_state_header, so this is the first byte after the
    // second line.
    const size_t body_at = text.find('\n', text.find('\n') + 1) + 1;
    try {
        // A malformed body throws from from_cbor or `at`, and the catch below reports it. The
        // parsed tree is kept behind a shared pointer so the header can hide its type.
        auto body = std::make_shared<Json>(
            Json::from_cbor(text.begin() + static_cast<std::ptrdiff_t>(body_at), text.end()));
        state.descriptors = body->at("descriptors").get<size_t>();
        if (!body->at("server").is_object()) return fail("the state holds no server");
        state.body = std::move(body);
    } catch (const std::exception& e) {
        return fail(std::string("the state does not read: ") + e.what());
    }
    return state;
}

Result<Fd> restore_state(Server& server, const ParsedState& state, std::vector<Fd>& fds) {
    if (!state.body) return fail("the state was not read");
    // Casts back to the Json that read_state stored, then works only on the `server` map.
    const Json& body = static_cast<const Json*>(state.body.get())->at("server");
    try {
        // Plain fields are decoded first, which fills the machines list that the link loop below
        // indexes.
        decode(body, server);
        Fd lock = take_fd(fds, body.at("lock"));

        // Each window's fields are read, then its screen is rebuilt. A window with a process takes
        // its terminal master back by index before the window is inserted.
        for (const auto& entry : body.at("windows")) {
            auto window = std::make_unique<Window>();
            decode(entry, *window);
            window->screen = decode_screen(entry.at("screen"), Screen::Kind::Local);
            if (auto process = entry.find("process"); process != entry.end()) {
                auto adopted = WindowProcess::adopt(window->id, take_fd(fds, process->at("master")),
                                                    process->at("pid").get<pid_t>(), server.core.events);
                if (!adopted) throw std::runtime_error(adopted.error().message);
                window->process = std::move(*adopted);
            }
            insert_window(server.local, std::move(window));
        }

        // Tracks the highest restored connection number. For example, a client at 3 and peers at 5
        // and 7 give 7, so the listener numbers new connections from 8 and none collides.
        ConnId last_conn = 0;
        // A state written with no client has no `client` key. A null is treated the same.
        if (auto client = body.find("client"); client != body.end() && !client->is_null()) {
            server.frontend.client.emplace();
            server.frontend.client->conn = client->at("conn").get<ConnId>();
            decode(client->at("held_input"), server.frontend.client->held_input);
            server.frontend.client->queue = serve_connection(server, *client, fds);
            if (auto terminal = client->find("terminal"); terminal != client->end()) {
                auto taken = ClientTerminal::take(
                    server.core.events, server.frontend.client->conn, take_fd(fds, terminal->at("input")),
                    take_fd(fds, terminal->at("output")), read_bytes(terminal->at("unwritten")));
                if (!taken) throw std::runtime_error(taken.error().message);
                server.frontend.client->terminal = std::move(*taken);
            }
            last_conn = std::max(last_conn, server.frontend.client->conn);
        }
        for (const auto& entry : body.at("peers")) {
            PeerConnection peer;
            decode(entry, peer);
            // Each peer's plain fields are decoded first, then its queue is rebuilt from the same
            // entry's socket and unread keys.
            peer.queue = serve_connection(server, entry, fds);
            last_conn = std::max(last_conn, peer.conn);
            server.remote.peers.push_back(std::move(peer));
        }
        // A machine goes on over its link where it came; one without comes
        // back unconnected, and the first tick starts its link.
        const Json& machines = body.at("machines");
        // Bounded by both sizes, so a machine without an entry in the array is left as decoded.
        for (size_t i = 0; i < server.remote.machines.size() && i < machines.size(); ++i) {
            Machine& machine = server.remote.machines[i];
            const Json& entry = machines[i];
            if (auto link = entry.find("link"); link != entry.end() && !link->is_null()) {
                restore_link(server, machine, *link, fds);
            } else {
                machine.connected = false;
                // Together with `connected` being false, this puts the machine back among those to
                // be linked again.
                machine.next_retry = 0;
            }
            // A machine's viewed screen is restored only when its link was, so an unconnected
            // machine starts without a stale remote screen.
            if (auto screen = entry.find("screen"); machine.link && screen != entry.end()) {
                machine.screen.emplace();
                machine.screen->window = screen->at("window").get<WindowId>();
                machine.screen->ready = screen->at("ready").get<bool>();
                machine.screen->screen = decode_screen(screen->at("screen"), Screen::Kind::Remote);
            }
        }
        // `value` with an empty array as default lets a body without these keys read as having no
        // requests.
        for (const auto& entry : body.value("remote_requests", Json::array())) {
            PendingRemoteRequest request;
            decode(entry, request);
            if (auto fd = entry.find("requester"); fd != entry.end()) request.requester = take_fd(fds, *fd);
            if (auto resend = entry.find("resend"); resend != entry.end()) {
                auto decoded = protocol::decode_peer_request(resend->get_ref<const std::string&>());
                if (!decoded) throw std::runtime_error(decoded.error().message);
                request.resend = std::move(*decoded);
            }
            server.remote.pending_remote_requests.push_back(std::move(request));
        }
        for (const auto& entry : body.value("peer_requests", Json::array())) {
            PendingPeerRequest request;
            decode(entry, request);
            if (auto fd = entry.find("requester"); fd != entry.end()) request.requester = take_fd(fds, *fd);
            server.remote.pending_peer_requests.push_back(std::move(request));
        }
        for (const auto& entry : body.value("answered", Json::array())) {
            // operator[] creates the instance's list even when it has no answers, matching the
            // entry written for it.
            auto& answers = server.remote.answered[entry.at(0).get<std::string>()];
            for (const auto& answer : entry.at(1)) {
                auto event = protocol::decode_peer_event(answer.at(1).get_ref<const std::string&>());
                if (!event) throw std::runtime_error(event.error().message);
                answers.emplace_back(answer.at(0).get<uint64_t>(), std::move(*event));
            }
        }

        // The listener is taken and watched last, after every other connection is restored, so no
        // new connection is accepted while restoring.
        Fd listener = take_fd(fds, body.at("listener"));
        server.core.listener = listener.get();
        watch_listener(std::move(listener), *server.core.events, server.core.connections, last_conn + 1);
        return lock;
    } catch (const std::exception& e) {
        return fail(std::string("the state does not read: ") + e.what());
    }
}

}  // namespace ruk
