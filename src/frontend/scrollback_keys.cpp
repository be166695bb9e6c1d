// The keys of the scrollback view: the navigation keys move through the
// window's history; any other key leaves it and is typed into the window.
#include <cstdint>
#include <limits>

#include "frontend/frontend_state.h"
#include "frontend/view.h"
#include "frontend/view_keys.h"

namespace ruk {

namespace {

constexpr int64_t ALL_THE_WAY = std::numeric_limits<int64_t>::max();

}  // namespace

size_t scrollback_key(FrontendParts server, Bytes rest) {
    const NavKey key = read_nav_key(rest);
    switch (key.kind) {
        case NavKind::Lines: scroll_view(server, key.count, true); break;
        case NavKind::Pages: scroll_view(server, int64_t(key.count) * half_page(server), true); break;
        case NavKind::Top: scroll_view(server, ALL_THE_WAY, true); break;
        case NavKind::Bottom:
        case NavKind::Leave: end_scrollback(server); break;
        case NavKind::Other: end_scrollback(server); return 0;
    }
    return key.used;
}

}  // namespace ruk
