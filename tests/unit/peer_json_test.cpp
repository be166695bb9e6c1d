// The JSON bodies that two servers exchange: exact texts out, tolerant but
// strict-where-it-matters reading in.
#include "protocol/peer_json.h"

#include <gtest/gtest.h>

namespace ruk::protocol {
namespace {

using namespace peer_request;
using namespace peer_event;

// A window with no name and no agent; its optional fields are written as null.
const WindowInfo SHELL{.id = 3, .index = 0, .name = std::nullopt, .process = "bash", .agent = std::nullopt};
// Fills every nested level: an agent with a location whose branch is null, a queue count and the
// overdue flag.
const WindowInfo AGENT{.id = 9,
                       .index = 2,
                       .name = "api-claude",
                       .process = "claude",
                       .agent = AgentInfo{.kind = "claude",
                                          .state = "needs_input",
                                          .location = Location{.root = "/src/api", .branch = std::nullopt},
                                          .queued = 2,
                                          .overdue = true}};

// Keys are written in declaration order with no whitespace. Each text must also decode back to a
// value equal to the one encoded, so writer and reader agree.
TEST(PeerJson, WritesKeysInOrderWithoutBlanks) {
    struct Case {
        std::variant<PeerRequest, PeerEvent> body;
        std::string_view want;
    };
    // Optional fields differ in how they are left out: near, window, name and agent.dir are
    // written as null, but an absent agent or request is omitted, as are the empty instance, host
    // and features of a hello. The largest 64-bit value is written with all its digits.
    const Case cases[] = {
        {PeerRequest{Hello{2, {}, {}, {}}}, R"({"type":"hello","version":2})"},
        {PeerRequest{View{.window = std::nullopt, .rows = 23, .cols = 55}},
         R"({"type":"view","window":null,"rows":23,"cols":55})"},
        {PeerRequest{
             NewWindow{.near = std::nullopt, .rows = 5, .cols = 6, .agent = std::nullopt, .request = std::nullopt}},
         R"({"type":"new_window","near":null,"rows":5,"cols":6})"},
        {PeerRequest{
             NewWindow{.near = 4,
                       .rows = 5,
                       .cols = 6,
                       .agent = NewAgent{.runtime = "codex", .args = {"--yolo"}, .name = "fix", .dir = std::nullopt},
                       .request = 18446744073709551615u}},
         R"({"type":"new_window","near":4,"rows":5,"cols":6,"agent":{"runtime":"codex","args":["--yolo"],"name":"fix","dir":null},"request":18446744073709551615})"},
        {PeerRequest{Rename{.window = 7, .name = std::nullopt, .request = std::nullopt}},
         R"({"type":"rename","window":7,"name":null})"},
        {PeerRequest{MoveWindow{.window = 7, .index = 1, .request = std::nullopt}},
         R"({"type":"move_window","window":7,"index":1})"},
        {PeerEvent{Welcome{.version = 2,
                           .instance = "0123456789abcdef",
                           .features = {"new-agent", "move-window"},
                           .build = 1791213863822,
                           .release = "0.1.4"}},
         R"({"type":"welcome","version":2,"instance":"0123456789abcdef","features":["new-agent","move-window"],"build":1791213863822,"release":"0.1.4"})"},
        {PeerEvent{Windows{{SHELL, AGENT}}},
         R"({"type":"windows","windows":[{"id":3,"index":0,"name":null,"process":"bash","agent":null},)"
         R"({"id":9,"index":2,"name":"api-claude","process":"claude","agent":{"kind":"claude","state":"needs_input",)"
         R"("location":{"root":"/src/api","branch":null},"queued":2,"overdue":true}}]})"},
        {PeerEvent{Created{.window = 3, .request = std::nullopt, .name = std::nullopt}},
         R"({"type":"created","window":3})"},
        {PeerEvent{Created{.window = 4, .request = 7, .name = "claude"}},
         R"({"type":"created","window":4,"request":7,"name":"claude"})"},
        {PeerEvent{Error{.message = "name \"x\" is\ttaken", .request = std::nullopt}},
         R"({"type":"error","message":"name \"x\" is\ttaken"})"},
        // The additions a peer of an older build never receives unasked: the
        // keys of a hello it skips, the rest only after the feature was announced.
        {PeerRequest{Hello{.version = 2, .instance = "00ff", .host = "vm", .features = {"heartbeat", "send"}}},
         R"({"type":"hello","version":2,"instance":"00ff","host":"vm","features":["heartbeat","send"]})"},
        {PeerRequest{Rename{.window = 7, .name = "h1", .request = 5}},
         R"({"type":"rename","window":7,"name":"h1","request":5})"},
        {PeerRequest{MoveWindow{.window = 7, .index = 1, .request = 6}},
         R"({"type":"move_window","window":7,"index":1,"request":6})"},
        {PeerRequest{peer_request::Heartbeat{}}, R"({"type":"heartbeat"})"},
        {PeerRequest{peer_request::Send{.target = "bob", .text = "hi\nthere", .sender = "alice", .request = 9}},
         R"({"type":"send","target":"bob","text":"hi\nthere","sender":"alice","request":9})"},
        {PeerRequest{Answer{.request = 9, .ok = true, .message = "delivered to bob"}},
         R"({"type":"answer","request":9,"ok":true,"message":"delivered to bob"})"},
        {PeerEvent{Done{.request = 5, .message = ""}}, R"({"type":"done","request":5,"message":""})"},
        {PeerEvent{peer_event::Heartbeat{}}, R"({"type":"heartbeat"})"},
        {PeerEvent{peer_event::Send{.target = "alice", .text = "back", .sender = std::nullopt, .request = 2}},
         R"({"type":"send","target":"alice","text":"back","sender":null,"request":2})"},
        {PeerEvent{peer_event::Bell{.window = 3}}, R"({"type":"bell","window":3})"},
        {PeerRequest{peer_request::Cancel{.request = 9}}, R"({"type":"cancel","request":9})"},
        {PeerRequest{peer_request::CancelKeys{.through = 12}}, R"({"type":"cancel_keys","through":12})"},
        {PeerEvent{peer_event::Typed{.through = 18446744073709551615u}},
         R"({"type":"typed","through":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // std::visit picks the encoder that matches the alternative held; if constexpr is needed
        // so each branch compiles only for its own type.
        auto got = std::visit(
            [](const auto& body) {
                if constexpr (std::is_same_v<std::decay_t<decltype(body)>, PeerRequest>)
                    return encode_peer_request(body);
                else return encode_peer_event(body);
            },
            c.body);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.want);
        // And what was written reads back as what was meant.
        if (auto* request = std::get_if<PeerRequest>(&c.body)) {
            auto back = decode_peer_request(*got);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_TRUE(*back == *request);
        } else {
            auto back = decode_peer_event(*got);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_TRUE(*back == std::get<PeerEvent>(c.body));
        }
    }
}

// Keys may come in any order, and unknown keys are skipped along with any nested arrays or objects
// they hold. An absent optional and an explicit null both read as nullopt, and 4294967295, the
// largest 32-bit value, is accepted for a window.
TEST(PeerJson, ReadsKeysInAnyOrderAndFillsWhatIsAbsent) {
    struct RequestCase {
        std::string_view text;
        PeerRequest want;
    };
    const RequestCase requests[] = {
        {R"({"version":2,"type":"hello","colour":"blue","nested":{"a":[1,{"b":null}]}})", Hello{2, {}, {}, {}}},
        {R"({"type":"view","rows":23,"cols":55})", View{.window = std::nullopt, .rows = 23, .cols = 55}},
        {R"({"cols":1,"rows":2,"window":null,"type":"view"})", View{.window = std::nullopt, .rows = 2, .cols = 1}},
        {R"({"type":"new_window","rows":1,"cols":1,"agent":{"runtime":"pi"},"request":null})",
         NewWindow{.near = std::nullopt,
                   .rows = 1,
                   .cols = 1,
                   .agent = NewAgent{"pi", {}, std::nullopt, std::nullopt},
                   .request = std::nullopt}},
        {R"({"type":"rename","window":4294967295})",
         Rename{.window = 4294967295u, .name = std::nullopt, .request = std::nullopt}},
    };
    for (const auto& c : requests) {
        SCOPED_TRACE(c.text);
        auto got = decode_peer_request(c.text);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(*got == c.want);
    }

    struct EventCase {
        std::string_view text;
        PeerEvent want;
    };
    // A welcome without instance, features, build or release reads with empty strings, an empty
    // list and zero. An agent without location or overdue reads as nullopt and false.
    const EventCase events[] = {
        // An older server sends fewer keys.
        {R"({"type":"welcome","version":2})",
         Welcome{.version = 2, .instance = "", .features = {}, .build = 0, .release = ""}},
        {R"({"type":"windows","windows":[{"id":1,"index":0,"process":"sh"},)"
         R"({"id":2,"index":1,"name":"w","process":"pi","agent":{"kind":"pi","state":"idle","queued":0}}]})",
         Windows{{WindowInfo{.id = 1, .index = 0, .name = std::nullopt, .process = "sh", .agent = std::nullopt},
                  WindowInfo{.id = 2,
                             .index = 1,
                             .name = "w",
                             .process = "pi",
                             .agent = AgentInfo{.kind = "pi",
                                                .state = "idle",
                                                .location = std::nullopt,
                                                .queued = 0,
                                                .overdue = false}}}}},
        {R"({"type":"error","message":"","request":0})", Error{.message = "", .request = 0}},
    };
    for (const auto& c : events) {
        SCOPED_TRACE(c.text);
        auto got = decode_peer_event(c.text);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(*got == c.want);
    }
}

// Every text must be refused; where an error is given, its exact message is part of the contract.
TEST(PeerJson, RefusesWhatCannotBeTrusted) {
    struct Case {
        std::string_view text;
        bool request;  // read as a PeerRequest, else as a PeerEvent
        std::string_view error;  // empty: any refusal
    };
    // 65536 is one past the u16 maximum and fails as a value, while -1 fails as a type.
    // Integral-looking floats such as 1.0 and 1e2 are still refused, as are 4294967296 for a
    // 32-bit window and 2^64 for a request. Duplicate keys are refused at any depth, and so are an
    // explicit null for features, a second value after the object, truncated text and empty text.
    const Case cases[] = {
        {R"({"version":2})", true, "missing field `type`"},
        {R"({"type":"welcome","version":2})", true,
         "unknown variant `welcome`, expected one of `hello`, `view`, `new_window`, `rename`, `move_window`, `heartbeat`, `send`, `answer`, `cancel`, `cancel_keys`"},
        {R"({"type":"hello","version":2})", false,
         "unknown variant `hello`, expected one of `welcome`, `windows`, `created`, `error`, `done`, `heartbeat`, `send`, `bell`, `typed`"},
        {R"({"type":"view","window":1,"cols":80})", true, "missing field `rows`"},
        {R"({"type":"cancel"})", true, "missing field `request`"},
        {R"({"type":"hello"})", true, "missing field `version`"},
        {R"({"type":"hello","version":2,"version":3})", true, "duplicate field `version`"},
        {R"({"type":"hello","type":"hello","version":2})", true, "duplicate field `type`"},
        {R"({"type":"new_window","rows":1,"cols":1,"agent":{"runtime":"pi","name":"a","name":"b"}})", true,
         "duplicate field `name`"},
        {R"({"type":"view","rows":65536,"cols":1})", true, "invalid value for `rows`: integer `65536`, expected u16"},
        {R"({"type":"view","rows":-1,"cols":1})", true, "invalid type for `rows`: integer `-1`, expected u16"},
        {R"({"type":"view","rows":1.0,"cols":1})", true, ""},
        {R"({"type":"view","rows":1e2,"cols":1})", true, ""},
        {R"({"type":"view","rows":"24","cols":1})", true, "invalid type for `rows`: string \"24\", expected u16"},
        {R"({"type":"move_window","window":4294967296,"index":0})", true, ""},
        {R"({"type":"new_window","rows":1,"cols":1,"request":18446744073709551616})", true, ""},
        {R"({"type":"rename","window":1,"name":7})", true, ""},
        {R"({"type":"welcome","version":2,"features":null})", false, ""},
        {R"({"type":"welcome","version":2,"features":["a",1]})", false, ""},
        {R"({"type":"windows","windows":[{"id":1,"index":0,"process":"sh","agent":{"kind":"pi","state":"idle","queued":0,"overdue":"yes"}}]})",
         false, ""},
        {R"({"type":"windows","windows":[{"id":1,"index":0}]})", false, "missing field `process`"},
        {R"({"type":"windows"})", false, "missing field `windows`"},
        {R"({"type":7})", true, ""},
        {R"(["hello"])", true, ""},
        {R"({"type":"hello","version":2} {})", true, ""},
        {R"({"type":"hello",)", true, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each decoder is called a second time only to read the error message. An accepted text
        // yields an empty string here, which fails the assertion below.
        const std::string error = c.request
                                      ? (decode_peer_request(c.text) ? "" : decode_peer_request(c.text).error().message)
                                      : (decode_peer_event(c.text) ? "" : decode_peer_event(c.text).error().message);
        ASSERT_FALSE(error.empty()) << "accepted";
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
    }
}

// The root holds the single byte 0xE9, which is not valid UTF-8 on its own.
TEST(PeerJson, TextThatIsNotUtf8) {
    const WindowInfo broken{.id = 1,
                            .index = 0,
                            .name = std::nullopt,
                            .process = "sh",
                            .agent = AgentInfo{.kind = "pi",
                                               .state = "idle",
                                               .location = Location{.root = "/src/caf\xe9", .branch = std::nullopt},
                                               .queued = 0,
                                               .overdue = false}};
    // By default encoding fails rather than send a root that is not text.
    EXPECT_FALSE(encode_peer_event(Windows{{broken}})) << "a root that is not text is not sent";
    auto replaced = encode_peer_event(Windows{{broken}}, InvalidText::Replace);
    ASSERT_TRUE(replaced);
    // With InvalidText::Replace the byte is written as U+FFFD, and the rest of the root is kept.
    EXPECT_NE(replaced->find("/src/caf\uFFFD"), std::string::npos) << *replaced;
}

}  // namespace
}  // namespace ruk::protocol
