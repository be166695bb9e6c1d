// The entry point: the first argument selects the role (attach client,
// one-shot command, server, bridge) and the exit status.
#pragma once

#include <string>
#include <vector>

#include "commands/command_table.h"

namespace ruk {

int run_entry(int argc, char** argv);
int run_entry(const std::vector<std::string>& args);

// Whether the command line runs the command, itself or through the server.
bool dispatches(CommandId id);

}  // namespace ruk
