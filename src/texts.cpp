/*
 * Defines the build identity and fixed texts, and formats them. keys_text rewrites the key help
 * for another prefix, and version_line joins release, commit and build time. build_time_text reads
 * the build number as milliseconds since 1970 in UTC.
 */
#include "texts.h"

#include <cstdio>
#include <ctime>

#ifndef RUK_BUILD_NUMBER_VALUE
// A build can pass its own number through this macro; this default is used only when it doesn't.
#define RUK_BUILD_NUMBER_VALUE 1791213863822ULL
#endif
#ifndef RUK_UPDATE_URL_VALUE
// Empty unless the build defines it, and the header treats empty as no update address.
#define RUK_UPDATE_URL_VALUE ""
#endif

namespace ruk {

const uint64_t BUILD_NUMBER = RUK_BUILD_NUMBER_VALUE;
const std::string_view DEFAULT_UPDATE_URL = RUK_UPDATE_URL_VALUE;

const std::string_view KEYS_TEXT =
    "keys (prefix is ctrl+b):\n"
    "  prefix c       new window\n"
    "  prefix n / p   next / previous window\n"
    "  prefix 0-9     select window\n"
    "  prefix q       detach\n"
    "  (these act on the machine of the window you are viewing)\n"
    "  prefix a       next agent needing attention on any machine (needs input, then done)\n"
    "  prefix s       switch to any window on any machine: type part of its name, host,\n"
    "                 project or agent (words in any order; name@host narrows to a host),\n"
    "                 listed by machine like the sidebar and by window number; the best\n"
    "                 match is selected,\n"
    "                 arrows or ctrl+n/p to move, enter to go, esc to cancel. It opens on\n"
    "                 the previous window, so prefix s enter goes back. A machine without\n"
    "                 windows is listed too: choosing it opens a shell there.\n"
    "  prefix r       rename the current window (empty name restores the default)\n"
    "  prefix :       run a ruk command for the window you are viewing: swap-window, rename,\n"
    "                 name, send, connect, disconnect or notify (as with ruk on the command\n"
    "                 line); tab completes commands and window names. swap-window 3 swaps\n"
    "                 this window with window 3 on the same machine\n"
    "  prefix [       scroll back through the window's history (also shift+pgup, or the\n"
    "                 mouse wheel); arrows/j/k, pgup/pgdn, u/d, g/G to move, q or esc to leave,\n"
    "                 any other key leaves and is typed into the window\n"
    "  prefix ?       show this help; it scrolls with the same keys, q, esc or ? to leave\n"
    "  prefix ctrl+b  send a literal ctrl+b\n"
    "\n"
    "mouse: click an agent or machine in the sidebar, or a window in the status bar, to switch to it;\n"
    "       the wheel scrolls history (or the program, if it uses the mouse or a full-screen view)";

std::string keys_text(std::string_view prefix_name) {
    constexpr std::string_view DEFAULT = "ctrl+b";
    std::string out;
    std::string_view rest = KEYS_TEXT;
    // Each match copies the text before it, then the prefix name, and skips past the match. For
    // "ctrl+a", "keys (prefix is ctrl+b):" finds at=16, appends "keys (prefix is ctrl+a", then
    // continues after "ctrl+b".
    for (size_t at; (at = rest.find(DEFAULT)) != std::string_view::npos; rest.remove_prefix(at + DEFAULT.size())) {
        out.append(rest.substr(0, at));
        out.append(prefix_name);
    }
    // The tail after the last match, or the whole text when it has none.
    out.append(rest);
    return out;
}

std::string build_time_text(uint64_t build) {
    // Integer division drops the milliseconds: 1500 becomes 1 second.
    const time_t seconds = static_cast<time_t>(build / 1000);
    std::tm t{};
    // gmtime_r gives UTC, so the shown time doesn't depend on the machine's time zone.
    gmtime_r(&seconds, &t);
    char when[64];
    // tm counts years from 1900 and months from 0; 1 second gives "1970-01-01 00:00:01".
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return when;
}

std::string version_line(uint64_t build) {
    return "ruk " + std::string(RELEASE) + " " + std::string(COMMIT_ID) + ", built " + build_time_text(build) + " UTC";
}

std::string version_line() { return version_line(BUILD_NUMBER); }

}  // namespace ruk
