// The serving side of the peer protocol, driven through the loop's handlers:
// each peer's frames are read back from the other end of its socket, so the
// tests see exactly what another server would receive.
#include "remote/peers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "frontend/view.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "server/handlers.h"
#include "server/server.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texts.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

// The far end of one connection, read as another server reads it.
struct FarEnd {
    // The test's end of the socketpair; it is declared before the reader, so the reader is
    // destroyed first and never reads from a closed descriptor.
    Fd socket;
    std::unique_ptr<FrameReader> reader;

    // The next frame; nothing at the end of the stream or after 10 s.
    std::optional<ServerMessage> next() {
        // A frame needs both layers of the nested optional to be present; either one being empty
        // (end of stream, or the 10 s receive timeout set in hello) ends reading with nullopt.
        auto message = read_server_message(*reader);
        if (!message || !*message) return std::nullopt;
        return std::move(**message);
    }
};

// Each test gets a fresh Server with a fixed instance id and its own event channel; peers join
// through hello and their frames are drained with sent.
class PeersTest : public ::testing::Test {
protected:
    Server server;
    // Shared with the server core in the constructor; the destructor closes it after the windows
    // are cleared.
    EventSender events = std::make_shared<EventChannel>();

    PeersTest() {
        // Every Welcome carries this id, which is why the first test compares against exactly this
        // text.
        server.core.instance = "00112233445566aa";
        server.core.events = events;
    }
    ~PeersTest() override {
        server.local.windows.clear();
        events->close();
    }

    // A connection that says hello with `version`; the far end reads what the server sends.
    FarEnd hello(ConnId conn, uint32_t version = PROTOCOL_VERSION, peer_request::Hello said = {}) {
        // fds[0] is handed to the server as the peer's connection; fds[1] stays with the test as
        // the far end.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Bounds every read on the far end, so a frame that never comes fails the test instead of
        // hanging it.
        timeval timeout{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        FarEnd far{Fd(fds[1]), nullptr};
        far.reader = std::make_unique<FrameReader>(far.socket.get());
        (void)handle_event(server, event::PeerHello{conn, Fd(fds[0]), version, std::move(said)});
        // The hello is handled synchronously, so by now the welcome (and, for our version, the
        // window list) is already queued for this peer.
        return far;
    }
    void request(ConnId conn, PeerRequest r) {
        (void)handle_event(server, event::PeerRequestEvent{conn, std::move(r)});
    }

    // Everything a peer was sent until now: a marker is queued behind it and
    // read back, so nothing later can be missed and nothing is waited for.
    std::vector<ServerMessage> sent(ConnId conn, FarEnd& far) {
        // The marker goes through the peer's own outbound queue, so it arrives after everything
        // queued before it; if no peer has this conn, no marker is queued and reading runs to end
        // of stream or timeout, then reports a failure.
        for (auto& peer : server.remote.peers)
            if (peer.conn == conn) peer.queue->send(encode_server_message(server::Reply{true, "marker"}));
        std::vector<ServerMessage> out;
        while (auto m = far.next()) {
            // Stops at the first marker; the frames before it are returned in the order they were
            // sent.
            if (*m == ServerMessage{server::Reply{true, "marker"}}) return out;
            out.push_back(std::move(*m));
        }
        ADD_FAILURE() << "the marker never came";
        return out;
    }
};

// Keeps only the messages holding alternative T, in their original order.
template <class T>
std::vector<T> only(const std::vector<ServerMessage>& messages) {
    std::vector<T> out;
    for (const auto& m : messages)
        if (auto* x = std::get_if<T>(&m)) out.push_back(*x);
    return out;
}

// Unwraps the server::Peer messages into their events; other kinds, such as PeerOutput, are
// dropped.
std::vector<PeerEvent> peer_events(const std::vector<ServerMessage>& messages) {
    std::vector<PeerEvent> out;
    for (const auto& p : only<server::Peer>(messages)) out.push_back(p.event);
    return out;
}

TEST_F(PeersTest, HelloIsWelcomedAndAPeerOfOurVersionGetsTheList) {
    // One window, so the list sent after the welcome has one entry to check.
    test::add_window(server, 0, "build");
    FarEnd far = hello(1);
    const auto got = peer_events(sent(1, far));
    ASSERT_EQ(got.size(), 2u);
    // The welcome reports protocol version 2, the instance id set in the constructor, the feature
    // names in this order, and the build and release.
    EXPECT_EQ(got[0], (PeerEvent{peer_event::Welcome{.version = 2,
                                                     .instance = "00112233445566aa",
                                                     .features = {"new-agent", "move-window", "heartbeat",
                                                                  "request-ids", "send", "input-ids", "cancel"},
                                                     .build = BUILD_NUMBER,
                                                     .release = "0.1.4"}}));
    const auto* list = std::get_if<peer_event::Windows>(&got[1]);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->windows.size(), 1u);
    EXPECT_EQ(list->windows[0].name, "build");

