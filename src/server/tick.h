// The work of every tick (500 ms), in its fixed order. The passes it runs
// are declared with the part they belong to.
#pragma once

namespace ruk {

struct Server;

void run_tick(Server& server);

// Agents that newly need input or are newly done; at most one notification.
void alert_pass(Server& server);

}  // namespace ruk
