// The saved machines: the file's format both ways, and `hosts`, `connect`
// and `disconnect` as they edit it while no server runs.
#include "hosts/hosts_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hosts/host_names.h"
#include "test_support.h"

namespace ruk {
namespace {

using Entries = std::vector<HostEntry>;

// parse_hosts takes a host and then, after the first blank or tab, the rest of the line as the
// remote command, which is "ruk" when absent. Indented "#" lines and blank lines are skipped.
// Hosts beginning with '-' are skipped, as are hosts that are not valid ssh destinations, while
// bracketed IPv6 forms pass. Unicode white space trims and separates like ASCII blanks, and
// duplicates stay. A single invalid UTF-8 byte anywhere makes the whole result empty, not just
// that line.
TEST(HostsFormat, Reading) {
    struct Case {
        std::string name, text;
        Entries want;
    };
    const Case cases[] = {
        {"host alone", "box\n", {{"box", "ruk"}}},
        {"tab before a command with blanks",
         "me@box\t/opt/ruk/bin/ruk  --flag x\n",
         {{"me@box", "/opt/ruk/bin/ruk  --flag x"}}},
        {"CRLF and no final newline", "a\r\nb ruk2\r\nc", {{"a", "ruk"}, {"b", "ruk2"}, {"c", "ruk"}}},
        {"comments, blank lines, option-like host",
         "  # indented comment\n\n   \n-oProxyCommand=x ruk\n#box\nok\n",
         {{"ok", "ruk"}}},
        {"invalid destinations skipped",
         "bad/host\nb\"q\nhé\n[fe80::1] ruk\nu@[fe80::1]:22\n",
         {{"[fe80::1]", "ruk"}, {"u@[fe80::1]:22", "ruk"}}},
        {"unicode white space trims and cuts", "\u3000box\u00a0ruk --x\u2003\n", {{"box", "ruk --x"}}},
        {"duplicates kept", "a\na x\n", {{"a", "ruk"}, {"a", "x"}}},
        {"not UTF-8", "a\n\xff\nb\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_hosts(c.text), c.want);
    }
}

// format_hosts writes a header comment and then one line per entry. It leaves the command off when
// it is "ruk" and keeps duplicates in order. Parsing that text gives the same entries back, since
// the header reads as a comment.
TEST(HostsFormat, WritingRoundTrips) {
    const Entries entries{{"box", "ruk"}, {"me@build-7.example.com", "/opt/ruk --x"}, {"box", "ruk2"}};
    const std::string text = format_hosts(entries);
    EXPECT_EQ(text,
              "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\n"
              "box\n"
              "me@build-7.example.com /opt/ruk --x\n"
              "box ruk2\n");
    EXPECT_EQ(parse_hosts(text), entries);
    // Even an empty list writes the header, so the file always explains its own format.
    EXPECT_EQ(format_hosts({}), "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\n");
}

// Each test gets a fresh temporary directory with XDG_CONFIG_HOME pointed at its "cfg"
// subdirectory, so the hosts file lives at cfg/ruk/hosts inside it.
class OfflineHosts : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir / "cfg"};
    std::string path = dir / "cfg/ruk/hosts";

