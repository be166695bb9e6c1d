// The commands that the server carries out for the command line and the
// prompt. The context is the window the command runs in, when known.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "server/server.h"
#include "update/upgrade.h"
#include "util/fd.h"

namespace ruk {

// A command that asks another machine takes `requester` (it is left empty)
// and answers on it when that machine does; without one (the prompt), such an
// answer becomes the status message when it is a failure.
ReplyText run_command(Server& server, const std::vector<std::string>& args, std::optional<View> context,
                      Fd* requester = nullptr);

// Whether the server carries out the command ("new" through the event loop).
bool serves(CommandId id);

// Rows of cells as the command line prints them: each column as wide as its
// widest cell in display columns, two blanks between columns, no trailing
// blanks, lines joined with "\n".
std::string format_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace ruk
