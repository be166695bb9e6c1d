// Written with an insertion-ordered JSON object so the keys come out in the
// order the protocol fixes; read from a plain parsed tree. Duplicate keys are
// caught while parsing (the tree keeps only one of them), everything else by
// the readers below, which check each field's JSON type and width before the
// value is taken. The library reports its own faults by exception; they are
// caught here and returned as errors like every other refusal.
#include "protocol/peer_json.h"

#include <limits>
#include <span>

#include "util/json_read.h"
#include "util/overload.h"

namespace ruk::protocol {

namespace {

using ruk::json::described;
using ruk::json::invalid_type;
using ruk::json::library_message;
using ruk::json::parse;
using Json = ruk::json::Json;
using Ordered = nlohmann::ordered_json;

// Writes the key in every case: an empty optional becomes JSON null, which Fields::optional on the
// reading side takes as no value, just like a missing key.
template <class T>
void put_or_null(Ordered& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
    else j[key] = nullptr;
}

// "omitted when absent".
template <class T>
void put_if_present(Ordered& j, const char* key, const std::optional<T>& value) {
    // An empty optional writes nothing, so the key is missing from the object; Fields::optional
    // reads that back as an empty optional too.
    if (value) j[key] = *value;
}

// Every encoded object starts with this tag: because the ordered object keeps insertion order,
// "type" comes first in the text and each variant's own fields follow in the order the code below
// assigns them.
Ordered new_object(std::string_view type) {
    Ordered j = Ordered::object();
    j["type"] = type;
    return j;
}

// Both keys are always written; read As<Location> requires "root" as a string and accepts "branch"
// as a string, null or missing.
Ordered location_json(const Location& location) {
    Ordered j = Ordered::object();
    j["root"] = location.root;
    put_or_null(j, "branch", location.branch);
    return j;
}

// Every key is written, "location" as a nested object or null; the reader still lets "overdue" be
// missing and takes false then.
Ordered agent_json(const AgentInfo& agent) {
    Ordered j = Ordered::object();
    j["kind"] = agent.kind;
    j["state"] = agent.state;
    // Both arms of the conditional must be Ordered, so the null case is built as Ordered(nullptr);
    // an absent location is written as null, which the reader's optional<Location> accepts.
    j["location"] = agent.location ? location_json(*agent.location) : Ordered(nullptr);
    j["queued"] = agent.queued;
    j["overdue"] = agent.overdue;
    return j;
}

// The nested agent is written the same way as the location above: an object when present, null
// when not, matching read As<WindowInfo>, which takes "agent" as optional.
Ordered window_json(const WindowInfo& window) {
    Ordered j = Ordered::object();
    j["id"] = window.id;
    j["index"] = window.index;
    put_or_null(j, "name", window.name);
    j["process"] = window.process;
    j["agent"] = window.agent ? agent_json(*window.agent) : Ordered(nullptr);
    return j;
}

// "args" is always written, even as an empty array; the reader also accepts it missing and then
// uses an empty list.
Ordered new_agent_json(const NewAgent& agent) {
    Ordered j = Ordered::object();
    j["runtime"] = agent.runtime;
    j["args"] = agent.args;
    put_or_null(j, "name", agent.name);
    put_or_null(j, "dir", agent.dir);
    return j;
}

// std::visit with Overload runs the lambda for whichever alternative the request holds; every
// lambda returns Ordered so the visit has a single result type.
Ordered request_json(const PeerRequest& request) {
    return std::visit(Overload{
                          [](const peer_request::Hello& r) {
                              Ordered j = new_object("hello");
                              j["version"] = r.version;
                              // Empty instance, host and features are left out instead of being
                              // written empty; decode_peer_request fills them back with "" and an
                              // empty list, so a round trip gives equal values.
                              if (!r.instance.empty()) j["instance"] = r.instance;
                              if (!r.host.empty()) j["host"] = r.host;
                              if (!r.features.empty()) j["features"] = r.features;
                              return j;
                          },
                          [](const peer_request::View& r) {
                              Ordered j = new_object("view");
                              put_or_null(j, "window", r.window);
                              j["rows"] = r.rows;
                              j["cols"] = r.cols;
                              return j;
                          },
                          [](const peer_request::NewWindow& r) {
                              Ordered j = new_object("new_window");
                              put_or_null(j, "near", r.near);
                              j["rows"] = r.rows;
                              j["cols"] = r.cols;
                              // A missing agent is omitted, not written as null; the reader's
                              // optional<NewAgent> accepts either form.
                              if (r.agent) j["agent"] = new_agent_json(*r.agent);
                              put_if_present(j, "request", r.request);
                              return j;
                          },
                          [](const peer_request::Rename& r) {
                              Ordered j = new_object("rename");
                              j["window"] = r.window;
                              put_or_null(j, "name", r.name);
                              put_if_present(j, "request", r.request);
                              return j;
                          },
                          [](const peer_request::MoveWindow& r) {
                              Ordered j = new_object("move_window");
                              j["window"] = r.window;
                              j["index"] = r.index;
                              put_if_present(j, "request", r.request);
                              return j;
                          },
                          [](const peer_request::Heartbeat&) { return new_object("heartbeat"); },
                          [](const peer_request::Send& r) {
                              Ordered j = new_object("send");
                              j["target"] = r.target;
                              j["text"] = r.text;
                              put_or_null(j, "sender", r.sender);
                              // Unlike the other requests, Send always carries its request id, and
                              // decode_peer_request requires it.
                              j["request"] = r.request;
                              return j;
                          },
                          [](const peer_request::Answer& r) {
                              Ordered j = new_object("answer");
                              j["request"] = r.request;
                              j["ok"] = r.ok;
                              j["message"] = r.message;
                              return j;
                          },
                          [](const peer_request::Cancel& r) {
                              Ordered j = new_object("cancel");
                              j["request"] = r.request;
                              return j;
                          },
                          [](const peer_request::CancelKeys& r) {
                              Ordered j = new_object("cancel_keys");
                              j["through"] = r.through;
                              return j;
                          },
                      },
                      request);
}

// The events are encoded like the requests above: one lambda per alternative, each starting from
// new_object with the tag and returning Ordered.
Ordered event_json(const PeerEvent& event) {
    return std::visit(Overload{
                          [](const peer_event::Welcome& e) {
                              Ordered j = new_object("welcome");
                              j["version"] = e.version;
                              j["instance"] = e.instance;
                              // Welcome writes every field even when empty, unlike Hello; the
                              // reader still gives each of these a default.
                              j["features"] = e.features;
                              j["build"] = e.build;
                              j["release"] = e.release;
                              return j;
                          },
                          [](const peer_event::Windows& e) {
                              Ordered j = new_object("windows");
                              // Starting from an explicit array makes an empty window list come
                              // out as [], which the reader requires, since it refuses anything
                              // that is not an array.
                              Ordered list = Ordered::array();
                              for (const auto& window : e.windows) list.push_back(window_json(window));
                              j["windows"] = std::move(list);
                              return j;
                          },
                          [](const peer_event::Created& e) {
                              Ordered j = new_object("created");
                              j["window"] = e.window;
                              put_if_present(j, "request", e.request);
                              put_if_present(j, "name", e.name);
                              return j;
                          },
                          [](const peer_event::Error& e) {
                              Ordered j = new_object("error");
                              j["message"] = e.message;
                              put_if_present(j, "request", e.request);
                              return j;
                          },
                          [](const peer_event::Done& e) {
                              Ordered j = new_object("done");
                              j["request"] = e.request;
                              j["message"] = e.message;
                              return j;
                          },
                          [](const peer_event::Heartbeat&) { return new_object("heartbeat"); },
                          [](const peer_event::Send& e) {
                              Ordered j = new_object("send");
                              j["target"] = e.target;
                              j["text"] = e.text;
                              put_or_null(j, "sender", e.sender);
                              j["request"] = e.request;
                              return j;
                          },
                          [](const peer_event::Bell& e) {
                              Ordered j = new_object("bell");
                              j["window"] = e.window;
                              return j;
                          },
                          [](const peer_event::Typed& e) {
                              Ordered j = new_object("typed");
                              j["through"] = e.through;
                              return j;
                          },
                      },
                      event);
}

// Indent -1 gives the compact one-line form, and ensure_ascii false keeps non-ASCII text as raw
// UTF-8. With Strict, a string that is not valid UTF-8 makes the library throw; with Replace, such
// bytes become U+FFFD instead. A throw becomes a failed Result, so callers see no exceptions.
Result<std::string> dump(const Ordered& j, InvalidText invalid) {
    try {
        return j.dump(
            -1, ' ', false,
            invalid == InvalidText::Replace ? Ordered::error_handler_t::replace : Ordered::error_handler_t::strict);
    } catch (const Ordered::exception& e) {
        return fail(library_message(e));
    }
}

// ---- reading ------------------------------------------------------------------

template <class T>
struct As {};

// Only JSON unsigned integers pass the first check: negative numbers, floats such as 3.0 and
// strings are refused as the wrong type. The width check follows; for example 70000 given for
// "rows" as a u16 is read as uint64_t, exceeds 65535 and fails as "invalid value for `rows`:
// integer `70000`, expected u16".
template <class T>
Result<T> read_unsigned(const Json& value, std::string_view key, std::string_view width) {
    if (!value.is_number_unsigned()) return invalid_type(value, key, width);
    const uint64_t n = value.get<uint64_t>();
    if (n > std::numeric_limits<T>::max())
        return fail("invalid value for `" + std::string(key) + "`: integer `" + std::to_string(n) + "`, expected " +
                    std::string(width));
    // The cast cannot truncate because the value was just checked against T's maximum.
    return static_cast<T>(n);
}

// The overloads are chosen by the empty tag As<T>, so Fields' templates can call read(*it, key,
// As<T>{}) for any field type, nested objects included. The width name only appears in error text.
Result<uint16_t> read(const Json& v, std::string_view key, As<uint16_t>) {
    return read_unsigned<uint16_t>(v, key, "u16");
}
Result<uint32_t> read(const Json& v, std::string_view key, As<uint32_t>) {
    return read_unsigned<uint32_t>(v, key, "u32");
}
Result<uint64_t> read(const Json& v, std::string_view key, As<uint64_t>) {
    return read_unsigned<uint64_t>(v, key, "u64");
}

// No coercion: 0, 1 or "true" are refused for a boolean field.
Result<bool> read(const Json& v, std::string_view key, As<bool>) {
    if (!v.is_boolean()) return invalid_type(v, key, "a boolean");
    return v.get<bool>();
}

Result<std::string> read(const Json& v, std::string_view key, As<std::string>) {
    if (!v.is_string()) return invalid_type(v, key, "a string");
    return v.get<std::string>();
}

// Each item is checked as a string; the first item that is not one fails the whole list, and the
// message uses the list's key.
Result<std::vector<std::string>> read(const Json& v, std::string_view key, As<std::vector<std::string>>) {
    if (!v.is_array()) return invalid_type(v, key, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(RUK_TRY(read(item, key, As<std::string>{})));
    return out;
}

// One JSON object and the presence rules of its keys.
class Fields {
public:
    // Only a reference is kept, so the object must outlive this Fields. Callers build it only
    // after checking that the value is an object, either through variant_of or through the
    // is_object checks in the read overloads.
    explicit Fields(const Json& object) : m_object(object) {}

    // Required: a missing key is refused.
    template <class T>
    Result<T> required(const char* key) const {
        // A missing key is refused here, while a present null goes to read and fails there as a
        // value of the wrong type.
        auto it = m_object.find(key);
        if (it == m_object.end()) return fail("missing field `" + std::string(key) + "`");
        return read(*it, key, As<T>{});
    }

    // Null when absent, or omitted when absent: a missing key and null both
    // mean no value.
    template <class T>
    Result<std::optional<T>> optional(const char* key) const {
        auto it = m_object.find(key);
        // An explicit null is treated the same as a missing key; any other value must have T's
        // type, so "name": 5 is refused rather than dropped.
        if (it == m_object.end() || it->is_null()) return std::optional<T>();
        return std::optional<T>(RUK_TRY(read(*it, key, As<T>{})));
    }

    // Default: a missing key takes the default; null is a value of the wrong type.
    template <class T>
    Result<T> or_default(const char* key, T fallback) const {
        auto it = m_object.find(key);
        // Only a missing key gets the fallback; for example "overdue": null fails as "expected a
        // boolean" instead of becoming false.
        if (it == m_object.end()) return fallback;
        return read(*it, key, As<T>{});
    }

private:
    const Json& m_object;
};

Result<Location> read(const Json& v, std::string_view key, As<Location>) {
    if (!v.is_object()) return invalid_type(v, key, "a Location");
    const Fields f(v);
    Location location;
    location.root = RUK_TRY(f.required<std::string>("root"));
    location.branch = RUK_TRY(f.optional<std::string>("branch"));
    return location;
}

Result<AgentInfo> read(const Json& v, std::string_view key, As<AgentInfo>) {
    if (!v.is_object()) return invalid_type(v, key, "an AgentInfo");
    const Fields f(v);
    AgentInfo agent;
    agent.kind = RUK_TRY(f.required<std::string>("kind"));
    agent.state = RUK_TRY(f.required<std::string>("state"));
    // A nested optional: a null or missing location gives no value, while a present one must be an
    // object with a string "root".
    agent.location = RUK_TRY(f.optional<Location>("location"));
    agent.queued = RUK_TRY(f.required<uint64_t>("queued"));
    // agent_json always writes "overdue", but a sender that leaves it out is still read, with
    // false.
    agent.overdue = RUK_TRY(f.or_default<bool>("overdue", false));
    return agent;
}

Result<WindowInfo> read(const Json& v, std::string_view key, As<WindowInfo>) {
    if (!v.is_object()) return invalid_type(v, key, "a WindowInfo");
    const Fields f(v);
    WindowInfo window;
    window.id = RUK_TRY(f.required<uint32_t>("id"));
    window.index = RUK_TRY(f.required<uint32_t>("index"));
    window.name = RUK_TRY(f.optional<std::string>("name"));
    window.process = RUK_TRY(f.required<std::string>("process"));
    window.agent = RUK_TRY(f.optional<AgentInfo>("agent"));
    return window;
}

// The first entry that fails to read as a WindowInfo fails the whole list, and the message uses
// the list's key.
Result<std::vector<WindowInfo>> read(const Json& v, std::string_view key, As<std::vector<WindowInfo>>) {
    if (!v.is_array()) return invalid_type(v, key, "a sequence");
    std::vector<WindowInfo> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(RUK_TRY(read(item, key, As<WindowInfo>{})));
    return out;
}

Result<NewAgent> read(const Json& v, std::string_view key, As<NewAgent>) {
    if (!v.is_object()) return invalid_type(v, key, "a NewAgent");
    const Fields f(v);
    NewAgent agent;
    agent.runtime = RUK_TRY(f.required<std::string>("runtime"));
    // A missing "args" gives an empty list, but a null one is refused.
    agent.args = RUK_TRY(f.or_default<std::vector<std::string>>("args", {}));
    agent.name = RUK_TRY(f.optional<std::string>("name"));
    agent.dir = RUK_TRY(f.optional<std::string>("dir"));
    return agent;
}

// For the names a and b this builds "one of `a`, `b`". The first flag puts a comma only between
// names, and an empty span leaves just "one of ".
std::string expected_names(std::span<const std::string_view> names) {
    std::string out = "one of ";
    bool first = true;
    for (auto name : names) {
        if (!first) out += ", ";
        out += '`';
        out += name;
        out += '`';
        first = false;
    }
    return out;
}

// The root is refused before any field lookup unless it is an object, which is what lets Fields
// search it safely. A "type" that is not a string fails as the wrong type under the key "type".
Result<std::string> variant_of(const Json& root, std::string_view expected) {
    if (!root.is_object()) return fail("invalid type: " + described(root) + ", expected " + std::string(expected));
    auto it = root.find("type");
    if (it == root.end()) return fail("missing field `type`");
    return read(*it, "type", As<std::string>{});
}

// These lists are used only in the unknown-variant message, and nothing checks them against the
// branches of the decoders, so the two must be kept in step by hand.
constexpr std::string_view REQUEST_NAMES[] = {"hello",     "view", "new_window", "rename", "move_window",
                                              "heartbeat", "send", "answer",     "cancel", "cancel_keys"};
constexpr std::string_view EVENT_NAMES[] = {"welcome",   "windows", "created", "error", "done",
                                            "heartbeat", "send",    "bell",    "typed"};

}  // namespace

// Encoding cannot fail on shape, only on text: dump refuses invalid UTF-8 when invalid is Strict.
Result<std::string> encode_peer_request(const PeerRequest& request, InvalidText invalid) {
    return dump(request_json(request), invalid);
}

Result<std::string> encode_peer_event(const PeerEvent& event, InvalidText invalid) {
    return dump(event_json(event), invalid);
}

// After parsing, which refuses duplicate keys, the tag picks a branch by plain string comparison.
// Only the keys each branch names are looked up, so any extra keys are ignored. Fields are read in
// order, so when several are wrong, the first one read is the one reported.
Result<PeerRequest> decode_peer_request(std::string_view text) {
    const Json root = RUK_TRY(parse(text));
    const std::string type = RUK_TRY(variant_of(root, "a PeerRequest object"));
    const Fields f(root);
    if (type == "hello") {
        peer_request::Hello r;
        r.version = RUK_TRY(f.required<uint32_t>("version"));
        // These defaults mirror request_json, which leaves out an empty instance, host or
        // features.
        r.instance = RUK_TRY(f.or_default<std::string>("instance", ""));
        r.host = RUK_TRY(f.or_default<std::string>("host", ""));
        r.features = RUK_TRY(f.or_default<std::vector<std::string>>("features", {}));
        return r;
    }
    if (type == "view") {
        peer_request::View r;
        // A null or missing window gives no value; rows and cols must be present and each fit in a
        // u16.
        r.window = RUK_TRY(f.optional<uint32_t>("window"));
        r.rows = RUK_TRY(f.required<uint16_t>("rows"));
        r.cols = RUK_TRY(f.required<uint16_t>("cols"));
        return r;
    }
    if (type == "new_window") {
        peer_request::NewWindow r;
        r.near = RUK_TRY(f.optional<uint32_t>("near"));
        r.rows = RUK_TRY(f.required<uint16_t>("rows"));
        r.cols = RUK_TRY(f.required<uint16_t>("cols"));
        r.agent = RUK_TRY(f.optional<NewAgent>("agent"));
        r.request = RUK_TRY(f.optional<uint64_t>("request"));
        return r;
    }
    if (type == "rename") {
        peer_request::Rename r;
        r.window = RUK_TRY(f.required<uint32_t>("window"));
        r.name = RUK_TRY(f.optional<std::string>("name"));
        r.request = RUK_TRY(f.optional<uint64_t>("request"));
        return r;
    }
    if (type == "move_window") {
        peer_request::MoveWindow r;
        r.window = RUK_TRY(f.required<uint32_t>("window"));
        r.index = RUK_TRY(f.required<uint32_t>("index"));
        r.request = RUK_TRY(f.optional<uint64_t>("request"));
        return r;
    }
    // Heartbeat reads no fields, so any other keys sent with it are ignored.
    if (type == "heartbeat") return peer_request::Heartbeat{};
    if (type == "send") {
        peer_request::Send r;
        r.target = RUK_TRY(f.required<std::string>("target"));
        r.text = RUK_TRY(f.required<std::string>("text"));
        r.sender = RUK_TRY(f.optional<std::string>("sender"));
        // A missing request id is refused here, even though other requests let it be missing.
        r.request = RUK_TRY(f.required<uint64_t>("request"));
        return r;
    }
    if (type == "answer") {
        peer_request::Answer r;
        r.request = RUK_TRY(f.required<uint64_t>("request"));
        r.ok = RUK_TRY(f.required<bool>("ok"));
        // A missing message becomes empty, but a null one is refused as the wrong type.
        r.message = RUK_TRY(f.or_default<std::string>("message", ""));
        return r;
    }
    // Single-field variants are built in place from the one value read.
    if (type == "cancel") return peer_request::Cancel{RUK_TRY(f.required<uint64_t>("request"))};
    if (type == "cancel_keys") return peer_request::CancelKeys{RUK_TRY(f.required<uint64_t>("through"))};
    // For example, the tag "foo" gives "unknown variant `foo`, expected one of `hello`, `view`,
    // ..." listing every request name.
    return fail("unknown variant `" + type + "`, expected " + expected_names(REQUEST_NAMES));
}

// This mirrors decode_peer_request: parse, read the tag, then one branch per event, with unknown
// keys ignored.
Result<PeerEvent> decode_peer_event(std::string_view text) {
    const Json root = RUK_TRY(parse(text));
    const std::string type = RUK_TRY(variant_of(root, "a PeerEvent object"));
    const Fields f(root);
    if (type == "welcome") {
        peer_event::Welcome e;
        e.version = RUK_TRY(f.required<uint32_t>("version"));
        e.instance = RUK_TRY(f.or_default<std::string>("instance", ""));
        e.features = RUK_TRY(f.or_default<std::vector<std::string>>("features", {}));
        // Every Welcome field except version has a default, so a minimal
        // {"type":"welcome","version":N} is accepted.
        e.build = RUK_TRY(f.or_default<uint64_t>("build", 0));
        e.release = RUK_TRY(f.or_default<std::string>("release", ""));
        return e;
    }
    // "windows" must be present and be an array; each entry goes through the WindowInfo reader,
    // and one bad entry fails the whole event.
    if (type == "windows") return peer_event::Windows{RUK_TRY(f.required<std::vector<WindowInfo>>("windows"))};
    if (type == "created") {
        peer_event::Created e;
        e.window = RUK_TRY(f.required<uint32_t>("window"));
        e.request = RUK_TRY(f.optional<uint64_t>("request"));
        e.name = RUK_TRY(f.optional<std::string>("name"));
        return e;
    }
    if (type == "error") {
        peer_event::Error e;
        e.message = RUK_TRY(f.required<std::string>("message"));
        e.request = RUK_TRY(f.optional<uint64_t>("request"));
        return e;
    }
    if (type == "done") {
        peer_event::Done e;
        e.request = RUK_TRY(f.required<uint64_t>("request"));
        e.message = RUK_TRY(f.or_default<std::string>("message", ""));
        return e;
    }
    if (type == "heartbeat") return peer_event::Heartbeat{};
    if (type == "send") {
        peer_event::Send e;
        e.target = RUK_TRY(f.required<std::string>("target"));
        e.text = RUK_TRY(f.required<std::string>("text"));
        e.sender = RUK_TRY(f.optional<std::string>("sender"));
        e.request = RUK_TRY(f.required<uint64_t>("request"));
        return e;
    }
    // The window id must be present and fit in a u32.
    if (type == "bell") return peer_event::Bell{RUK_TRY(f.required<uint32_t>("window"))};
    if (type == "typed") return peer_event::Typed{RUK_TRY(f.required<uint64_t>("through"))};
    // This is reached only when no branch above matched the tag, which includes a tag that is an
    // empty string.
    return fail("unknown variant `" + type + "`, expected " + expected_names(EVENT_NAMES));
}

}  // namespace ruk::protocol
