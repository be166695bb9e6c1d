// The peer protocol's JSON bodies, as a hostile machine could send them:
// whatever decodes must encode again and decode to the same value.
#include <cstdint>

#include "fuzz_check.h"
#include "protocol/peer_json.h"

using namespace ruk;
using namespace ruk::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    if (auto request = decode_peer_request(text)) {
        auto encoded = encode_peer_request(*request);
        FUZZ_CHECK(encoded.has_value(), "a decoded request encodes");
        auto again = decode_peer_request(*encoded);
        FUZZ_CHECK(again.has_value() && *again == *request, "request round trip");
    }
    if (auto event = decode_peer_event(text)) {
        auto encoded = encode_peer_event(*event);
        FUZZ_CHECK(encoded.has_value(), "a decoded event encodes");
        auto again = decode_peer_event(*encoded);
        FUZZ_CHECK(again.has_value() && *again == *event, "event round trip");
    }
    return 0;
}
