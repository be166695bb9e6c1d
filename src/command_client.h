// One-shot commands: the command line goes to the running server as one
// Command, its one Reply is printed, and the exit status says how it went.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace ruk {

enum class Outcome { Success, Failure };

// Prints the reply itself; an error is for the entry point to print.
Result<Outcome> run_server_command(std::vector<std::string> args);

// The text of a successful reply, printing nothing and never starting or
// upgrading a server; nothing when there is no server or it refused.
std::optional<std::string> ask_server_quietly(std::vector<std::string> args);

}  // namespace ruk