    // Another version is told ours, then let go; it never becomes a peer.
    FarEnd old = hello(2, 1);
    auto first = old.next();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<server::Peer>(*first));
    EXPECT_TRUE(std::holds_alternative<peer_event::Welcome>(std::get<server::Peer>(*first).event));
    // The second read gets end of stream, not a list.
    EXPECT_FALSE(old.next()) << "the connection ends after the welcome";
    // Only conn 1 was kept as a peer.
    EXPECT_EQ(server.remote.peers.size(), 1u);
    // Its requests change nothing.
    request(2, peer_request::Rename{.window = 0, .name = "taken", .request = std::nullopt});
    // Conn 2 was never made a peer, so its rename was ignored and the window keeps its name.
    EXPECT_EQ(find_window(server.local, 0)->name, "build");
}

TEST_F(PeersTest, TheListGoesOnlyToPeersWhoseCopyIsOld) {
    Window& w = test::add_window(server, 0, "api");
    FarEnd a = hello(1);
    (void)sent(1, a);
    // Two publishes with no change in between send nothing, because each peer's copy already
    // matches the current list.
    publish_windows(server);
    publish_windows(server);
    EXPECT_TRUE(sent(1, a).empty()) << "an unchanged list is not sent again";

    // The newcomer's hello sends the list to it alone.
    FarEnd b = hello(2);
    EXPECT_EQ(only<server::Peer>(sent(2, b)).size(), 2u) << "welcome and list for the newcomer";
    EXPECT_TRUE(sent(1, a).empty()) << "the newcomer's arrival does not resend to the others";

    // An agent in a directory whose name is not valid text does not hold
    // the list back.
    w.agent.emplace();
    w.agent->location = Location{"/src/caf\xe9", std::nullopt};
    w.name = "web";
    publish_windows(server);
    // Each peer receives exactly one new list.
    for (auto [conn, far] : {std::pair{ConnId{1}, &a}, std::pair{ConnId{2}, &b}}) {
        const auto got = peer_events(sent(conn, *far));
        ASSERT_EQ(got.size(), 1u);
        const auto& sent_window = std::get<peer_event::Windows>(got[0]).windows.at(0);
        EXPECT_EQ(sent_window.name, "web");
        ASSERT_TRUE(sent_window.agent && sent_window.agent->location);
        // The invalid byte becomes U+FFFD instead of the list being withheld.
        EXPECT_EQ(sent_window.agent->location->root, "/src/caf\uFFFD");
    }
}

