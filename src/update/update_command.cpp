/*
 * Implements "ruk update" and the version report. Each subcommand first finds the release: it
 * takes the update source, then fetches and parses its manifest. A bare "update" installs a newer
 * build and then offers the running server an upgrade. "check" only compares builds, and "on" and
 * "off" write the setting. report_versions prints the client's version and then asks the server
 * over its socket.
 */
#include "update/update_command.h"

#include <variant>

#include "paths.h"
#include "protocol/messages.h"
#include "sys/sys.h"
#include "texts.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/setting.h"
#include "update/upgrade.h"
#include "util/print.h"

namespace ruk {

namespace {

constexpr std::string_view NO_SOURCE = "this build of ruk has no update source (it was built without RUK_UPDATE_URL)";

struct Found {
    std::string address;
    Manifest manifest;
};

// There is no fetch when neither the environment nor the build names a source.
Result<Found> find_release() {
    auto address = update_source();
    if (!address) return fail(std::string(NO_SOURCE));
    auto manifest = RUK_TRY(fetch_manifest(*address));
    return Found{std::move(*address), std::move(manifest)};
}

Result<void> install() {
    const auto [address, manifest] = RUK_TRY(find_release());
    // A manifest whose build is equal to or below this build's is never installed. For example, a
    // manifest build of 41 against a BUILD_NUMBER of 42 prints "already up to date".
    if (manifest.build <= BUILD_NUMBER) {
        print_out("already up to date: " + version_line() + "\n");
        return {};
    }
    const std::string release = release_line(manifest);
    print_out("downloading " + release + "... ");
    // The line is flushed before the download, which can take a while, so the user sees what is
    // happening.
    flush_out();
    const auto download = RUK_TRY(choose_download(manifest, address));
    const auto executable = RUK_TRY(installed_executable());
    // The download must report exactly manifest.build when run, not merely a newer build.
    const auto installed = RUK_TRY(install_download(executable, download, manifest.build));

    print_out("ok\ninstalled at " + executable + " (the previous ruk is kept as " + installed.kept + ")\n" +
              "  was: " + installed.was + "\n" + "  now: " + release + "\n");
    // An empty answer means no server took the offer. The answer "upgrading" means it switched,
    // and any other text is shown as the server gave it.
    const auto answer = offer_upgrade(executable, manifest.build);
    if (!answer) print_out("no server running; the next `ruk` starts the new one\n");
    else if (*answer == "upgrading") print_out("the running server switched to it; every window kept\n");
    else print_out("the running server said: " + *answer + "\n");
    return {};
}

Result<void> check() {
    const auto [address, manifest] = RUK_TRY(find_release());
    print_out("this is " + version_line() + "\n");
    if (manifest.build <= BUILD_NUMBER) {
        print_out("up to date (latest is " + release_line(manifest) + ")\n");
    } else {
        print_out("available: " + release_line(manifest) + " from " + address + "\n" +
                  "run `ruk update` to install it\n");
    }
    return {};
}

Result<void> switch_checks(bool on) {
    RUK_TRY(set_update_checks_enabled(on));
    print_out(std::string("automatic update checks are ") + (on ? "on" : "off") + "\n");
    return {};
}

// The running server's version line, or why there is none.
std::string server_version() {
    const std::string not_running = "not running";
    auto path = socket_path();
    if (!path) return not_running;
    auto conn = sys::connect_unix(*path);
    if (!conn) return not_running;
    if (!protocol::write_client_message(conn->get(), protocol::client::Command{{"version"}})) return not_running;
    protocol::FrameReader reader(conn->get());
    auto message = protocol::read_server_message(reader);
    // A failure to connect, write or read reads as "not running", and so does a message that is
    // absent.
    if (!message || !*message) return not_running;
    const auto* reply = std::get_if<protocol::server::Reply>(&**message);
    // A reply that is not ok, or a message of another kind, falls through to the older-server
    // text.
    if (reply && reply->ok) return reply->text;
    // What a server from before the upgrade request answers to "version".
    return "an older ruk, from before upgrades in place";
}

}  // namespace

// A subcommand must stand alone, so "check now" gets the usage text.
Result<void> run_update_command(const std::vector<std::string>& args) {
    if (args.empty()) return install();
    if (args.size() == 1 && args[0] == "check") return check();
    if (args.size() == 1 && args[0] == "on") return switch_checks(true);
    if (args.size() == 1 && args[0] == "off") return switch_checks(false);
    return fail("usage: ruk update [check|on|off]");
}

void report_versions() {
    print_out("client: " + version_line() + "\n");
    // Flushed so the client line is written before offer_own_build runs.
    flush_out();
    offer_own_build();
    print_out("server: " + server_version() + "\n");
}

}  // namespace ruk
