// The keys of the help view: it scrolls with the navigation keys and closes
// with q, esc, ? or the prefix key (which then starts a prefix).
#include "frontend/frontend_state.h"
#include "frontend/view.h"
#include "frontend/view_keys.h"

namespace ruk {

size_t help_key(FrontendParts server, Bytes rest) {
    if (rest[0] == server.frontend.prefix.byte || rest[0] == '?') {
        server.frontend.help.open = false;
        if (rest[0] == server.frontend.prefix.byte) server.frontend.prefix_pending = true;
        return 1;
    }
    const NavKey key = read_nav_key(rest);
    switch (key.kind) {
        case NavKind::Lines: scroll_help(server, key.count); break;
        case NavKind::Pages: scroll_help(server, int64_t(key.count) * half_page(server)); break;
        case NavKind::Top: server.frontend.help.offset = 0; break;
        case NavKind::Bottom: server.frontend.help.offset = help_max_offset(server); break;
        case NavKind::Leave: server.frontend.help.open = false; break;
        case NavKind::Other: break;
    }
    return key.used;
}

}  // namespace ruk
