/*
 * Turns connection status text into short labels and checks ssh destinations typed by the user.
 * status_in_brief first unwraps a "connecting… (REASON)" status to its reason, then scans BRIEFS
 * in order with an ASCII case-insensitive search, so the first row whose text appears decides the
 * label. short_host_name drops a user part and, for names, everything from the first dot, while
 * numeric or bracketed addresses stay whole. valid_ssh_destination accepts only ASCII letters,
 * digits and a few punctuation characters.
 */
#include "hosts/host_names.h"

#include <algorithm>

namespace ruk {

namespace {

// ASCII only and independent of the locale, so the accepted set of characters is the same
// everywhere.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Without regard to ASCII case: ssh and shells word the same failure both ways.
bool contains(std::string_view text, std::string_view part) {
    // Only ASCII letters are lowered; other bytes, including UTF-8 ones, stay as they are.
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

// Reasons as ssh, the remote shell and the link word them, and what they
// come to in brief; the first that the status contains wins.
struct Brief {
    std::string_view contains;
    std::string_view words;
    // True puts "unreachable: " before the words; false rows give their words alone.
    bool unreachable = true;
};
// Order matters because the first match wins, so the specific rows come before broad ones such as
// "not found". Example: "ssh: connect to host x port 22: Connection timed out" contains "timed
// out" and gives "unreachable: timed out".
constexpr Brief BRIEFS[] = {
    {"this is the machine ruk is running on", "this very machine", false},
    {"same server as ", "", false},  // worded below
    {"Connection refused", "connection refused"},
    {"timed out", "timed out"},
    {"Could not resolve hostname", "unknown host"},
    {"Name or service not known", "unknown host"},
    {"No route to host", "no route to host"},
    {"Network is unreachable", "network unreachable"},
    {"Permission denied", "login refused"},
    {"Host key verification failed", "host key not trusted"},
    {"Connection reset", "connection closed"},
    {"Connection closed", "connection closed"},
    {"not found", "ruk not found there"},
    {"No such file or directory", "ruk not found there"},
    {"installed there?", "ruk not found there"},
    {"within 30 s", "no answer for 30 s"},
    {"no answer for 15 s", "no answer for 15 s"},
    {"speaks protocol", "other ruk version"},
    {"can't run ", "can't run ssh"},
};

}  // namespace

std::string status_in_brief(std::string_view status) {
    constexpr std::string_view CONNECTING = "connecting…";
    // A plain first attempt is shown as it stands, with no "unreachable" prefix.
    if (status == CONNECTING) return std::string(status);
    // "connecting… (REASON)": a new attempt after a failure.
    if (status.starts_with(CONNECTING) && status.ends_with(")")) {
        const size_t open = status.find('(');
        // Example: "connecting… (Permission denied)" has its "(" at the reason's start, and size -
        // open - 2 leaves out both parentheses, giving "Permission denied", then "unreachable:
        // login refused".
        if (open != std::string_view::npos) status = status.substr(open + 1, status.size() - open - 2);
    }
    for (const Brief& brief : BRIEFS) {
        if (!contains(status, brief.contains)) continue;
        if (brief.words.empty()) {
            // "same server as m1 (host), which ..." -> "same as m1"
            std::string_view rest = status.substr(status.find(brief.contains) + brief.contains.size());
            // The name runs to the first blank or comma; with neither, the whole rest is taken.
            return "same as " + std::string(rest.substr(0, rest.find_first_of(" ,")));
        }
        return brief.unreachable ? "unreachable: " + std::string(brief.words) : std::string(brief.words);
    }
    // Nothing matched: the full status text, unwrapped, follows the prefix.
    return "unreachable: " + std::string(status);
}

std::string short_host_name(std::string_view host) {
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    bool address = host.starts_with('[') || host.find(':') != std::string_view::npos ||
                   std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (address) return std::string(host);
    auto dot = host.find('.');
    // A leading dot keeps the whole host; with no dot, substr with npos also returns it whole.
    if (dot == 0) return std::string(host);
    return std::string(host.substr(0, dot));
}

Result<void> valid_ssh_destination(std::string_view text) {
    constexpr std::string_view EXTRA = "._-@:[]";
    // Empty text fails, and a leading '-' fails so that ssh cannot read the text as an option.
    bool ok = !text.empty() && !text.starts_with('-') && std::all_of(text.begin(), text.end(), [&](char c) {
        return is_ascii_alnum(c) || EXTRA.find(c) != std::string_view::npos;
    });
    if (!ok) return fail("'" + std::string(text) + "' is not a valid ssh destination");
    return {};
}

}  // namespace ruk
