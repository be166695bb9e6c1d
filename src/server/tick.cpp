#include "server/tick.h"

#include "frontend/panels.h"
#include "frontend/view.h"
#include "loop/status.h"
#include "remote/peers.h"
#include "remote/remote_links.h"
#include "server/alerts.h"
#include "server/server.h"
#include "windows/agent_pass.h"
#include "windows/message_queue.h"
#include "windows/registry.h"

namespace ruk {

void run_tick(Server& server) {
    ++server.core.tick;
    refresh_agents(server.core, server.local, watched_window(server.frontend));
    refresh_default_names(server.local);
    expire_status_message(server.core);
    alert_pass(server);
    deliver_pending(server.core, server.local);
    publish_windows(server);
    watch_links(server);
    watch_peers(server);
    reconnect_machines(server);
    expire_remote_requests(server);
}

void alert_pass(Server& server) {
    // The agents come in sidebar order, which the frontend knows.
    auto notification = collect_alerts(server, sidebar_agents(server));
    // Alerts made while notifications are off are dropped, not saved up.
    if (notification) notify_user(server, notification->title, notification->body);
}

}  // namespace ruk