TEST_F(PeersTest, WhatAWindowTellsPeers) {
    Window& agent = test::add_window(server, 4, "proj-pi");
    agent.agent.emplace();
    agent.agent->runtime = Runtime::Other;
    agent.agent->state = AgentState::NeedsInput;
    agent.agent->location = Location{.root = "/src/proj", .branch = "main"};
    const auto now = std::chrono::steady_clock::now();
    // One message queued 121 s ago is past the 120 s limit, which makes the window overdue; the
    // second one is fresh.
    agent.queue.push_back({.text = "a", .sender = std::nullopt, .queued_at = now - 121s});
    agent.queue.push_back({.text = "b", .sender = std::nullopt, .queued_at = now});
    // Window 5 is added without a name.
    Window& fresh = test::add_window(server, 5);
    fresh.agent.emplace();
    fresh.agent->runtime = Runtime::Codex;
    fresh.agent->state = AgentState::Working;
    // Its only message is 100 s old, under the limit, so it is not overdue.
    fresh.queue.push_back({.text = "c", .sender = std::nullopt, .queued_at = now - 100s});

    // Runtime::Other is reported as "other" and NeedsInput as "needs_input"; queued counts both
    // messages, whatever their age.
    EXPECT_EQ(window_info(agent), (WindowInfo{.id = agent.id,
                                              .index = 4,
                                              .name = "proj-pi",
                                              .process = "?",
                                              .agent = AgentInfo{.kind = "other",
                                                                 .state = "needs_input",
                                                                 .location = Location{"/src/proj", "main"},
                                                                 .queued = 2,
                                                                 .overdue = true}}));
    const WindowInfo info = window_info(fresh);
    ASSERT_TRUE(info.agent);
    // An unnamed window sends no name, and an agent without a location sends none.
    EXPECT_EQ(info.name, std::nullopt);
    EXPECT_EQ(info.agent->kind, "codex");
    EXPECT_EQ(info.agent->state, "working");
    EXPECT_EQ(info.agent->location, std::nullopt);
    EXPECT_EQ(info.agent->queued, 1u);
    EXPECT_FALSE(info.agent->overdue) << "a message younger than 120 seconds";
}

TEST_F(PeersTest, AWindowTakesTheSizeOfWhoeverActedLast) {
    Window& w = test::add_window(server, 0);
    w.screen.feed("hello");
    FarEnd a = hello(1), b = hello(2);
    (void)sent(1, a);
    (void)sent(2, b);

    // Collects the sizes from PeerOutput frames that carry one; a frame with a size is a full
    // screen, while streamed output has no size.
    auto full_screens = [&](ConnId conn, FarEnd& far) {
        std::vector<server::Size> sizes;
        for (const auto& out : only<server::PeerOutput>(sent(conn, far))) {
            EXPECT_EQ(out.window, w.id);
            if (out.size) sizes.push_back(*out.size);
        }
        return sizes;
    };

    // Peer 1 views the window at 20x60: the window is resized and peer 1 gets one full screen at
    // that size.
    request(1, peer_request::View{.window = w.id, .rows = 20, .cols = 60});
    EXPECT_EQ(full_screens(1, a), (std::vector<server::Size>{{20, 60}}));
    EXPECT_EQ(w.screen.rows(), 20);
    // Peer 2's larger view resizes the window to 30x90, so both viewers get a full screen at
    // 30x90.
    request(2, peer_request::View{.window = w.id, .rows = 30, .cols = 90});
    EXPECT_EQ(full_screens(1, a), (std::vector<server::Size>{{30, 90}})) << "the other viewer is redrawn";
    EXPECT_EQ(full_screens(2, b), (std::vector<server::Size>{{30, 90}}));

    // A key from the first viewer takes the window back to its size.
    (void)handle_event(server, event::PeerInput{1, w.id, {'x'}, std::nullopt});
    // The key from peer 1 (sent without an input id) restores peer 1's last size, 60 columns, and
    // both viewers are redrawn at 20x60.
    EXPECT_EQ(w.screen.cols(), 60);
    EXPECT_EQ(full_screens(1, a), (std::vector<server::Size>{{20, 60}}));
    EXPECT_EQ(full_screens(2, b), (std::vector<server::Size>{{20, 60}}));
    // Same size again: only the asker is redrawn.
    request(1, peer_request::View{.window = w.id, .rows = 20, .cols = 60});
    // The window is already 20x60, so nothing is resized and only peer 1 gets a new screen.
    EXPECT_EQ(full_screens(1, a).size(), 1u);
    EXPECT_TRUE(full_screens(2, b).empty());

    // Output goes to viewers only, without a size.
    request(2, peer_request::View{.window = std::nullopt, .rows = 30, .cols = 90});
    (void)sent(2, b);
    (void)handle_event(server, event::WindowOutput{w.id, {'o', 'k'}});
    // After peer 2 stops viewing (window nullopt), the output bytes reach peer 1 alone, streamed
    // without a size.
    const auto streamed = only<server::PeerOutput>(sent(1, a));
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0], (server::PeerOutput{w.id, std::nullopt, {'o', 'k'}}));
    EXPECT_TRUE(sent(2, b).empty()) << "a peer that views nothing gets no output";

    // A window that does not exist: nothing is viewed, nothing is answered,
    // but the size is kept for the next key.
    request(1, peer_request::View{.window = 77, .rows = 10, .cols = 10});
    // Window 77 does not exist: peer 1 stops viewing anything but keeps the requested 10 rows;
    // peers[0] is conn 1, the first to say hello.
    EXPECT_TRUE(sent(1, a).empty());
    EXPECT_EQ(server.remote.peers[0].viewed, std::nullopt);
    EXPECT_EQ(server.remote.peers[0].rows, 10);
}

