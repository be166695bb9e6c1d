/*
 * Tests the framing layer, the message codecs and the outbound queue over real Unix socket pairs.
 * Small helpers build byte streams from frame heads, seeded patterns and concatenations, and
 * `feed` plays a stream from a writer thread in chosen piece sizes, so every reader sees both
 * one-shot and dribbled delivery. The frame tests share one table of streams. They run it through
 * the blocking readers (`FrameReader`, `read_frame`) and the push-based `FrameAssembler`, and
 * expect the listed frames followed by either a clean end or a named error. The message tests pin
 * exact bytes, round-trip every variant through a stream and decode payloads no encoder produces.
 * The queue tests drive `OutboundQueue` with a `Pump` that polls for writability and calls back
 * the flushes the queue registered.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>

#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/outbound_queue.h"
#include "sys/sys.h"
#include "test_support.h"

namespace ruk::protocol {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Copies the view's bytes. With the `sv` literals below, embedded NULs survive, so B("\0"sv) is
// one zero byte rather than an empty payload.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A connected pair; reads on the second end give up after 10 s, so a fault
// fails the test instead of hanging it.
std::pair<Fd, Fd> socket_pair() {
    int fds[2];
    // There is nothing meaningful to return on failure, and no assertion is available from a
    // helper returning a value, so the process stops.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return {Fd(fds[0]), Fd(fds[1])};
}

// The read end of a stream that a thread writes: the bytes in pieces of the
// given sizes (cycled; empty: one write), then the end. Dropping it first
// shuts the read end down, so a writer still blocked (the test failed early)
// gets an error instead of hanging the test.
struct Fed {
    Fd fd;
    std::jthread writer;
    Fed(Fd read_end, std::jthread thread) : fd(std::move(read_end)), writer(std::move(thread)) {}
    Fed(Fed&&) = default;
    // The body runs before any member is destroyed, so the shutdown happens before `writer`'s
    // jthread destructor joins. A writer blocked in send_all then fails and returns instead of
    // holding up the join.
    ~Fed() { ::shutdown(fd.get(), SHUT_RDWR); }
    int get() const { return fd.get(); }
};

// The writer thread owns `ours`. When its lambda finishes and is destroyed, that end closes, so
// the reader sees end of stream right after the last byte.
Fed feed(Bytes bytes, std::vector<size_t> pieces = {}) {
    auto [ours, theirs] = socket_pair();
    return Fed(
        std::move(theirs), std::jthread([fd = std::move(ours), bytes = std::move(bytes), pieces = std::move(pieces)] {
            size_t at = 0;
            for (size_t i = 0; at < bytes.size(); ++i) {
                // Piece sizes cycle and the last one is clipped to what remains. For example,
                // pieces {1,2,3} over 10 bytes give writes of 1, 2, 3, 1, 2, 1. With no pieces the
                // whole buffer is one write, and an empty buffer writes nothing.
                const size_t n = pieces.empty() ? bytes.size() : std::min(pieces[i % pieces.size()], bytes.size() - at);
                // A failed send means the read end was shut down (see ~Fed), so the thread just
                // stops.
                if (!sys::send_all(fd.get(), std::span(bytes).subspan(at, n))) return;
                at += n;
            }
        }));
}

// A frame head: the tag, then the length as four big-endian bytes, e.g. head(2, 5) gives {2, 0, 0,
// 0, 5}. The exact-byte tests below use the same layout.
Bytes head(uint8_t tag, uint32_t n) { return {tag, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// Byte i is (i*7 + seed) mod 251, e.g. seed 1 gives 1, 8, 15, ... The content repeats only every
// 251 bytes and differs by seed, so a misplaced or mixed-up chunk changes the compared payload.
Bytes pattern(size_t n, unsigned seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((i * 7 + seed) % 251);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- frames ------------------------------------------------------------------

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Frame> want;  // frames before the end
    std::string_view error;  // empty: a clean end follows them
};

// The cut cases show that truncation anywhere, even inside a later head, gives "unexpected end of
// data" after any whole frames before it. The two cap cases carry only a head, so the length must
// be refused before any payload is awaited.
std::vector<StreamCase> stream_cases() {
    const Bytes big = pattern(200000, 1);  // larger than the read-ahead buffer
    return {
        {"empty stream", {}, {}, ""},
        {"several frames",
         concat({encode_frame(2, B("abc")), encode_frame(4, {}), encode_frame(9, B("\0"sv))}),
         {{2, B("abc")}, {4, {}}, {9, B("\0"sv)}},
         ""},
        {"large frame between small ones",
         concat({encode_frame(1, B("x")), encode_frame(1, big), encode_frame(3, B("yz"))}),
         {{1, B("x")}, {1, big}, {3, B("yz")}},
         ""},
        {"cut inside the first head", B("\x02\x00\x00"sv), {}, "unexpected end of data"},
        {"cut inside a later head",
         concat({encode_frame(2, B("a")), B("\x02"sv)}),
         {{2, B("a")}},
         "unexpected end of data"},
        {"cut inside a payload", concat({head(2, 5), B("abc")}), {}, "unexpected end of data"},
        {"cut inside a large payload", concat({head(1, 100000), pattern(70000, 2)}), {}, "unexpected end of data"},
        {"one byte over the cap", head(1, MAX_FRAME_PAYLOAD + 1), {}, "frame too large"},
        {"largest length", head(1, 0xFFFFFFFF), {}, "frame too large"},
    };
}

// Both readers, over the stream written in one go and dribbled in tiny pieces.
TEST(Frame, ReadsStreams) {
    // The first entry (no pieces) means one write. The second dribbles the stream in small, uneven
    // writes.
    const std::vector<std::vector<size_t>> writes = {{}, {1, 2, 3, 1, 5, 7, 4093}};
    for (const auto& c : stream_cases()) {
        for (const auto& pieces : writes) {
            for (const bool buffered : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (pieces.empty() ? ", one write" : ", dribbled") +
                             (buffered ? ", FrameReader" : ", read_frame"));
                // Destroyed at the end of each iteration, which shuts the read end down and joins
                // the writer before the next case starts.
                const Fed theirs = feed(c.stream, pieces);
                FrameReader reader(theirs.get());
                // Chooses per iteration between the buffering reader and the unbuffered read_frame
                // over the same descriptor.
                auto next = [&] { return buffered ? reader.next() : read_frame(theirs.get()); };
                for (const auto& want : c.want) {
                    auto got = next();
                    // The result nests an optional in an expected: a false outer value is an
                    // error, an empty inner value is a clean end. The message says which one came
                    // instead of a frame.
                    ASSERT_TRUE(got && *got) << (got ? "clean end" : got.error().message);
                    EXPECT_EQ((*got)->tag, want.tag);
                    EXPECT_TRUE((*got)->payload == want.payload) << "payload of " << (*got)->payload.size();
                }
                auto end = next();
                if (c.error.empty()) {
                    ASSERT_TRUE(end) << end.error().message;
                    EXPECT_FALSE(*end);
                } else {
                    ASSERT_FALSE(end);
                    EXPECT_EQ(end.error().message, c.error);
                }
            }
        }
    }
}

// The non-blocking assembler over the same streams, pushed whole and in pieces.
TEST(Frame, AssemblesStreamsFromPieces) {
    for (const auto& c : stream_cases()) {
        // A piece of 0 stands for pushing the whole stream at once.
        for (const size_t piece : {size_t(0), size_t(1), size_t(3), size_t(4093)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            FrameAssembler assembler;
            std::vector<Frame> got;
            std::string error;
            // The max keeps `step` at least 1, so `at += step` always advances, even for the empty
            // stream.
            const size_t step = piece == 0 ? std::max<size_t>(c.stream.size(), 1) : piece;
            for (size_t at = 0; at < c.stream.size() && error.empty(); at += step) {
                const size_t n = std::min(step, c.stream.size() - at);
                assembler.push(std::span(c.stream).subspan(at, n));
                // Drains every complete frame after each push. Once an error is seen, both loops
                // stop, because the outer loop checks `error`.
                while (true) {
                    auto frame = assembler.next();
                    if (!frame) {
                        error = frame.error().message;
                        break;
                    }
                    if (!*frame) break;
                    got.push_back(std::move(**frame));
                }
            }
            // The assembler is never told that input has ended. A frame still partial after the
            // last push is reported here with the same text the blocking readers give, so both
            // tests share expectations.
            if (error.empty() && assembler.partial()) error = "unexpected end of data";
            ASSERT_EQ(got.size(), c.want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].tag, c.want[i].tag);
                EXPECT_TRUE(got[i].payload == c.want[i].payload);
            }
            EXPECT_EQ(error, c.error);
        }
    }
}

// What the assembler holds follows what has arrived, not what the head
// announced, and a whole frame leaves it holding nothing.
TEST(Frame, AssemblerHoldsOnlyWhatArrived) {
    FrameAssembler assembler;
    // The head announces the largest payload, yet nothing of it has arrived, so the assembler must
    // not set aside room for the announced size.
    const Bytes big = head(2, MAX_FRAME_PAYLOAD);
    assembler.push(big);
    auto none = assembler.next();
    ASSERT_TRUE(none && !*none);
    EXPECT_LT(assembler.held(), 8192u) << "a head alone";
    const Bytes piece = pattern(1 << 20, 7);
    for (int i = 0; i < 3; ++i) {
        assembler.push(piece);
        // Each push is only part of the payload, so `next` must succeed without a frame.
        ASSERT_TRUE(assembler.next());
    }
    // After 3 MiB of payload, held memory may grow to about twice that (plus 64 KiB slack), but
    // not towards the 64 MiB that was announced.
    EXPECT_LE(assembler.held(), 2u * (3u << 20) + 65536) << "at most twice the 3 MiB that came";

    FrameAssembler small;
    small.push(encode_frame(2, pattern(100000, 1)));
    auto got = small.next();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->payload.size(), 100000u);
    // Handing out a whole frame leaves no bytes held and no partial frame, so nothing lingers
    // between frames.
    EXPECT_EQ(small.held(), 0u);
    EXPECT_FALSE(small.partial());
}

// The exact cap is accepted by both readers. Together with "one byte over the cap" above, this
// pins the boundary from both sides.
TEST(Frame, AcceptsTheLargestPayload) {
    const Bytes payload = pattern(MAX_FRAME_PAYLOAD, 3);
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "FrameReader" : "read_frame");
        const Fed theirs = feed(encode_frame(1, payload));
        FrameReader reader(theirs.get());
        auto got = buffered ? reader.next() : read_frame(theirs.get());
        ASSERT_TRUE(got && *got);
        EXPECT_TRUE((*got)->payload == payload);
    }
}

// One byte more is refused by the sender too, before anything is written, so
// the link stays usable (`ruk send NAME -` with a huge standard input).
TEST(Frame, RefusesToSendMoreThanTheLargestPayload) {
    auto [ours, theirs] = socket_pair();
    // The refusal returns an error and writes nothing, unlike the readers, which see the oversized
    // head only after it was sent.
    auto sent = write_frame(ours.get(), 2, pattern(MAX_FRAME_PAYLOAD + 1, 5));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "message too large to send (64 MiB at most)");
    // The argument alone equals the cap, but the payload joins "send", "a" and the argument with
    // NUL separators (as in the rename case below), so it is 7 bytes over.
    auto command = write_client_message(ours.get(),
                                        client::Command{{"send", "a", std::string(MAX_FRAME_PAYLOAD, 'x')}});
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message, "message too large to send (64 MiB at most)");

    // Nothing was written by the refused calls, so the first frame the other end reads is this
    // one.
    ASSERT_TRUE(write_frame(ours.get(), 2, B("ok")));
    auto got = read_frame(theirs.get());
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->payload == B("ok"));
}

// ---- messages ------------------------------------------------------------------

// The exact bytes, so that a byte-order mistake made the same way on both sides
// still shows.
TEST(Messages, EncodeExactly) {
    struct Case {
        ClientMessage client;
        std::string_view want;
    } client_cases[] = {
        {client::Attach{0x0102, 0x0304}, "\x01\0\0\0\x04\x01\x02\x03\x04"sv},
        {client::Resize{24, 80}, "\x03\0\0\0\x04\0\x18\0\x50"sv},
        {client::KillServer{}, "\x04\0\0\0\0"sv},
        {client::Command{}, "\x05\0\0\0\0"sv},
        {client::Command{{""}}, "\x05\0\0\0\0"sv},
        {client::Command{{"rename", "", "x"}}, "\x05\0\0\0\x09rename\0\0x"sv},
        {client::PeerInput{0x0A0B0C0D, B("hi")}, "\x07\0\0\0\x06\x0A\x0B\x0C\x0Dhi"sv},
        {client::PeerKeys{0x0A0B0C0D, 0x0102030405060708, B("hi")},
         "\x08\0\0\0\x0E\x0A\x0B\x0C\x0D\x01\x02\x03\x04\x05\x06\x07\x08hi"sv},
    };
    // Each expected string is a whole frame: the 5-byte head, then the payload. For example,
    // Command{{"rename", "", "x"}} joins its arguments with NULs into 9 bytes, hence length 0x09.
    // An empty Command and one holding a single empty string both give an empty payload.
    for (const auto& c : client_cases) EXPECT_EQ(encode_client_message(c.client), B(c.want));

    struct ServerCase {
        ServerMessage server;
        std::string_view want;
    } server_cases[] = {
        {server::Reply{true, "ok"}, "\x03\0\0\0\x03\x01ok"sv},
        {server::Reply{false, ""}, "\x03\0\0\0\x01\0"sv},
        {server::PeerOutput{7, server::Size{0x0102, 0x0304}, B("z")},
         "\x05\0\0\0\x0A\0\0\0\x07\x01\x01\x02\x03\x04z"sv},
        {server::PeerOutput{7, std::nullopt, {}}, "\x05\0\0\0\x09\0\0\0\x07\0\0\0\0\0"sv},
        {server::TerminalTaken{}, "\x06\0\0\0\0"sv},
    };
    // PeerOutput is a 4-byte window, a 1-byte size flag, four size bytes, then the data. With a
    // size and one data byte that is 4+1+4+1 = 10. Without a size the flag is 0 and four zero
    // bytes still follow, so an empty payload is 9.
    for (const auto& c : server_cases) EXPECT_EQ(encode_server_message(c.server), B(c.want));
}

// Every message written into one stream, read back in order; `want` where the
// decoded form differs from what was sent.
TEST(Messages, RoundTripThroughAStream) {
    struct ClientCase {
        ClientMessage sent;
        std::optional<ClientMessage> want;
    };
    // The cases with `want` show lossy decoding. A lone empty argument comes back as no arguments,
    // an embedded NUL splits an argument in two, and each invalid byte becomes U+FFFD.
    const std::vector<ClientCase> client_cases = {
        {client::Attach{50, 200}, {}},
        {client::Attach{65535, 0}, {}},
        {client::Input{}, {}},
        {client::Input{B("\x1b[A\0\xff"sv)}, {}},
        {client::Input{pattern(100000, 4)}, {}},
        {client::Resize{1, 1}, {}},
        {client::KillServer{}, {}},
        {client::Command{{"send", "build", "hello world"}}, {}},
        {client::Command{{"a", "", "b"}}, {}},
        {client::Command{{"", "x"}}, {}},
        {client::Command{{"x", ""}}, {}},
        {client::Command{{""}}, client::Command{}},
        {client::Command{{"a\0b"s, "c"}}, client::Command{{"a", "b", "c"}}},
        {client::Command{{"\xff\xfeok"}}, client::Command{{"\uFFFD\uFFFDok"}}},
        {client::Peer{peer_request::Hello{2, {}, {}, {}}}, {}},
        {client::Peer{peer_request::NewWindow{
             .near = 3, .rows = 23, .cols = 55, .agent = NewAgent{"pi", {"-c"}, std::nullopt, "/src"}, .request = 9}},
         {}},
        {client::PeerInput{0xFFFFFFFF, {}}, {}},
        {client::PeerInput{3, B("ls\r")}, {}},
        {client::PeerKeys{3, 0xFFFFFFFFFFFFFFFF, B("ls\r")}, {}},
    };
    struct ServerCase {
        ServerMessage sent;
        std::optional<ServerMessage> want;
    };
    // A truncated UTF-8 sequence at the end ("\xc3", "\xe2\x82") becomes a single U+FFFD.
    const std::vector<ServerCase> server_cases = {
        {server::Output{}, {}},
        {server::Output{pattern(70000, 5)}, {}},
        {server::Detach{"detached (attached elsewhere)"}, {}},
        {server::Detach{""}, {}},
        {server::Detach{"bad \xc3"}, server::Detach{"bad \uFFFD"}},
        {server::Reply{true, "delivered to 'build'"}, {}},
        {server::Reply{false, ""}, {}},
        {server::Reply{false, "x\xe2\x82"}, server::Reply{false, "x\uFFFD"}},
        {server::Peer{peer_event::Welcome{
             .version = 2, .instance = "00ff", .features = {"new-agent"}, .build = 7, .release = "0.1.4"}},
         {}},
        {server::Peer{peer_event::Created{.window = 4, .request = 7, .name = "claude"}}, {}},
        {server::PeerOutput{1, server::Size{24, 80}, B("\x1b[H")}, {}},
        {server::PeerOutput{2, std::nullopt, {}}, {}},
        {server::PeerOutput{0, server::Size{0, 0}, B("a")}, {}},
    };

    {
        Bytes stream;
        for (const auto& c : client_cases) {
            const Bytes frame = encode_client_message(c.sent);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        const Fed theirs = feed(stream);
        FrameReader reader(theirs.get());
        for (size_t i = 0; i < client_cases.size(); ++i) {
            SCOPED_TRACE("client case " + std::to_string(i));
            auto got = read_client_message(reader);
            ASSERT_TRUE(got && *got) << (got ? "clean end" : got.error().message);
            // When `want` is empty, value_or compares against what was sent.
            EXPECT_TRUE(**got == client_cases[i].want.value_or(client_cases[i].sent));
        }
        // After the last message the writer has closed its end, so reading again must give a clean
        // end, not an error.
        auto end = read_client_message(reader);
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
    {
        Bytes stream;
        for (const auto& c : server_cases) {
            const Bytes frame = encode_server_message(c.sent);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        // The server stream is dribbled in 3, 1 and 4096-byte writes, while the client stream
        // above goes in one write.
        const Fed theirs = feed(stream, {3, 1, 4096});
        FrameReader reader(theirs.get());
        for (size_t i = 0; i < server_cases.size(); ++i) {
            SCOPED_TRACE("server case " + std::to_string(i));
            auto got = read_server_message(reader);
            ASSERT_TRUE(got && *got) << (got ? "clean end" : got.error().message);
            EXPECT_TRUE(**got == server_cases[i].want.value_or(server_cases[i].sent));
        }
        auto end = read_server_message(reader);
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
}

// Payloads that no encoder of ours produces.
TEST(Messages, DecodeForeignPayloads) {
    struct ClientCase {
        uint8_t tag;
        std::string_view payload;
        std::optional<ClientMessage> want;
        std::string_view error;
    } client_cases[] = {
        {0, "", {}, "unknown client message"},
        {9, "", {}, "unknown client message"},
        {1, "\0\x18\0"sv, {}, "bad size payload"},
        {1, "\0\x18\0\x50\0"sv, {}, "bad size payload"},
        {3, "", {}, "bad size payload"},
        {7, "\0\0\0"sv, {}, "short payload"},
        {7, "\0\0\0\x05"sv, client::PeerInput{5, {}}, ""},
        {8, "\0\0\0\x05\0\0\0\0\0\0\0"sv, {}, "short payload"},
        {8, "\0\0\0\x05\0\0\0\0\0\0\0\x09"sv, client::PeerKeys{5, 9, {}}, ""},
        {4, "ignored", client::KillServer{}, ""},
        {5, "a\0\0b"sv, client::Command{{"a", "", "b"}}, ""},
        {6, R"({"version":2,"type":"hello","later":[1]})", client::Peer{peer_request::Hello{2, {}, {}, {}}}, ""},
        {6, R"({"type":"view","window":1,"cols":80})", {}, "missing field `rows`"},
        {6,
         "not json",
         {},
         "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
    };
    // Unknown tags are errors. Size payloads must be exactly 4 bytes (3 or 5 are refused).
    // KillServer ignores its payload. PeerInput and PeerKeys need their fixed ids, but their data
    // may be empty. JSON payloads ignore unknown fields and refuse missing ones.
    for (const auto& c : client_cases) {
        SCOPED_TRACE("client tag " + std::to_string(c.tag) + " payload of " + std::to_string(c.payload.size()));
        auto got = decode_client_message(Frame{c.tag, B(c.payload)});
        test::expect_value_or_error(got, c.want, c.error);
    }

    struct ServerCase {
        uint8_t tag;
        std::string_view payload;
        std::optional<ServerMessage> want;
        std::string_view error;
    } server_cases[] = {
        {0, "", {}, "unknown server message"},
        {7, "", {}, "unknown server message"},
        {6, "ignored"sv, server::TerminalTaken{}, ""},
        {5, "\0\0\0"sv, {}, "short payload"},
        {5, "\0\0\0\x01"sv, {}, "short peer output"},
        {5, "\0\0\0\x01\x01\0\x18\0"sv, {}, "short peer output"},
        {5, "\0\0\0\x01\x02\0\x18\0\x50xy"sv, server::PeerOutput{1, std::nullopt, B("xy")}, ""},
        {3, "", server::Reply{false, ""}, ""},
        {3, "\x02yes"sv, server::Reply{false, "yes"}, ""},
        {4, R"({"type":"error","message":"no","message":"yes"})", {}, "duplicate field `message`"},
    };
    // A PeerOutput flag other than 1 (here 2) means no size, yet the four size bytes are still
    // skipped, leaving "xy" as data. A Reply flag byte of 2 reads as false, an empty Reply as
    // false with no text, and a repeated JSON field is refused.
    for (const auto& c : server_cases) {
        SCOPED_TRACE("server tag " + std::to_string(c.tag) + " payload of " + std::to_string(c.payload.size()));
        auto got = decode_server_message(Frame{c.tag, B(c.payload)});
        test::expect_value_or_error(got, c.want, c.error);
    }
}

// Each frame goes out in one write, so two threads sharing a socket never
// interleave their frames.
TEST(Messages, ConcurrentWritersKeepFramesWhole) {
    constexpr uint16_t PER_THREAD = 2000;
    auto [ours, theirs] = socket_pair();
    std::vector<std::jthread> writers;
    for (uint16_t id = 1; id <= 2; ++id) {
        // Captures the raw descriptor. `ours` stays open in the enclosing scope for as long as the
        // writers run.
        writers.emplace_back([fd = ours.get(), id] {
            for (uint16_t i = 0; i < PER_THREAD; ++i)
                if (!write_client_message(fd, client::Resize{i, id})) return;
        });
    }
    // Runs before the writers are joined: a writer blocked on a full socket
    // after a failed check then gets an error instead of hanging the test.
    struct ShutDown {
        int fd;
        ~ShutDown() { ::shutdown(fd, SHUT_RDWR); }
    } shut_down{theirs.get()};
    FrameReader reader(theirs.get());
    // Indexed by cols, which carries the writer's id (1 or 2); slot 0 is unused. Each writer's
    // rows must arrive as 0, 1, 2, ... in order. An interleaved frame would decode to the wrong
    // kind, a bad size or a skipped row.
    uint16_t next_row[3] = {0, 0, 0};
    for (int n = 0; n < 2 * PER_THREAD; ++n) {
        auto got = read_client_message(reader);
        ASSERT_TRUE(got && *got) << (got ? "clean end" : got.error().message);
        const auto* resize = std::get_if<client::Resize>(&**got);
        ASSERT_TRUE(resize);
        ASSERT_TRUE(resize->cols == 1 || resize->cols == 2);
        // next_row is uint16_t and 2000 per thread stays well below its wrap.
        EXPECT_EQ(resize->rows, next_row[resize->cols]++);
    }
}

// ---- outbound queue ----------------------------------------------------------------

// Stands in for the loop: remembers what the queues asked to be told about
// and flushes them while their sockets take more.
struct Pump {
    // Each entry is a descriptor and the flush to call when it can take more. A flush returning
    // false ends its watch.
    std::vector<std::pair<int, std::function<bool()>>> watches;

    OutboundQueue::Waiter waiter() {
        // Accepts every request by recording it and returning true.
        return [this](int fd, std::function<bool()> flush) {
            watches.emplace_back(fd, std::move(flush));
            return true;
        };
    }

    // One wait of up to `ms` for any socket to take more, then its flush.
    void turn(int ms = 100) {
        std::vector<pollfd> entries;
        for (const auto& [fd, flush] : watches) entries.push_back({fd, POLLOUT, 0});
        // No watches, a timeout or a poll error all end the turn without calling any flush.
        if (entries.empty() || ::poll(entries.data(), entries.size(), ms) <= 0) return;
        // Walks backwards so that erasing entry i shifts only entries already visited. This keeps
        // `entries` and `watches` aligned by index.
        for (size_t i = entries.size(); i-- > 0;)
            if (entries[i].revents && !watches[i].second()) watches.erase(watches.begin() + static_cast<long>(i));
    }

    void run_until_idle() {
        // Turns until no queue is still waiting on its socket.
        ASSERT_TRUE(test::wait_for([&] {
            turn();
            return watches.empty();
        }));
    }

    // Runs while another thread reads `fd`, which must bring exactly
    // `frames`, then the end.
    void run_while_reading(int fd, const std::vector<Bytes>& frames) {
        // The reading thread is needed because the socket buffer fills. The queue can only
        // progress while the other end drains it.
        std::thread reading([&] {
            FrameReader reader(fd);
            for (const auto& frame : frames) {
                auto got = reader.next();
                ASSERT_TRUE(got && *got) << (got ? "clean end" : got.error().message);
                EXPECT_TRUE(encode_frame((*got)->tag, (*got)->payload) == frame);
            }
            auto end = reader.next();
            ASSERT_TRUE(end) << end.error().message;
            EXPECT_FALSE(*end);
        });
        run_until_idle();
        reading.join();
    }
};

// Frame sizes are i*997 mod 50000, e.g. i = 51 gives 847, so they vary widely and their total
// exceeds what the socket buffers.
TEST(OutboundQueue, DeliversInOrderAndClosesWhenDropped) {
    auto [ours, theirs] = socket_pair();
    std::vector<Bytes> sent;
    Pump pump;
    {
        OutboundQueue queue(std::move(ours), pump.waiter());
        for (unsigned i = 0; i < 200; ++i) {
            sent.push_back(encode_server_message(server::Output{pattern(i * 997 % 50000, i)}));
            ASSERT_TRUE(queue.send(sent.back()));
        }
        // More than the socket holds waits for the loop, which was asked once.
        EXPECT_GT(queue.waiting(), 0u);
        // A single watch covers everything pending, however many sends ran out of socket space.
        EXPECT_EQ(pump.watches.size(), 1u);
    }  // dropped at once: what is queued still goes out, then the socket closes
    pump.run_while_reading(theirs.get(), sent);
}

// A peer that never reads: the queue dies past the cap without blocking.
// Reading later brings the frames before it died, the one under way whole,
// and the end.
TEST(OutboundQueue, StalledReaderKillsQueueWithoutBlocking) {
    auto [ours, theirs] = socket_pair();
    // Each frame is exactly 1 MiB including its head, so frame counts and byte counts line up in
    // the checks below.
    constexpr size_t FRAME = 1 << 20;
    size_t accepted = 0;
    Pump pump;
    {
        OutboundQueue queue(std::move(ours), pump.waiter());
        // Up to 64 MiB is offered to a socket nobody reads, and the loop stops at the first sign
        // of the queue dying.
        for (int i = 0; i < 64 && !queue.dead(); ++i) {
            if (queue.send(encode_frame(1, pattern(FRAME - FRAME_HEAD, i)))) ++accepted;
        }
        ASSERT_TRUE(queue.dead());
        // At least 15 frames (about 15 MiB) must be accepted before the cap is hit. After dying,
        // at most one frame's worth is still waiting.
        EXPECT_GE(accepted, 15u);
        EXPECT_LE(queue.waiting(), FRAME);
        EXPECT_FALSE(queue.send(encode_frame(1, B("late"))));
    }
    size_t received = 0;
    std::thread reading([&, fd = theirs.get()] {
        FrameReader reader(fd);
        while (true) {
            auto got = reader.next();
            ASSERT_TRUE(got) << got.error().message;
            if (!*got) break;
            // Frames must arrive in order and unmixed, because frame k was built with seed k.
            EXPECT_TRUE((*got)->payload == pattern(FRAME - FRAME_HEAD, received));
            ++received;
        }
    });
    pump.run_until_idle();
    reading.join();
    EXPECT_GE(received, 1u);
    // Some accepted frames never arrive: what was queued beyond the frame under way was dropped
    // when the queue died.
    EXPECT_LT(received, accepted);
}

TEST(OutboundQueue, ShutdownEndsTheConnectionAndDropsWhatWaits) {
    auto [ours, theirs] = socket_pair();
    Pump pump;
    OutboundQueue queue(std::move(ours), pump.waiter());
    // The 4 MiB frame is more than the socket takes at once, so part of it is still queued when
    // shutdown runs.
    ASSERT_TRUE(queue.send(encode_frame(1, pattern(4 << 20, 0))));
    queue.shutdown();
    EXPECT_TRUE(queue.dead());
    EXPECT_EQ(queue.waiting(), 0u);
    // The other end sees whatever was buffered, then the end.
    uint8_t buffer[65536];
    // Reads until end of stream. The buffered part arrives, then 0 marks the end.
    while (true) {
        auto n = sys::read_some(theirs.get(), buffer);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
    }
    // Lets any watch still registered run once more and go away.
    pump.run_until_idle();
}

// After finish the other side reads every frame, then the end, although the
// queue's own copy of the socket is not the last one.
TEST(OutboundQueue, FinishEndsOurSideAfterTheLastFrame) {
    auto [ours, theirs] = socket_pair();
    // A second descriptor for the same socket, so closing the queue's copy alone would not end the
    // stream. The clean end the reader expects must come from finish.
    auto other_copy = sys::duplicate(ours.get());
    ASSERT_TRUE(other_copy);
    Pump pump;
    const Bytes frame = encode_frame(1, pattern(3 << 20, 5));
    {
        OutboundQueue queue(std::move(ours), pump.waiter());
        ASSERT_TRUE(queue.send(frame));
        queue.finish();
        // After finish, further frames are refused.
        EXPECT_FALSE(queue.send(encode_frame(1, B("late"))));
    }
    pump.run_while_reading(theirs.get(), {frame});
}

// SIGPIPE would end the whole test binary here.
TEST(OutboundQueue, WriteToAGoneReaderFailsWithoutSignal) {
    {
        // A client writes its frames directly; a server that has gone is an error.
        auto [client_end, server_end] = socket_pair();
        // Closing the server end makes the next write fail with EPIPE.
        server_end.reset();
        auto written = write_frame(client_end.get(), 2, B("x"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, EPIPE);
    }
    for (const bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Fd write_end;
        if (socket) {
            // Only the first Fd of the temporary pair is kept. The second is destroyed at the end
            // of this statement.
            write_end = socket_pair().first;  // the other end closes right away
        } else {
            int fds[2];
            // The read end is closed at once, so every write to the pipe fails.
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
            ::close(fds[0]);
            write_end = Fd(fds[1]);
        }
        // Built without a waiter. The failed first write alone must mark the queue dead.
        OutboundQueue queue(std::move(write_end));
        EXPECT_FALSE(queue.send(encode_frame(1, B("hello"))));
        EXPECT_TRUE(queue.dead());
        EXPECT_FALSE(queue.send(encode_frame(1, B("again"))));
    }
}

}  // namespace
}  // namespace ruk::protocol
