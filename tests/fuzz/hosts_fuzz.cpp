// The hosts file as any program or person may have left it: what parses
// writes back as a file that parses to the same machines.
#include <cstdint>

#include "fuzz_check.h"
#include "hosts/hosts_file.h"

using namespace ruk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto entries = parse_hosts(fuzz::as_text(data, size));
    FUZZ_CHECK(parse_hosts(format_hosts(entries)) == entries, "parse(format(entries)) == entries");
    return 0;
}