TEST_F(PeersTest, RenameAndMoveAnswerOnlyFailures) {
    Window& agent = test::add_window(server, 0, "mine");
    agent.agent.emplace();
    agent.agent->runtime = Runtime::Claude;
    Window& shell = test::add_window(server, 1);
    FarEnd a = hello(1);
    (void)sent(1, a);

    // A Claude agent renamed with no name gets "claude".
    request(1, peer_request::Rename{.window = agent.id, .name = std::nullopt, .request = std::nullopt});
    EXPECT_EQ(agent.name, "claude") << "no name gives the agent its default name";
    auto got = peer_events(sent(1, a));
    // The only frame is the new list; a successful rename without a request id gets no Done.
    ASSERT_EQ(got.size(), 1u) << "success is not answered; the list shows it";
    EXPECT_EQ(std::get<peer_event::Windows>(got[0]).windows.at(0).name, "claude");

    // A space is refused, with an error that names the character.
    request(1, peer_request::Rename{.window = shell.id, .name = "a b", .request = std::nullopt});
    // Index 0 belongs to the agent, so the two windows swap numbers; this is answered only by the
    // new list, where the shell now comes first.
    request(1, peer_request::MoveWindow{.window = shell.id, .index = 0, .request = std::nullopt});
    // No window has id 99, so the move is answered with "window is gone".
    request(1, peer_request::MoveWindow{.window = 99, .index = 3, .request = std::nullopt});
    // 4294967295 is the largest uint32 value, well past the 99999 limit.
    request(1, peer_request::MoveWindow{.window = shell.id, .index = 4294967295u, .request = std::nullopt});
    got = peer_events(sent(1, a));
    // In order: the rename error, the list after the swap, the missing window, and the range
    // error.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], (PeerEvent{peer_event::Error{"window numbers go up to 99999", std::nullopt}}));
    // Number 0 came from the swap; the refused move leaves it unchanged.
    EXPECT_EQ(shell.number, 0u) << "a number out of range moves nothing";
    EXPECT_EQ(got[0],
              (PeerEvent{peer_event::Error{"name may not contain ' ' (use letters, digits, - _ .)", std::nullopt}}));
    EXPECT_EQ(std::get<peer_event::Windows>(got[1]).windows.at(0).id, shell.id) << "the move swapped the numbers";
    EXPECT_EQ(got[2], (PeerEvent{peer_event::Error{"window is gone", std::nullopt}}));
}

TEST_F(PeersTest, NewWindowsAnswerWithTheRequestId) {
    test::TempDir dir;
    server.core.socket_path = dir / "default.sock";
    FarEnd a = hello(1);
    (void)sent(1, a);

    // A shell path that does not exist makes the start fail, and the error carries request id 5.
    server.core.shell = "/nonexistent/shell";
    request(1,
            peer_request::NewWindow{.near = std::nullopt, .rows = 10, .cols = 40, .agent = std::nullopt, .request = 5});
    // An unknown runtime is refused with the list of known ones, under request id 6.
    request(1, peer_request::NewWindow{.near = std::nullopt,
                                       .rows = 10,
                                       .cols = 40,
                                       .agent = NewAgent{"gpt", {}, std::nullopt, std::nullopt},
                                       .request = 6});
    auto got = peer_events(sent(1, a));
    // Both failures are answered with their ids; no list is sent, because no window was added.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (PeerEvent{peer_event::Error{"could not start a shell", 5}}));
    EXPECT_EQ(
        got[1],
        (PeerEvent{peer_event::Error{"unknown runtime 'gpt' (use one of: claude, codex, opencode, pi, grok)", 6}}));

    server.core.shell = "/bin/sh";
    // near = 42 names no window, yet the window is still created; with no request id, Created has
    // none.
    request(
        1, peer_request::NewWindow{.near = 42, .rows = 10, .cols = 40, .agent = std::nullopt, .request = std::nullopt});
    ASSERT_EQ(server.local.windows.size(), 1u);
    const WindowId id = server.local.windows[0]->id;
    // The new screen takes the requested 10 rows.
    EXPECT_EQ(server.local.windows[0]->screen.rows(), 10);
    got = peer_events(sent(1, a));
    ASSERT_EQ(got.size(), 2u);
    // The list is sent before Created, so the peer already knows the window when it is told about
    // it.
    EXPECT_TRUE(std::holds_alternative<peer_event::Windows>(got[0])) << "the list comes before the answer";
    EXPECT_EQ(got[1], (PeerEvent{peer_event::Created{.window = id, .request = std::nullopt, .name = std::nullopt}}));
}

