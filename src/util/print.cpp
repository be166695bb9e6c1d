/*
 * Writes raw bytes to C's stdout and stderr; the results of the writes are not checked.
 */
#include "util/print.h"

#include <cstdio>

namespace ruk {

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void flush_out() { std::fflush(stdout); }

}  // namespace ruk
