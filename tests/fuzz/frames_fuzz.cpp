// The frame assembler and both message decoders. Bytes are cut into reads
// where the input says, and the frames must come out the same as from one
// read of everything; every message that decodes must encode to a frame that
// decodes to it again.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

using namespace ruk;
using namespace ruk::protocol;

namespace {

struct Outcome {
    std::vector<Frame> frames;
    bool failed = false;
};

// First byte: the read size (1..256); then the stream.
Outcome assemble(std::span<const uint8_t> stream, size_t read_size) {
    Outcome out;
    FrameAssembler frames;
    for (size_t at = 0; at < stream.size() && !out.failed; at += read_size) {
        frames.push(stream.subspan(at, std::min(read_size, stream.size() - at)));
        while (true) {
            auto next = frames.next();
            if (!next) {
                out.failed = true;
                break;
            }
            if (!*next) break;
            FUZZ_CHECK((*next)->payload.size() <= MAX_FRAME_PAYLOAD, "payload within the limit");
            out.frames.push_back(std::move(**next));
        }
        // What it holds never runs far ahead of what it was given.
        FUZZ_CHECK(frames.held() <= 3 * stream.size() + 8192, "memory follows what arrived");
    }
    return out;
}

template <class Message>
void round_trip(const Result<Message>& decoded, Result<Message> (*decode)(const Frame&), std::vector<uint8_t> encoded) {
    if (!decoded) return;
    FUZZ_CHECK(encoded.size() >= FRAME_HEAD, "a whole head");
    Frame again{.tag = encoded[0], .payload = std::vector<uint8_t>(encoded.begin() + FRAME_HEAD, encoded.end())};
    auto twice = decode(again);
    FUZZ_CHECK(twice.has_value(), "an encoded message decodes");
    FUZZ_CHECK(*twice == *decoded, "decode(encode(m)) == m");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t read_size = size_t{data[0]} + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    const Outcome whole = assemble(stream, stream.size() + 1);
    const Outcome pieces = assemble(stream, read_size);
    FUZZ_CHECK(whole.failed == pieces.failed, "the same verdict however the reads fall");
    FUZZ_CHECK(whole.frames.size() == pieces.frames.size(), "the same frames however the reads fall");
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        FUZZ_CHECK(whole.frames[i].tag == pieces.frames[i].tag, "same tag");
        FUZZ_CHECK(whole.frames[i].payload == pieces.frames[i].payload, "same payload");
    }
    for (const Frame& frame : whole.frames) {
        auto client = decode_client_message(frame);
        if (client) round_trip(client, decode_client_message, encode_client_message(*client));
        auto server = decode_server_message(frame);
        if (server) round_trip(server, decode_server_message, encode_server_message(*server));
    }
    return 0;
}
