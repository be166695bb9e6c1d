// What the server makes of its release checks: a log line for a failure, the
// newer release remembered for the status bar and the version command, and
// one desktop notification per build.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "frontend/panels.h"
#include "protocol/messages.h"
#include "server/alerts.h"
#include "server/commands.h"
#include "server/handlers.h"
#include "server/server.h"
#include "server/update_checks.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texts.h"
#include "ui/status_bar.h"

namespace ruk {
namespace {

// The event a successful check would deliver for a manifest with this version and build; the
// commit is fixed.
event::UpdateChecked found(std::string version, uint64_t build) {
    Manifest manifest{std::move(version), build, "abc1234", {}};
    return update_checked_event(manifest);
}

TEST(UpdateNotice, OneNotificationPerBuildAndTheNoticeFollowsTheLatestCheck) {
    test::TempDir config;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
    Server server;
    // With the terminal notifier, notifications go to the attached client as output bytes, read
    // from `theirs` at the end.
    server.alerts.notifier = {NotifierKind::Terminal, ""};
    Fd theirs = test::attach_socket_client(server);
    auto version_reply = [&] { return run_command(server, {"version"}, std::nullopt).text; };

    ::testing::internal::CaptureStderr();
    // A failed check is only logged to stderr with a prefix; it sets no available release.
    on_event(server, update_checked_event(fail("can't fetch x: curl failed")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ruk: update check: can't fetch x: curl failed\n");
    EXPECT_FALSE(server.core.available_release);

    on_event(server, found("0.1.5", BUILD_NUMBER + 1));
    EXPECT_EQ(server.core.available_release, "0.1.5");
    EXPECT_EQ(version_reply(), version_line() + "\nlatest: " +
                                   release_line({"0.1.5", BUILD_NUMBER + 1, "abc1234", {}}) + " (run `ruk update`)");
    EXPECT_NE(build_status_bar(server).line.find(" ruk 0.1.5 available: run ruk update "), std::string::npos);

    // Each build is announced once. A build no newer than the running one clears the notice, and
    // the newer build coming back restores the notice without a second notification.
    on_event(server, found("0.1.5", BUILD_NUMBER + 1));  // the same build: no second notification
    on_event(server, found("0.1.4", BUILD_NUMBER));  // not newer: the notice goes
    EXPECT_FALSE(server.core.available_release);
    EXPECT_EQ(version_reply(), version_line());
    EXPECT_EQ(build_status_bar(server).line.find("available"), std::string::npos);
    on_event(server, found("0.1.5", BUILD_NUMBER + 1));  // back, but already announced
    EXPECT_EQ(server.core.available_release, "0.1.5");

    // Notifications off: the notice still shows, the announcement is spent.
    ASSERT_TRUE(set_notifications_enabled(false));
    on_event(server, found("0.1.6", BUILD_NUMBER + 2));
    EXPECT_EQ(server.core.available_release, "0.1.6");
    ASSERT_TRUE(set_notifications_enabled(true));
    on_event(server, found("0.1.6", BUILD_NUMBER + 2));
    // Control characters become '?' in the notice; in the notification the ';' also becomes a
    // space, since ';' separates the fields of the notify sequence.
    on_event(server, found("0.1.7\x1b]0;x\x07", BUILD_NUMBER + 3));
    EXPECT_EQ(server.core.available_release, "0.1.7?]0;x?");
    // A final notification marks the end of the stream, so the loop below knows when to stop
    // reading.
    send_notification(server, "end", "");

    protocol::FrameReader reader(theirs.get());
    std::string shown;
    while (shown.find("end;ruk") == std::string::npos) {
        auto message = protocol::read_server_message(reader);
        ASSERT_TRUE(message && *message);
        if (const auto* output = std::get_if<protocol::server::Output>(&**message))
            shown.append(output->bytes.begin(), output->bytes.end());
    }
    EXPECT_EQ(shown,
              "\a\x1b]777;notify;ruk 0.1.5 is available;run `ruk update` to install it\x1b\\"
              "\a\x1b]777;notify;ruk 0.1.7?]0 x? is available;run `ruk update` to install it\x1b\\"
              "\a\x1b]777;notify;end;ruk\x1b\\");
}

}  // namespace
}  // namespace ruk
