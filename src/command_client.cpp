/*
 * Sends one command line to the running server over its Unix socket and turns its single Reply
 * into printed text and an Outcome. run_server_command first swaps the message of `send NAME -`
 * for standard input, then offers the own build, then connects. When nothing listens, only hosts,
 * connect, disconnect and notify still run, from local settings; every other command fails.
 * ask_server_quietly follows the same connect, write and read path, but folds every failure into
 * an empty optional and prints nothing.
 */
#include "command_client.h"

#include <cstdio>
#include <iterator>
#include <variant>

#include "hosts/hosts_file.h"
#include "notify/notify.h"
#include "paths.h"
#include "protocol/messages.h"
#include "sys/sys.h"
#include "update/upgrade.h"
#include "util/print.h"
#include "util/utf8.h"

namespace ruk {

namespace {

// Reads descriptor 0 in 64 KiB chunks until end of file. A read error, text longer than
// protocol::MAX_FRAME_PAYLOAD, or bytes that are not UTF-8 each fail instead of returning text.
Result<std::string> read_standard_input() {
    std::string text;
    uint8_t buffer[65536];
    while (true) {
        auto n = sys::read_some(0, buffer);
        if (!n) return fail("cannot read standard input: " + n.error().message);
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buffer), *n);
        // No message that large could be sent; stop before an endless input
        // (`< /dev/zero`) eats the machine's memory.
        if (text.size() > protocol::MAX_FRAME_PAYLOAD) return fail("message too large to send (64 MiB at most)");
    }
    // Any difference after passing through lenient_utf8 means some input bytes were not valid
    // UTF-8.
    if (lenient_utf8(text) != text) return fail("standard input is not valid UTF-8");
    return text;
}

// Success goes to standard output and failure to standard error with the "ruk: " prefix; empty
// text prints nothing either way but still decides the Outcome.
Outcome print_reply(bool ok, const std::string& text) {
    if (ok) {
        if (!text.empty()) print_out(text + "\n");
        return Outcome::Success;
    }
    if (!text.empty()) print_err("ruk: " + text + "\n");
    return Outcome::Failure;
}

Outcome print_result(const Result<std::string>& result) {
    return result ? print_reply(true, *result) : print_reply(false, result.error().message);
}

// Without a server, the notification setting is still there to show and change.
Result<std::string> offline_notify(const std::vector<std::string>& args) {
    // A single word shows the stored setting, and `on` or `off` writes it. `test` and anything
    // else get the usage line, because a test needs a running session.
    if (args.size() == 1)
        return std::string(notifications_enabled() ? "notifications are on" : "notifications are off");
    if (args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        RUK_TRY(set_notifications_enabled(args[1] == "on"));
        return "notifications are " + args[1];
    }
    return fail("usage: ruk notify [on|off|test]   (test needs a running session)");
}

// What a command can do with no server to run it.
Result<Outcome> run_offline(const std::vector<std::string>& args) {
    // Callers pass a non-empty list; run_server_command checks this before it calls here.
    const std::string& word = args.front();
    if (word == "hosts" || word == "connect" || word == "disconnect") return print_result(offline_hosts_command(args));
    if (word == "notify") return print_result(offline_notify(args));
    return fail("no server running");
}

}  // namespace

std::optional<std::string> ask_server_quietly(std::vector<std::string> args) {
    const auto path = socket_path();
    if (!path) return std::nullopt;
    auto conn = sys::connect_unix(*path);
    if (!conn || !protocol::write_client_message(conn->get(), protocol::client::Command{std::move(args)}))
        return std::nullopt;
    protocol::FrameReader reader(conn->get());
    auto message = protocol::read_server_message(reader);
    // A connection that closed without a frame, or any server message other than a Reply, counts
    // like a refusal.
    const auto* reply = message && *message ? std::get_if<protocol::server::Reply>(&**message) : nullptr;
    if (!reply || !reply->ok) return std::nullopt;
    return reply->text;
}

Result<Outcome> run_server_command(std::vector<std::string> args) {
    // Only the exact three-word form reads stdin, and it does so before connecting, so `send NAME
    // - more` sends the dash as text.
    if (args.size() == 3 && args[0] == "send" && args[2] == "-") args[2] = RUK_TRY(read_standard_input());
    offer_own_build();
    const auto path = RUK_TRY(socket_path());
    auto conn = sys::connect_unix(path);
    if (!conn) {
        // An empty command line has no offline form.
        if (args.empty()) return fail("no server running");
        return run_offline(args);
    }

    RUK_TRY(protocol::write_client_message(conn->get(), protocol::client::Command{std::move(args)}));
    protocol::FrameReader reader(conn->get());
    auto message = RUK_TRY(protocol::read_server_message(reader));
    // Here a connection closed without a message lands in the "unexpected reply" failure, not in
    // an empty result.
    const auto* reply = message ? std::get_if<protocol::server::Reply>(&*message) : nullptr;
    if (!reply) return fail("unexpected reply from server");
    return print_reply(reply->ok, reply->text);
}

}  // namespace ruk
