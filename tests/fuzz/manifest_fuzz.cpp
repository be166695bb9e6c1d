// The release manifest, which comes from the network.
#include <cstdint>

#include "fuzz_check.h"
#include "update/manifest.h"

using namespace ruk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // When parsing succeeds, release_line is run on the result to exercise it. When parsing fails,
    // the error message must stay on one line.
    auto manifest = parse_manifest(fuzz::as_text(data, size));
    if (manifest) (void)release_line(*manifest);
    else FUZZ_CHECK(manifest.error().message.find('\n') == std::string::npos, "one line of error text");
    return 0;
}
