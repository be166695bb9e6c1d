// The notifiers' command lines byte for byte, the terminal sequence's
// sanitising, the choice of notifier, the setting file, and real programs
// started (and failing to start) without blocking.
#include "notify/notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "server/alerts.h"
#include "server/server.h"
#include "server_fixture.h"
#include "test_support.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// Copies the bytes into a std::string so that EXPECT_EQ can compare them with a text literal and
// print both readably when they differ.
std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Notify, Base64AndUtf16MatchTheStandards) {
    // RFC 4648's vectors, padding included.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x80", "//6A"},
    };
    // Three input bytes make four Base64 characters, so inputs of length 1 and 2 modulo 3 end in
    // two and one '=' ("f" gives "Zg==", "fo" gives "Zm8="). The last vector has bytes at or above
    // 0x80, which an encoder reading chars as signed would get wrong.
    for (const auto& [in, want] : vectors) EXPECT_EQ(base64_encode(in), want) << in;
    // A surrogate pair for the character outside the first plane.
    EXPECT_EQ(utf16le("a€😀"), (std::vector<uint8_t>{97, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
}

// The title and body go into the script as Base64 of their UTF-8, so quotes, non-ASCII letters and
// emoji never appear inside a PowerShell string literal. The whole script is then passed to the
// program as Base64 of its UTF-16LE form.
TEST(Notify, PowerShellToastCarriesTitleAndBodyAsBase64Utf8) {
    // The body mixes two-, three- and four-byte UTF-8 sequences, so the decoding inside the script
    // is exercised beyond ASCII.
    const std::string title = "proj-claude needs input", body = "proj (main) — «ü» 😀";
    // Item(0) of the ToastText02 template receives the title and Item(1) the body, each rebuilt
    // from Base64 by UTF8.GetString.
    const std::string script =
        "$m = [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
        "WindowsRuntime]\n"
        "$x = $m::GetTemplateContent([Windows.UI.Notifications.ToastTemplateType]::ToastText02)\n"
        "$t = $x.GetElementsByTagName('text')\n"
        "[void]$t.Item(0).AppendChild($x.CreateTextNode([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
        "'cHJvai1jbGF1ZGUgbmVlZHMgaW5wdXQ='))))\n"
        "[void]$t.Item(1).AppendChild($x.CreateTextNode([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
        "'cHJvaiAobWFpbikg4oCUIMKrw7zCuyDwn5iA'))))\n"
        "$m::CreateToastNotifier('{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe')"
        ".Show([Windows.UI.Notifications.ToastNotification]::new($x))";
    // Compared byte for byte: a single changed character in the template would make the encoded
    // command below differ too.
    EXPECT_EQ(powershell_toast_script(title, body), script);

    // The script as UTF-16LE in Base64, computed independently.
    const std::string encoded =
        "JABtACAAPQAgAFsAVwBpAG4AZABvAHcAcwAuAFUASQAuAE4AbwB0AGkAZgBpAGMAYQB0AGkAbwBuAHMALgBUAG8AYQBzAHQATgBv"
        "AHQAaQBmAGkAYwBhAHQAaQBvAG4ATQBhAG4AYQBnAGUAcgAsACAAVwBpAG4AZABvAHcAcwAuAFUASQAuAE4AbwB0AGkAZgBpAGMA"
        "YQB0AGkAbwBuAHMALAAgAEMAbwBuAHQAZQBuAHQAVAB5AHAAZQAgAD0AIABXAGkAbgBkAG8AdwBzAFIAdQBuAHQAaQBtAGUAXQAK"
        "ACQAeAAgAD0AIAAkAG0AOgA6AEcAZQB0AFQAZQBtAHAAbABhAHQAZQBDAG8AbgB0AGUAbgB0ACgAWwBXAGkAbgBkAG8AdwBzAC4A"
        "VQBJAC4ATgBvAHQAaQBmAGkAYwBhAHQAaQBvAG4AcwAuAFQAbwBhAHMAdABUAGUAbQBwAGwAYQB0AGUAVAB5AHAAZQBdADoAOgBU"
        "AG8AYQBzAHQAVABlAHgAdAAwADIAKQAKACQAdAAgAD0AIAAkAHgALgBHAGUAdABFAGwAZQBtAGUAbgB0AHMAQgB5AFQAYQBnAE4A"
        "YQBtAGUAKAAnAHQAZQB4AHQAJwApAAoAWwB2AG8AaQBkAF0AJAB0AC4ASQB0AGUAbQAoADAAKQAuAEEAcABwAGUAbgBkAEMAaABp"
        "AGwAZAAoACQAeAAuAEMAcgBlAGEAdABlAFQAZQB4AHQATgBvAGQAZQAoAFsAVABlAHgAdAAuAEUAbgBjAG8AZABpAG4AZwBdADoA"
        "OgBVAFQARgA4AC4ARwBlAHQAUwB0AHIAaQBuAGcAKABbAEMAbwBuAHYAZQByAHQAXQA6ADoARgByAG8AbQBCAGEAcwBlADYANABT"
        "AHQAcgBpAG4AZwAoACcAYwBIAEoAdgBhAGkAMQBqAGIARwBGADEAWgBHAFUAZwBiAG0AVgBsAFoASABNAGcAYQBXADUAdwBkAFgA"
        "UQA9ACcAKQApACkAKQAKAFsAdgBvAGkAZABdACQAdAAuAEkAdABlAG0AKAAxACkALgBBAHAAcABlAG4AZABDAGgAaQBsAGQAKAAk"
        "AHgALgBDAHIAZQBhAHQAZQBUAGUAeAB0AE4AbwBkAGUAKABbAFQAZQB4AHQALgBFAG4AYwBvAGQAaQBuAGcAXQA6ADoAVQBUAEYA"
        "OAAuAEcAZQB0AFMAdAByAGkAbgBnACgAWwBDAG8AbgB2AGUAcgB0AF0AOgA6AEYAcgBvAG0AQgBhAHMAZQA2ADQAUwB0AHIAaQBu"
        "AGcAKAAnAGMASABKAHYAYQBpAEEAbwBiAFcARgBwAGIAaQBrAGcANABvAEMAVQBJAE0ASwByAHcANwB6AEMAdQB5AEQAdwBuADUA"
        "aQBBACcAKQApACkAKQAKACQAbQA6ADoAQwByAGUAYQB0AGUAVABvAGEAcwB0AE4AbwB0AGkAZgBpAGUAcgAoACcAewAxAEEAQwAx"
        "ADQARQA3ADcALQAwADIARQA3AC0ANABFADUARAAtAEIANwA0ADQALQAyAEUAQgAxAEEARQA1ADEAOQA4AEIANwB9AFwAVwBpAG4A"
        "ZABvAHcAcwBQAG8AdwBlAHIAUwBoAGUAbABsAFwAdgAxAC4AMABcAHAAbwB3AGUAcgBzAGgAZQBsAGwALgBlAHgAZQAnACkALgBT"
        "AGgAbwB3ACgAWwBXAGkAbgBkAG8AdwBzAC4AVQBJAC4ATgBvAHQAaQBmAGkAYwBhAHQAaQBvAG4AcwAuAFQAbwBhAHMAdABOAG8A"
        "dABpAGYAaQBjAGEAdABpAG8AbgBdADoAOgBuAGUAdwAoACQAeAApACkA";
    // -EncodedCommand takes Base64 of UTF-16LE, which is why the argument is compared with the
    // independently encoded text rather than with the script itself; -NoProfile and
    // -NonInteractive always precede it.
    EXPECT_EQ(notifier_arguments(NotifierKind::PowerShell, title, body),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", encoded}));
}

TEST(Notify, NotifySendAndOsascriptArguments) {
    struct Case {
        std::string_view in, escaped;
    };
    // Each case pairs a raw text with the markup-escaped text notify-send must receive; non-ASCII
    // letters pass through unchanged.
    const Case cases[] = {
        {"a & b <i>x</i>", "a &amp; b &lt;i&gt;x&lt;/i&gt;"},
        {"&lt; stays text", "&amp;lt; stays text"},  // "&" first, or the entity would be undone
        {"plain ü", "plain ü"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_markup(c.in), c.escaped) << c.in;

    // The "--" ends option parsing, so a title that begins "-t" is taken as text and not as an
    // option. Both texts are escaped as markup first.
    EXPECT_EQ(notifier_arguments(NotifierKind::NotifySend, "-t <b>", "x&y"),
              (std::vector<std::string>{"--app-name=ruk", "--", "-t &lt;b&gt;", "x&amp;y"}));
    // osascript gets the texts as they are: they are arguments, not script.
    EXPECT_EQ(notifier_arguments(NotifierKind::Osascript, "a \"b\" <c>", "d"),
              (std::vector<std::string>{"-e", "on run argv", "-e",
                                        "display notification (item 2 of argv) with title (item 1 of argv)", "-e",
                                        "end run", "--", "a \"b\" <c>", "d"}));
    // The terminal notifier runs no program, so it has no command line at all.
    EXPECT_TRUE(notifier_arguments(NotifierKind::Terminal, "a", "b").empty());
}

// The sequence is ESC ] 777 ; notify ; title ; body ESC \, so a ';' in either text would start a
// new field and a control character could end the sequence early. Both become blanks instead.
TEST(Notify, TerminalSequenceCannotBeEndedOrExtendedByItsTexts) {
    struct Case {
        std::string_view title, body, want;
    };
    const Case cases[] = {
        {"ruk test", "body", "\x1b]777;notify;ruk test;body\x1b\\"},
        {"a;b", "c;d", "\x1b]777;notify;a b;c d\x1b\\"},
        // ESC, BEL, DEL, tab, LF and the C1 controls (U+0085, U+009C) each become one blank.
        {"x\x1b\\y\x07",
         "1\t2\n3\x7f"
         "4\u0085"
         "5\u009c"
         "6",
         "\x1b]777;notify;x \\y ;1 2 3 4 5 6\x1b\\"},
        {"é ✓ 😀", "\u00a0kept", "\x1b]777;notify;é ✓ 😀;\u00a0kept\x1b\\"},
    };
    // The title is streamed on failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(osc777_sequence(c.title, c.body), c.want) << c.title;
}

TEST(Notify, DisplayNames) {
    const std::pair<NotifierKind, std::string_view> names[] = {
        {NotifierKind::PowerShell, "Windows notifications"},
        {NotifierKind::NotifySend, "notify-send"},
        {NotifierKind::Osascript, "Notification Center"},
        {NotifierKind::Terminal, "the attached terminal (bell and OSC 777)"},
    };
    // The program path "x" plays no part in the name, which depends only on the kind.
    for (const auto& [kind, name] : names) EXPECT_EQ(notifier_display_name({kind, "x"}), name);
}

// Points XDG_CONFIG_HOME into a fresh temporary directory, so the setting file lives under it and
// the real configuration is never touched.
class NotifyFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir / "cfg"};
    // The path the setting is expected at: the configuration base, then ruk/notify.
    std::string setting() const { return dir / "cfg/ruk/notify"; }

    // An executable script in dir/bin.
    void program(const std::string& name, const std::string& body) {
        ::mkdir((dir / "bin").c_str(), 0755);
        const std::string path = dir / ("bin/" + name);
        // Each call writes a shell script with a shebang and marks it executable, so a PATH lookup
        // finds it and can start it. The mkdir before it may fail once bin exists, which lets the
        // fixture add several programs.
        test::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
};

// Only a file whose content is "off", once surrounding whitespace is trimmed, turns notifications
// off; a missing or unreadable file means on.
TEST_F(NotifyFiles, SettingFileIsOnUnlessItSaysExactlyOff) {
    EXPECT_TRUE(notifications_enabled()) << "no file";
    // Writing off creates cfg/ruk, which the fresh temporary directory does not have yet.
    ASSERT_TRUE(set_notifications_enabled(false)) << "creates the missing directories";
    EXPECT_EQ(test::read_file(setting()), "off\n");
    EXPECT_FALSE(notifications_enabled());

    struct Case {
        std::string_view content;
        bool on;
    };
    // "  off\r\n\t" is off because whitespace, including CR and tab, is trimmed. "Off" and "OFF\n"
    // stay on because the comparison is case-sensitive, and "off off" stays on because the whole
    // content must be that one word.
    const Case cases[] = {
        {"off", false}, {"  off\r\n\t", false}, {"Off", true}, {"OFF\n", true}, {"off off", true},
        {"", true},     {"on", true},           {"of", true},
    };
    for (const auto& c : cases) {
        test::write_file(setting(), std::string(c.content));
        EXPECT_EQ(notifications_enabled(), c.on) << '"' << c.content << '"';
    }

    // Turning notifications on deletes the file rather than writing "on", so the default state
    // needs no file.
    ASSERT_TRUE(set_notifications_enabled(true));
    EXPECT_NE(::access(setting().c_str(), F_OK), 0) << "on removes the file";
    // Calling it again with the file already gone still succeeds, so turning on is idempotent.
    EXPECT_TRUE(set_notifications_enabled(true)) << "a missing file is no error";

    // Unreadable: a directory where the file should be counts as on.
    ASSERT_EQ(::mkdir(setting().c_str(), 0755), 0);
    // A directory at the setting path cannot be read as a file, and that counts as on, not as an
    // error.
    EXPECT_TRUE(notifications_enabled());
    auto off = set_notifications_enabled(false);
    ASSERT_FALSE(off);
    // The failure message names the setting path, so the user can see which path to remove.
    EXPECT_NE(off.error().message.find(setting()), std::string::npos) << off.error().message;
}

TEST_F(NotifyFiles, SettingCannotBeStoredUnderAFile) {
    // This shadows the fixture's variable with a regular file, so the directories for the setting
    // cannot be created beneath it.
    test::ScopedEnv config_file{"XDG_CONFIG_HOME", dir / "plain"};
    test::write_file(dir / "plain", "x");
    auto off = set_notifications_enabled(false);
    ASSERT_FALSE(off);
    EXPECT_NE(off.error().message.find("plain"), std::string::npos) << off.error().message;
}

// Under WSL the PowerShell toast would be chosen ahead of notify-send, so the test skips there
// rather than fail.
TEST_F(NotifyFiles, ChoiceFollowsPathAndTheGraphicalSession) {
    if (::access("/proc/sys/fs/binfmt_misc/WSLInterop", F_OK) == 0 ||
        ::access("/proc/sys/fs/binfmt_misc/WSLInterop-late", F_OK) == 0)
        GTEST_SKIP() << "under WSL the toast wins";
    program("notify-send", "exit 0");
    // PATH holds only the fake program's directory, so the lookup cannot find a notify-send
    // installed on the host.
    test::ScopedEnv path{"PATH", dir / "bin"};
    struct Case {
        const char* variable;  // the one desktop variable set, or none
        NotifierKind want;
    };
    // Any one of the three desktop variables is enough to pick notify-send; with none set the
    // terminal is used, even though notify-send is on PATH.
    const Case cases[] = {
        {nullptr, NotifierKind::Terminal},
        {"DISPLAY", NotifierKind::NotifySend},
        {"WAYLAND_DISPLAY", NotifierKind::NotifySend},
        {"DBUS_SESSION_BUS_ADDRESS", NotifierKind::NotifySend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "none");
        // All three variables are unset at the start of each iteration and restored when it ends,
        // so one case never leaks into the next.
        test::ScopedEnv display{"DISPLAY", std::nullopt}, wayland{"WAYLAND_DISPLAY", std::nullopt},
            dbus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
        // Left empty in the case with no desktop variable, so nothing extra is set.
        std::optional<test::ScopedEnv> set;
        if (c.variable) set.emplace(c.variable, ":9");
        const Notifier got = choose_notifier();
        EXPECT_EQ(got.kind, c.want);
        if (c.want == NotifierKind::NotifySend) {
            // The chosen notifier holds the full path that the PATH lookup found, not the bare
            // name.
            EXPECT_EQ(got.program, dir / "bin/notify-send");
        }
    }
    // A desktop without notify-send on PATH: the terminal.
    {
        // PATH names a directory that does not exist, so a desktop alone is not enough and the
        // terminal is chosen.
        test::ScopedEnv display{"DISPLAY", ":9"}, empty_path{"PATH", dir / "nothing"};
        EXPECT_EQ(choose_notifier().kind, NotifierKind::Terminal);
    }
    // powershell.exe on PATH comes first.
    program("powershell.exe", "exit 0");
    test::ScopedEnv display{"DISPLAY", ":9"};
    // Both programs are on PATH and DISPLAY is set, yet powershell.exe is chosen, so it is checked
    // before notify-send.
    EXPECT_EQ(choose_notifier(), (Notifier{NotifierKind::PowerShell, dir / "bin/powershell.exe"}));
}

TEST_F(NotifyFiles, NotifySendIsRunWithItsArgumentsAndAnEmptyBodyBecomesRuk) {
    // The fake records its arguments NUL-separated, then marks that it is done
    // (with builtins only: PATH holds nothing else).
    program("notify-send", "printf '%s\\0' \"$@\" > \"$0.args\"; : > \"$0.done\"");
    // DISPLAY is set so that choose_notifier picks notify-send, which the assertion below confirms
    // before anything is sent.
    test::ScopedEnv path{"PATH", dir / "bin"}, display{"DISPLAY", ":9"};
    Server server;
    server.alerts.notifier = choose_notifier();
    ASSERT_EQ(server.alerts.notifier.kind, NotifierKind::NotifySend);

    // printf '%s\0' ends every argument with a NUL, so each find locates a terminator and i moves
    // past it: "a\0b\0" gives {"a", "b"}, and an empty file gives no arguments.
    auto arguments = [&] {
        const std::string raw = test::read_file(dir / "bin/notify-send.args");
        std::vector<std::string> out;
        for (size_t i = 0; i < raw.size();) {
            const size_t end = raw.find('\0', i);
            out.push_back(raw.substr(i, end - i));
            i = end + 1;
        }
        return out;
    };
    // send_notification starts the program without waiting for it, so the test polls for the done
    // marker before reading the arguments.
    send_notification(server, "2 agents need attention", "a <b> needs input\nc & d is done");
    ASSERT_TRUE(test::wait_for([&] { return ::access((dir / "bin/notify-send.done").c_str(), F_OK) == 0; }));
    // The newline in the body reaches notify-send unchanged, while '<', '>' and '&' arrive as
    // entities.
    EXPECT_EQ(arguments(), (std::vector<std::string>{"--app-name=ruk", "--", "2 agents need attention",
                                                     "a &lt;b&gt; needs input\nc &amp; d is done"}));

    ::unlink((dir / "bin/notify-send.done").c_str());
    // The marker was removed first so that the wait cannot be satisfied by the previous run. An
    // empty body is sent as "ruk", as the expected arguments show.
    send_notification(server, "fix-codex is done", "");
    ASSERT_TRUE(test::wait_for([&] { return ::access((dir / "bin/notify-send.done").c_str(), F_OK) == 0; }));
    EXPECT_EQ(arguments(), (std::vector<std::string>{"--app-name=ruk", "--", "fix-codex is done", "ruk"}));
}

// A program path that does not exist must not throw or block; the failure is reported as a single
// stderr line that names the path.
TEST(NotifyPrograms, AProgramThatCannotStartLeavesALogLine) {
    Server server;
    server.alerts.notifier = {NotifierKind::NotifySend, "/nonexistent/notify-send"};
    ::testing::internal::CaptureStderr();
    send_notification(server, "t", "b");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 is a starts-with test: the line must begin with the prefix.
    EXPECT_EQ(log.rfind("ruk: couldn't show a notification: ", 0), 0u) << log;
    EXPECT_NE(log.find("/nonexistent/notify-send"), std::string::npos) << log;
    // The message ends in a newline, so it never runs into the next log line.
    EXPECT_EQ(log.back(), '\n');
}

TEST(NotifyPrograms, TheTerminalNotifierWritesToTheAttachedClientOnly) {
    Server server;
    server.alerts.notifier = {NotifierKind::Terminal, ""};
    // With no client attached the sequence has nowhere to go, and the call reports this by
    // returning nullopt instead of a name.
    EXPECT_EQ(send_notification(server, "nobody", "attached"), std::nullopt) << "went nowhere, and says so";

    Fd theirs = test::attach_socket_client(server);
    // Once a client is attached, the return value is the display name of the notifier that was
    // used.
    EXPECT_EQ(send_notification(server, "a;b", ""), "the attached terminal (bell and OSC 777)");

    protocol::FrameReader reader(theirs.get());
    auto message = protocol::read_server_message(reader);
    // The read result and the message inside it must both hold a value before they are
    // dereferenced twice below.
    ASSERT_TRUE(message && *message);
    const auto* output = std::get_if<protocol::server::Output>(&**message);
    ASSERT_TRUE(output);
    // The bell first: tmux and plain terminals show it, where OSC 777 is ignored.
    EXPECT_EQ(text_of(output->bytes), "\a\x1b]777;notify;a b;ruk\x1b\\");
}

}  // namespace
}  // namespace ruk
