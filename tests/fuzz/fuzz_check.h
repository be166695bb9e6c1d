// What the fuzz targets share: a check that stops the run with a message, so
// libFuzzer keeps the input that broke a property, not only one that crashed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, what)                                                         \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: %s (%s)\n", __FILE__, __LINE__, #condition, what); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace ruk::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ruk::fuzz