    // Folds the expected-style result into a single string prefixed "ok: " or "error: ", so each
    // step's reply compares as one value.
    static std::string run(const std::vector<std::string>& words) {
        auto result = offline_hosts_command(words);
        return result ? "ok: " + *result : "error: " + result.error().message;
    }
};

TEST_F(OfflineHosts, ConnectListDisconnect) {
    // The hosts path follows XDG_CONFIG_HOME.
    EXPECT_EQ(hosts_path(), path);
    const std::string none = "ok: no machines configured (add one with: ruk connect HOST)";
    // The steps run in order against one file, and later ones depend on earlier ones: adding "b" a
    // second time is refused because step two saved it. The remote command is checked for control
    // characters and UTF-8, and the host for being a valid ssh destination. "connect" or
    // "disconnect" without exactly one host, and "hosts" with an argument, are not handled offline
    // and answer "no server running". In the listing, the HOST column is as wide as the longest
    // host plus two blanks.
    const std::pair<std::vector<std::string>, std::string> steps[] = {
        {{"hosts"}, none},
        {{"connect", "b"}, "ok: added b; ruk will connect to it when it starts (saved in " + path + ")"},
        {{"connect", "me@build-7.xy", "/opt/ruk", "--x"},
         "ok: added me@build-7.xy; ruk will connect to it when it starts (saved in " + path + ")"},
        {{"connect", "b", "other"}, "error: b is already in " + path},
        {{"connect", "bad host"}, "error: 'bad host' is not a valid ssh destination"},
        {{"connect", "-oProxyCommand=x"}, "error: '-oProxyCommand=x' is not a valid ssh destination"},
        {{"connect", "u@[fe80::1]"},
         "ok: added u@[fe80::1]; ruk will connect to it when it starts (saved in " + path + ")"},
        {{"connect", "evil", "ruk\nx"}, "error: the remote command may not contain control characters"},
        {{"connect", "evil", "ruk\xff"}, "error: the remote command is not valid UTF-8"},
        {{"hosts"},
         "ok: HOST           STATUS\n"
         "b              not connected (ruk is not running)\n"
         "me@build-7.xy  not connected (ruk is not running)\n"
         "u@[fe80::1]    not connected (ruk is not running)"},
        {{"disconnect", "nope"}, "error: nope is not in " + path},
        {{"disconnect", "u@[fe80::1]"}, "ok: removed u@[fe80::1]"},
        {{"connect"}, "error: no server running"},
        {{"disconnect"}, "error: no server running"},
        {{"disconnect", "b", "c"}, "error: no server running"},
        {{"hosts", "x"}, "error: no server running"},
    };
    for (const auto& [words, want] : steps) {
        // The trace shows the command and its first argument, enough to tell the steps apart.
        SCOPED_TRACE(words.size() > 1 ? words[0] + " " + words[1] : words[0]);
        EXPECT_EQ(run(words), want);
    }
    // Only "b" and the second host remain. The removed entry is gone, and the refused steps wrote
    // nothing.
    EXPECT_EQ(test::read_file(path),
              "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\n"
              "b\n"
              "me@build-7.xy /opt/ruk --x\n");
}

TEST_F(OfflineHosts, NarrowHostsPadToFourAndDisconnectRemovesEveryLine) {
    ::mkdir((dir / "cfg").c_str(), 0700);
    ::mkdir((dir / "cfg/ruk").c_str(), 0700);
    test::write_file(path, "# mine\nx\nbuild-server\n  # note\nx other\n");
    // The HOST column is the longest host, "build-server" with 12 characters, plus two, which is
    // 14. Both "x" lines are listed because duplicates are kept.
    EXPECT_EQ(run({"hosts"}),
              "ok: HOST          STATUS\n"
              "x             not connected (ruk is not running)\n"
              "build-server  not connected (ruk is not running)\n"
              "x             not connected (ruk is not running)");
    // Disconnecting "x" removes every line for that host. The rewrite keeps only the standard
    // header, so the user's own comments are gone.
    EXPECT_EQ(run({"disconnect", "x"}), "ok: removed x");
    EXPECT_EQ(test::read_file(path), "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\nbuild-server\n");

    test::write_file(path, "a\n");
    // With only "a", the column is still "HOST" (4) plus two, which is 6.
    EXPECT_EQ(run({"hosts"}), "ok: HOST  STATUS\na     not connected (ruk is not running)");
}

// "cfg" is made a plain file, so creating cfg/ruk fails with "Not a directory". The error names
// that directory, and nothing is saved.
TEST_F(OfflineHosts, UnwritableDirectoryIsNamed) {
    test::write_file(dir / "cfg", "a file where the directory should be");
    const auto result = offline_hosts_command({"connect", "box"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "can't create " + dir / "cfg/ruk" + ": Not a directory");
    EXPECT_TRUE(read_hosts().empty());
}

// A missing file reads as empty. The test makes no directories, so write_hosts must create them to
// succeed.
TEST_F(OfflineHosts, UnreadableOrMissingFileIsEmpty) {
    EXPECT_TRUE(read_hosts().empty());
    ASSERT_TRUE(write_hosts({{"a", "ruk"}}));
    EXPECT_EQ(read_hosts(), (Entries{{"a", "ruk"}}));
    // A lone 0xC3 is a cut UTF-8 sequence, which empties the whole read even though "a" was valid.
    test::write_file(path, "a\n\xc3\n");
    EXPECT_TRUE(read_hosts().empty());
}

}  // namespace
}  // namespace ruk

namespace ruk {
namespace {

// status_in_brief turns long connection statuses into short sidebar text. An ssh error inside
// "connecting… (...)" wins over the "connecting…" part. Timeouts become "no answer for N s", with
// the number kept. "same server as m1 ..." shortens to "same as m1". A status with no known
// pattern, such as "server killed", just gets "unreachable: " in front.
TEST(StatusInBrief, FitsTheSidebar) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"connecting…", "connecting…"},
        {"ssh: connect to host m1 port 22: Connection refused", "unreachable: connection refused"},
        {"connecting… (ssh: connect to host m1 port 22: Connection refused)", "unreachable: connection refused"},
        {"no answer for 15 s", "unreachable: no answer for 15 s"},
        {"no answer from ruk on m4 within 30 s", "unreachable: no answer for 30 s"},
        {"ssh: Could not resolve hostname nowhere: Name or service not known", "unreachable: unknown host"},
        {"root@m1: Permission denied (publickey).", "unreachable: login refused"},
        {"sh: 1: ruk: not found", "unreachable: ruk not found there"},
        {"no answer from ruk on m1; is `ruk` installed there?", "unreachable: ruk not found there"},
        {"same server as m1 (rukm1@m1), which is connected already", "same as m1"},
        {"this is the machine ruk is running on", "this very machine"},
        {"server killed", "unreachable: server killed"},
    };
    for (auto [status, brief] : cases) EXPECT_EQ(status_in_brief(status), brief) << status;
}

}  // namespace
}  // namespace ruk
