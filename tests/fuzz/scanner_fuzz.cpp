// The escape-sequence scanner that runs before libvterm: whatever the bytes,
// every stop lies inside the block and after the last, the scan reaches the
// end of the block, and cutting the block anywhere gives the same modes.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "screen/query_scanner.h"

using namespace ruk::screen_detail;

namespace {

// Driven as the screen drives it: scan, act, carry on after the stop.
void scan_all(QueryScanner& scanner, std::span<const uint8_t> block) {
    // A stop may come where the scan started (a sequence that an earlier
    // block began ends there), but the scanner must not stop there for ever.
    size_t at = 0, scans = 0;
    while (at < block.size()) {
        const ScanStop stop = scanner.scan(block, at);
        FUZZ_CHECK(stop.end <= block.size(), "a stop inside the block");
        FUZZ_CHECK(stop.end >= at, "no stop behind where the scan started");
        if (!stop.any()) FUZZ_CHECK(stop.end == block.size(), "no stop without a reason before the end");
        at = std::min(stop.end + stop.skip, block.size());
        FUZZ_CHECK(++scans <= 2 * block.size() + 4, "the scan reaches the end of the block");
    }
}

bool same(const TrackedModes& a, const TrackedModes& b) {
    return a.application_cursor_keys == b.application_cursor_keys && a.application_keypad == b.application_keypad &&
           a.bracketed_paste == b.bracketed_paste && a.autowrap == b.autowrap && a.mouse == b.mouse &&
           a.encoding == b.encoding && a.region_top == b.region_top && a.region_bottom == b.region_bottom;
}

}  // namespace

// Byte 0: where the block is cut in two for the second scanner.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> block(data + 1, size - 1);
    const size_t cut = data[0] * block.size() / 256;

    QueryScanner whole(true);
    scan_all(whole, block);
    QueryScanner halves(true);
    scan_all(halves, block.first(cut));
    scan_all(halves, block.subspan(cut));
    FUZZ_CHECK(same(whole.modes(), halves.modes()), "modes do not depend on where a block ends");
    return 0;
}
