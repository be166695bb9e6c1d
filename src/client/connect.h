// The client side of the server's lifecycle: finding the running server,
// starting one when nothing answers, and asking it to stop. Every command
// that talks to the server comes through here, never through the server's
// own code.
#pragma once

#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace ruk {

// Connects to the running server, starting `program __server` when nothing
// answers (the own executable when none is given).
Result<Fd> connect_or_start();
Result<Fd> connect_or_start(const std::string& program);

// `ruk kill-server`: asks the server to stop and waits until it has.
Result<void> kill_server();

}  // namespace ruk
