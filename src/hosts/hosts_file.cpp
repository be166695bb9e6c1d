// The file is small and read whole. It is rewritten through a temporary file
// and a rename, so a crash or a full disk never leaves half a list behind.
// Lines this program cannot use are skipped, not reported: the file is also
// read by a server at start, which has nobody to tell.
#include "hosts/hosts_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hosts/host_names.h"
#include "paths.h"
#include "sys/sys.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace ruk {

namespace {

// format_hosts writes this as the first line; it starts with '#', so parse_hosts skips it when the
// file is read back.
constexpr std::string_view HEADER = "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]";
constexpr std::string_view NONE_CONFIGURED = "no machines configured (add one with: ruk connect HOST)";

// Byte offset of the first white-space character at or after `from`, or the end.
size_t find_white_space(std::string_view text, size_t from = 0) {
    // Steps one decoded code point at a time, so white space encoded in several bytes is found as
    // well as a plain blank.
    for (size_t at = from; at < text.size();) {
        const Decoded d = decode_utf8_at(text, at);
        if (is_white_space(d.cp)) return at;
        at += d.length;
    }
    return text.size();
}

// Counts bytes, not display columns; text already at or over `width` comes back unchanged.
std::string pad(std::string_view text, size_t width) {
    std::string out(text);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

std::string hosts_table(const std::vector<HostEntry>& entries) {
    // Starts at 4 so the "HOST" heading fits: with hosts "a" and "build-7" every row is padded to
    // 7 bytes, then two blanks and the status.
    size_t width = 4;
    for (const auto& entry : entries) width = std::max(width, entry.host.size());
    std::string out = pad("HOST", width) + "  STATUS";
    for (const auto& entry : entries) out += "\n" + pad(entry.host, width) + "  not connected (ruk is not running)";
    return out;
}

// mkdir -p; the error names the directory that was asked for.
Result<void> create_directories(const std::string& dir) {
    if (auto made = sys::create_directories(dir); !made) return fail_errno("can't create " + dir, made.error().code);
    const auto info = sys::file_info(dir);
    if (!info) return fail_errno("can't create " + dir, info.error().code);
    // A path that exists but is no directory is reported as ENOTDIR against the directory asked
    // for.
    if (info->kind != sys::FileKind::Directory) return fail_errno("can't create " + dir, ENOTDIR);
    return {};
}

// "/x/hosts" gives "/x", "/hosts" gives "/", and a bare "hosts" gives ".".
std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<HostEntry> parse_hosts(std::string_view text) {
    std::vector<HostEntry> entries;
    // If any byte is not valid UTF-8, lenient_utf8 changes the text and the whole file yields no
    // entries rather than a partial list.
    if (lenient_utf8(text) != text) return entries;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_white_space(text.substr(at, end - at));
        // After the last line this can pass the end by one, which ends the loop.
        at = end + 1;
        if (line.empty() || line.starts_with('#')) continue;
        // The host runs up to the first white space and the trimmed rest is the command: "box
        // ~/bin/ruk -v" gives host "box" and command "~/bin/ruk -v"; a line with only a host keeps
        // the default "ruk".
        const size_t cut = find_white_space(line);
        HostEntry entry;
        entry.host = std::string(line.substr(0, cut));
        if (cut < line.size()) entry.command = std::string(trim_white_space(line.substr(cut)));
        // A line whose host fails valid_ssh_destination is dropped without a word, like any other
        // unusable line.
        if (!valid_ssh_destination(entry.host)) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string format_hosts(const std::vector<HostEntry>& entries) {
    std::string text = std::string(HEADER) + "\n";
    for (const auto& entry : entries) {
        text += entry.host;
        // The default command is left off, so parse_hosts restores it as "ruk" and a write
        // followed by a read gives the same entries.
        if (entry.command != "ruk") text += " " + entry.command;
        text += "\n";
    }
    return text;
}

Result<std::string> remote_command(const std::vector<std::string>& words) {
    std::string command;
    for (const auto& word : words) {
        // Refuses any byte below 0x20 or DEL, which covers tab and line breaks as well.
        if (std::any_of(word.begin(), word.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return fail("the remote command may not contain control characters");
        // The file is read only when it is valid UTF-8: one bad byte would lose every machine.
        if (lenient_utf8(word) != word) return fail("the remote command is not valid UTF-8");
        if (!command.empty()) command += ' ';
        command += word;
    }
    const std::string_view trimmed = trim_white_space(command);
    // Words that are only blanks, such as {" "}, trim to nothing and so become "ruk".
    if (trimmed.empty()) return std::string("ruk");
    return std::string(trimmed);
}

std::string hosts_path() { return join_path(config_dir(), "hosts"); }

std::vector<HostEntry> read_hosts() {
    auto text = sys::read_file(hosts_path());
    if (!text) return {};
    return parse_hosts(*text);
}

Result<void> write_hosts(const std::vector<HostEntry>& entries) {
    const std::string path = hosts_path();
    // The directory must exist before the temporary file can be made beside the target.
    RUK_TRY(create_directories(directory_of(path)));
    if (auto written = sys::write_file_atomic(path, format_hosts(entries)); !written)
        return fail_errno("can't write " + path, written.error().code);
    return {};
}

Result<std::string> offline_hosts_command(const std::vector<std::string>& words) {
    if (words.size() == 1 && words[0] == "hosts") {
        const auto entries = read_hosts();
        if (entries.empty()) return std::string(NONE_CONFIGURED);
        return hosts_table(entries);
    }
    if (words.size() >= 2 && words[0] == "connect") {
        const std::string& host = words[1];
        // Checked before the file is read, so an invalid host is refused even when the file is
        // missing; the duplicate test then compares the exact host text.
        RUK_TRY(valid_ssh_destination(host));
        auto entries = read_hosts();
        if (std::any_of(entries.begin(), entries.end(), [&](const HostEntry& e) { return e.host == host; }))
            return fail(host + " is already in " + hosts_path());
        std::string command = RUK_TRY(remote_command({words.begin() + 2, words.end()}));
        entries.push_back(HostEntry{host, std::move(command)});
        RUK_TRY(write_hosts(entries));
        return "added " + host + "; ruk will connect to it when it starts (saved in " + hosts_path() + ")";
    }
    if (words.size() == 2 && words[0] == "disconnect") {
        auto entries = read_hosts();
        // Removes every entry with that exact host text, and the file is rewritten only when at
        // least one went.
        const auto removed = std::erase_if(entries, [&](const HostEntry& e) { return e.host == words[1]; });
        if (removed == 0) return fail(words[1] + " is not in " + hosts_path());
        RUK_TRY(write_hosts(entries));
        return "removed " + words[1];
    }
    // Any other command, or a known one with the wrong number of words, ends here.
    return fail("no server running");
}

}  // namespace ruk
