#include "server/tick.h"

#include "remote/peers.h"
#include "remote/remote_links.h"
#include "server/server.h"
#include "server/status.h"
#include "windows/registry.h"

namespace ruk {

void run_tick(Server& server) {
    ++server.core.tick;
    refresh_agents(server);
    refresh_default_names(server);
    expire_status_message(server);
    alert_pass(server);
    deliver_pending(server);
    publish_windows(server);
    watch_links(server);
    watch_peers(server);
    reconnect_machines(server);
    expire_remote_requests(server);
}

}  // namespace ruk
