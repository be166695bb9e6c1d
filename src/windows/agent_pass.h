// The agent pass of each tick: what runs in each local window.
#pragma once

namespace ruk {

struct Server;

// One process snapshot; each local window's agent runtime, state and project.
void refresh_agents(Server& server);

}  // namespace ruk
