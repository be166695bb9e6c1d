// What a command prints for its user, through C's buffered streams.
// iostreams would do the same but, linked into the program, start the whole
// locale machinery in every process and bring a fifth of its code.
#pragma once

#include <string_view>

namespace ruk {

void print_out(std::string_view text);  // standard output
void print_err(std::string_view text);  // standard error
void flush_out();                       // before a wait the user should not stare at blankly

}  // namespace ruk
