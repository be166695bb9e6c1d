// The switcher as the server drives it. Its entries are rebuilt for every
// key, click and frame, so a choice always goes to what exists now; the
// selection is a position among the matching entries, kept in range by
// follow_selection before each frame and clamped again before it is used.
#include "frontend/switcher.h"

#include <algorithm>

#include "core/layout.h"
#include "frontend/frontend_state.h"
#include "frontend/view.h"
#include "picker/list.h"
#include "picker/matching.h"
#include "picker/render.h"

namespace ruk {

namespace {

SwitcherList current_list(ConstFrontendParts server) {
    return switcher_list(switcher_entries(server), server.frontend.switcher->query);
}

SwitcherBox current_box(ConstFrontendParts server, const SwitcherList& list) {
    return switcher_box(pane_size(server.frontend.size), list.rows.size());
}

// Closes the switcher, then goes to the entry: going may open a window.
void close_and_go(FrontendParts server, const SwitcherEntry& entry) {
    const ViewTarget target = entry.target;
    server.frontend.switcher.reset();
    go_to_target(server, target);
}

}  // namespace

std::optional<std::string> switcher_overlay(FrontendParts server) {
    if (!server.frontend.switcher) return std::nullopt;
    const SwitcherList list = current_list(server);
    const TermSize pane = pane_size(server.frontend.size);
    follow_selection(*server.frontend.switcher, list, pane.rows);
    return render_switcher(*server.frontend.switcher, list, pane, server.core.tick).bytes;
}

void switcher_refresh_selection(FrontendParts server) {
    if (!server.frontend.switcher) return;
    server.frontend.switcher->selected = best_match(switcher_entries(server), server.frontend.switcher->query);
    server.frontend.switcher->scroll = 0;
}

void switcher_move(FrontendParts server, int delta) {
    if (!server.frontend.switcher) return;
    const size_t n = current_list(server).matching.size();
    if (n == 0) return;
    const int64_t count = int64_t(n);
    const int64_t from = int64_t(std::min(server.frontend.switcher->selected, n - 1));
    server.frontend.switcher->selected = size_t(((from + delta) % count + count) % count);
}

void switcher_choose(FrontendParts server) {
    if (!server.frontend.switcher) return;
    const SwitcherList list = current_list(server);
    if (list.matching.empty()) {
        server.frontend.switcher.reset();
        return;
    }
    const size_t selected = std::min(server.frontend.switcher->selected, list.matching.size() - 1);
    close_and_go(server, list.entries[list.matching[selected]]);
}

bool switcher_box_contains(ConstFrontendParts server, int x, int y) {
    if (!server.frontend.switcher) return false;
    return box_contains(current_box(server, current_list(server)), x, y);
}

std::optional<size_t> switcher_entry_at(ConstFrontendParts server, int x, int y) {
    if (!server.frontend.switcher) return std::nullopt;
    const SwitcherList list = current_list(server);
    return entry_at(*server.frontend.switcher, list, current_box(server, list), x, y);
}

void switcher_choose_at(FrontendParts server, size_t entry) {
    if (!server.frontend.switcher) return;
    const auto entries = switcher_entries(server);
    if (entry >= entries.size()) {
        server.frontend.switcher.reset();
        return;
    }
    close_and_go(server, entries[entry]);
}

}  // namespace ruk