TEST_F(PeersTest, AViewingServerOfThisBuildGetsEachIdDoneOnceAndHeartbeats) {
    Window& shell = test::add_window(server, 0);
    Window& agent = test::add_window(server, 1, "bob");
    agent.agent.emplace();
    agent.agent->runtime = Runtime::Claude;
    agent.agent->state = AgentState::Working;
    // This peer declares host "vm" and the heartbeat, request-ids and send features.
    const peer_request::Hello said{
        .version = 2, .instance = "ffeeddccbbaa9988", .host = "vm", .features = {"heartbeat", "request-ids", "send"}};
    FarEnd a = hello(1, PROTOCOL_VERSION, said);
    (void)sent(1, a);

    // A rename with an id is answered either way, and once: the same id
    // again (sent over a new link) gets the first answer, not a second change.
    request(1, peer_request::Rename{.window = shell.id, .name = "h1", .request = 4});
    request(1, peer_request::Rename{.window = shell.id, .name = "h2", .request = 4});
    auto got = peer_events(sent(1, a));
    EXPECT_EQ(shell.name, "h1");
    // One list, from the first rename only, followed by two identical Dones.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<peer_event::Windows>(got[0]));
    EXPECT_EQ(got[1], (PeerEvent{peer_event::Done{.request = 4, .message = ""}}));
    EXPECT_EQ(got[2], got[1]);

    // A message names its sender on the machine that sent it.
    request(1, peer_request::Send{.target = "bob", .text = "hi\r\nthere", .sender = "alice", .request = 5});
    // The sender gets "@vm" from the host in the hello, and "\r\n" is stored as "\n".
    ASSERT_EQ(agent.queue.size(), 1u);
    EXPECT_EQ(agent.queue[0].sender, "alice@vm");
    EXPECT_EQ(agent.queue[0].text, "hi\nthere");
    // No agent is named carol, so the error names this server's host and carries request id 6.
    request(1, peer_request::Send{.target = "carol", .text = "hi", .sender = std::nullopt, .request = 6});
    got = peer_events(sent(1, a));
    // Lists are dropped so that only the answers remain.
    std::erase_if(got, [](const PeerEvent& e) { return std::holds_alternative<peer_event::Windows>(e); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              (PeerEvent{peer_event::Done{
                  .request = 5, .message = "queued for bob (it is working); it will be delivered when bob is idle"}}));
    EXPECT_EQ(
        got[1],
        (PeerEvent{peer_event::Error{
            .message = "no agent named 'carol' on " + server.core.host_name + " (see: ruk agents)", .request = 6}}));

    // Heartbeats go out every few seconds; a peer silent for 15 s is let go.
    server.core.tick += HEARTBEAT_TICKS;
    // Advancing the tick by HEARTBEAT_TICKS makes watch_peers queue exactly one Heartbeat.
    watch_peers(server);
    EXPECT_EQ(peer_events(sent(1, a)), (std::vector<PeerEvent>{peer_event::Heartbeat{}}));
    // Hearing from the peer restarts its silence count, so SILENCE_TICKS - 1 ticks later it is
    // still alive.
    request(1, peer_request::Heartbeat{});
    server.core.tick += SILENCE_TICKS - 1;
    watch_peers(server);
    EXPECT_FALSE(server.remote.peers[0].queue->dead());
    (void)sent(1, a);
    // One more tick reaches SILENCE_TICKS since the peer was last heard, so watch_peers shuts it
    // down and its far end reads end of stream.
    ++server.core.tick;
    watch_peers(server);
    EXPECT_FALSE(a.next()) << "its connection was shut down";
}

// A bell goes to the peers that read bells and view another window; the
// one that views the window gets it with the output.
TEST_F(PeersTest, ABellGoesToPeersThatAskedAndLookElsewhere) {
    Window& shell = test::add_window(server, 0);
    // Only the "bell" feature marks a peer as one that reads bells; conn 3's default hello lacks
    // it.
    const peer_request::Hello bells{.version = 2, .instance = "", .host = "", .features = {"bell"}};
    FarEnd elsewhere = hello(1, PROTOCOL_VERSION, bells);
    FarEnd viewing = hello(2, PROTOCOL_VERSION, bells);
    FarEnd older = hello(3);
    // Peer 2 views the shell; peer 1 views nothing.
    request(2, peer_request::View{.window = shell.id});
    // Drains the welcomes and lists, so only the bell's effects are read below.
    for (ConnId conn : {1, 2, 3}) (void)sent(conn, conn == 1 ? elsewhere : conn == 2 ? viewing : older);
    // A plain BEL rings: peer 1 gets a Bell event, peer 2 gets the BEL inside its PeerOutput
    // (which peer_events drops), and peer 3 never asked for bells.
    feed_output(server.local, shell.id, {'a', '\a'}, output_watch(server.frontend, shell.id));
    EXPECT_EQ(peer_events(sent(1, elsewhere)), (std::vector<PeerEvent>{peer_event::Bell{shell.id}}));
    EXPECT_TRUE(peer_events(sent(2, viewing)).empty());
    EXPECT_TRUE(peer_events(sent(3, older)).empty());
    // A title ended by BEL rings nothing.
    feed_output(server.local, shell.id, {'\x1b', ']', '2', ';', 't', '\a'}, output_watch(server.frontend, shell.id));
    // BEL used as the end of an OSC 2 title sequence is not a bell, so nothing is sent.
    EXPECT_TRUE(peer_events(sent(1, elsewhere)).empty());
}

TEST_F(PeersTest, KeysWithAnIdAreTypedOnceAndCancelledOnesNever) {
    test::TempDir dir;
    server.core.socket_path = dir / "default.sock";
    // The window's "shell" saves each line typed into it.
    test::write_file(dir / "sh", "#!/bin/sh\nexec cat > '" + (dir / "typed") + "'\n");
    ::chmod((dir / "sh").c_str(), 0755);
    // The window's shell is this script, which copies every byte typed into it to the file
    // "typed".
    server.core.shell = dir / "sh";
    const peer_request::Hello said{
        .version = 2, .instance = "ffeeddccbbaa9988", .host = "vm", .features = {"heartbeat", "request-ids"}};
    FarEnd a = hello(1, PROTOCOL_VERSION, said);
    // Opens a 10x40 window running the script; this peer's input ids are tracked from here on.
    const auto id = new_shell_window(server.core, server.local, 10, 40, std::nullopt);
    ASSERT_TRUE(id);
    (void)sent(1, a);
    // Sends text with input id `key`; window 0 means the shell window just created.
    auto keys = [&](uint64_t key, std::string text, WindowId window = 0) {
        (void)handle_event(server, event::PeerInput{1, window ? window : *id, Bytes(text.begin(), text.end()), key});
    };
    // Collects the "through" value of every Typed confirmation sent since the last drain.
    auto confirmed = [&] {
        std::vector<uint64_t> out;
        for (const auto& e : peer_events(sent(1, a)))
            if (auto* typed = std::get_if<peer_event::Typed>(&e)) out.push_back(typed->through);
        return out;
    };

    // The same id again (sent over a new link) and an older one are not typed.
    keys(5, "one\r");
    keys(5, "one\r");
    keys(4, "old\r");
    keys(6, "two\r");
    EXPECT_EQ(confirmed(), (std::vector<uint64_t>{5, 5, 5, 6}));
    // Keys for a window that went away spend their id.
    keys(7, "gone\r", 999);
    // Keys for window 999, which does not exist, still use up id 7, so it is confirmed.
    EXPECT_EQ(confirmed(), (std::vector<uint64_t>{7}));

    // A cancel answers what was typed; what it covers is never typed after.
    request(1, peer_request::CancelKeys{.through = 9});
    // Cancelling through 9 is answered with the last typed id, 7; ids up to 9 are now spent.
    EXPECT_EQ(confirmed(), (std::vector<uint64_t>{7}));
    // Id 8 is covered by the cancel, so it is confirmed as 9 and not typed; 10 is typed.
    keys(8, "late\r");
    keys(10, "three\r");
    EXPECT_EQ(confirmed(), (std::vector<uint64_t>{9, 10}));
    // Typing reaches the file asynchronously, so the test waits up to 10 s for the last line.
    ASSERT_TRUE(test::wait_for([&] { return test::read_file(dir / "typed").find("three") != std::string::npos; }, 10s));
    // Only one, two and three reached the shell: the repeat, the older id, the keys for the
    // missing window and the cancelled keys never did.
    EXPECT_EQ(test::read_file(dir / "typed"), "one\ntwo\nthree\n");

    // Another viewing server counts its own ids.
    FarEnd b = hello(2, PROTOCOL_VERSION, {.version = 2, .instance = "0123456789abcdef", .host = "pc", .features = {}});
    (void)sent(2, b);
    (void)handle_event(server, event::PeerInput{2, *id, Bytes{'x'}, 1});
    // Peer 2's id 1 is typed even though peer 1's ids are already at 10, since each peer has its
    // own count.
    const auto others = peer_events(sent(2, b));
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(others.back(), PeerEvent{peer_event::Typed{.through = 1}});
}

TEST_F(PeersTest, ACancelledRequestIsNeverCarriedOutAndADoneOneSaysSo) {
    Window& shell = test::add_window(server, 0);
    const peer_request::Hello said{
        .version = 2, .instance = "ffeeddccbbaa9988", .host = "vm", .features = {"heartbeat", "request-ids"}};
    FarEnd a = hello(1, PROTOCOL_VERSION, said);
    (void)sent(1, a);
    auto answers = [&] {
        auto got = peer_events(sent(1, a));
        std::erase_if(got, [](const PeerEvent& e) { return std::holds_alternative<peer_event::Windows>(e); });
        return got;
    };

    // Request 20 is carried out and recorded with its Done.
    request(1, peer_request::Rename{.window = shell.id, .name = "h1", .request = 20});
    // Cancelling a request that is already done repeats its Done.
    request(1, peer_request::Cancel{.request = 20});
    // Cancelling id 21 before it is seen records it as cancelled and answers "cancelled".
    request(1, peer_request::Cancel{.request = 21});
    // The request itself arrives after its cancel, over a link slow to die.
    request(1, peer_request::Rename{.window = shell.id, .name = "h2", .request = 21});
    request(1, peer_request::Cancel{.request = 21});
    EXPECT_EQ(shell.name, "h1");
    const PeerEvent done{peer_event::Done{.request = 20, .message = ""}};
    const PeerEvent cancelled{peer_event::Error{.message = "cancelled", .request = 21}};
    // Five answers in order: Done for the rename and its cancel, then "cancelled" for the first
    // cancel, the late request and the second cancel.
    EXPECT_EQ(answers(), (std::vector<PeerEvent>{done, done, cancelled, cancelled, cancelled}));
}

TEST_F(PeersTest, DeadAndDepartedPeersAreForgotten) {
    test::add_window(server, 0);  // something to show, so the server carries on
    FarEnd a = hello(1), b = hello(2);
    (void)handle_event(server, event::Disconnected{1});
    // A disconnect removes conn 1's peer at once, leaving only conn 2.
    ASSERT_EQ(server.remote.peers.size(), 1u);
    // A peer whose queue passed its cap is shut down after the batch.
    server.remote.peers[0].queue->send(std::vector<uint8_t>(OUTBOUND_CAP + 1));
    after_batch(server);
    EXPECT_TRUE(server.remote.peers.empty());
}

}  // namespace
}  // namespace ruk
