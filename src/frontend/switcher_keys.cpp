// The keys of the window switcher: typing narrows the list, the arrows and
// ctrl+n/p move, enter goes, esc and ctrl+c cancel.
#include <string>
#include <string_view>

#include "frontend/escapes.h"
#include "frontend/frontend_state.h"
#include "frontend/switcher.h"
#include "frontend/view_keys.h"

namespace ruk {

namespace {

// After every edit the best match is selected again and the list scrolled to its top.
void edit_query(FrontendParts server, uint8_t byte) {
    std::string& query = server.frontend.switcher->query;
    switch (byte) {
        case 0x08:
        case 0x7f:
            // The query only ever takes printable ASCII, so dropping one byte drops one character.
            if (!query.empty()) query.pop_back();
            break;
        case 0x15: query.clear(); break;
        // Example: "foo bar  " loses its trailing blanks, then everything after the last blank,
        // leaving "foo ".
        case 0x17: {  // ctrl+w: the last word and the blanks after it
            while (!query.empty() && query.back() == ' ') query.pop_back();
            const size_t blank = query.rfind(' ');
            query.erase(blank == std::string::npos ? 0 : blank + 1);
            break;
        }
        default: query += static_cast<char>(byte);
    }
    switcher_refresh_selection(server);
}

}  // namespace

// Returns how many bytes of `rest` the key used.
size_t switcher_key(FrontendParts server, Bytes rest) {
    const uint8_t byte = rest[0];
    if (byte == ESC) {
        const size_t length = key_sequence_length(rest);
        // A zero length means ESC starts no sequence it knows, so it is taken as the esc key and
        // cancels.
        if (length == 0) {
            server.frontend.switcher.reset();
            return 1;
        }
        const std::string_view sequence(reinterpret_cast<const char*>(rest.data()), length);
        // Down arrow in either cursor mode moves forward; up arrow and shift+tab move back; any
        // other sequence is used up and ignored.
        if (sequence == "\x1b[B" || sequence == "\x1bOB") switcher_move(server, 1);
        if (sequence == "\x1b[A" || sequence == "\x1bOA" || sequence == "\x1b[Z") switcher_move(server, -1);
        return length;
    }
    // The prefix key closes the switcher and leaves the prefix armed, so the next key acts as a
    // prefix command.
    if (byte == server.frontend.prefix.byte) {
        server.frontend.switcher.reset();
        server.frontend.prefix_pending = true;
        return 1;
    }
    switch (byte) {
        case 0x03:
        // ctrl+c and ctrl+g cancel.
        case 0x07: server.frontend.switcher.reset(); break;
        case '\t':
        // Tab and ctrl+n move forward; ctrl+p moves back.
        case 0x0e: switcher_move(server, 1); break;
        case 0x10: switcher_move(server, -1); break;
        case '\r':
        case '\n': switcher_choose(server); break;
        case 0x08:
        case 0x7f:
        case 0x15:
        case 0x17: edit_query(server, byte); break;
        default:
            // Only printable ASCII reaches the query; other control bytes and non-ASCII bytes are
            // dropped.
            if (byte >= 0x20 && byte <= 0x7e) edit_query(server, byte);
    }
    return 1;
}

}  // namespace ruk
