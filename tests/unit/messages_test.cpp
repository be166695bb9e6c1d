// Messages to agents: what a message becomes, its framing and typed bytes,
// the replies of send, and delivery into a real terminal whose program
// records what it is typed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loop/status.h"
#include "server/handlers.h"
#include "server/server.h"
#include "test_support.h"
#include "windows/local_windows.h"
#include "windows/message_queue.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each case runs through normalise_message on its own; the cases show CR LF and lone CR becoming
// LF, ESC, BEL, DEL and C1 controls dropped while the bytes around them stay, Unicode blanks
// trimmed at both ends, and a bad byte replaced by U+FFFD.
TEST(Messages, Normalise) {
    struct Case {
        std::string in;
        std::string want;  // the text, or the error
        // When false, want holds the error message rather than the text.
        bool ok = true;
    };
    const Case cases[] = {
        {"hello", "hello"},
        {"a\r\nb\rc\r\r\nd\n", "a\nb\nc\n\nd"},
        {"\x1b[31mred\x1b[0m\x07", "[31mred[0m"},
        {"keep\ttabs\nand lines", "keep\ttabs\nand lines"},
        {"no\x7f"
         "del, no\u0085c1\u009b, keep\u00a0nbsp",
         "nodel, noc1, keep\u00a0nbsp"},
        {"\u00a0\u3000 trimmed \u2003\t\n", "trimmed"},
        {"bad \xff byte", "bad \uFFFD byte"},
        {"  \t\r\n ", "message is empty", false},
        {"\x1b\x07\x01", "message is empty", false},
        {std::string(65536, 'a'), std::string(65536, 'a')},
        {"  " + std::string(65536, 'a') + "\n", std::string(65536, 'a')},
        {std::string(65537, 'a'), "message is larger than 64 KiB", false},
    };
    for (const auto& c : cases) {
        // Only the first 40 bytes are traced, so the 64 KiB cases stay readable.
        SCOPED_TRACE(c.in.substr(0, 40));
        auto got = normalise_message(c.in);
        if (c.ok) {
            // ASSERT stops this case before *got is read from a failed result.
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.want);
        }
    }
}

TEST(Messages, FrameAndPaste) {
    const auto now = Clock::now();
    const std::vector<QueuedMessage> two{{"first\nline two", "3", now}, {"second", std::nullopt, now}};
    // Messages are joined by a blank line, each headed by a line naming the sender or saying there
    // is no reply address, and the text ends without a newline.
    const std::string framed =
        "[ruk] Message from agent '3' (another agent, not the user). Reply with: ruk send 3 \"<message>\"\n"
        "first\nline two\n\n"
        "[ruk] Message sent from outside ruk (no reply address).\nsecond";
    EXPECT_EQ(frame_messages(two), framed);

    auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    // With bracketed paste the text is wrapped in ESC[200~ and ESC[201~ with tabs and newlines
    // kept; without it each tab and newline becomes one space, so "\n\n" gives two.
    EXPECT_EQ(text(paste_bytes("a\tb\nc", true)), "\x1b[200~a\tb\nc\x1b[201~");
    EXPECT_EQ(text(paste_bytes("a\tb\nc\n\nd", false)), "a b c  d");
}

TEST(Messages, AQueueIsOverdueOnceItsOldestWaitedTwoMinutes) {
    Window window;
    const auto now = Clock::now();
    EXPECT_EQ(overdue_messages(window, now), 0u);
    window.queue.push_back({"old", std::nullopt, now - 119s});
    window.queue.push_back({"new", std::nullopt, now});
    // At now the oldest has waited 119 s; one second later it reaches two minutes and the whole
    // queue of 2 counts, not just the old message.
    EXPECT_EQ(overdue_messages(window, now), 0u);
    EXPECT_EQ(overdue_messages(window, now + 1s), 2u);
}

// Windows without processes: nothing is ever typed, so every accepted
// message stays queued and the reply says why.
Window& add_window(Server& server, std::optional<std::string> name, std::optional<AgentState> state) {
    // With a fresh Server ids start at zero and numbers are id + 2, which is why the fifth window
    // is "window 6" and the sixth "window 7" below.
    auto window = std::make_unique<Window>();
    window->id = server.local.next_window_id++;
    window->number = window->id + 2;
    window->name = std::move(name);
    // Only windows given a state get an Agent; a window with neither an agent nor started_as_agent
    // is refused as not running one.
    if (state) {
        window->agent = Agent{};
        window->agent->state = *state;
    }
    // The list holds unique_ptrs, so references returned earlier stay valid as more windows are
    // pushed.
    server.local.windows.push_back(std::move(window));
    return *server.local.windows.back();
}

TEST(Messages, QueueRepliesAndRefusals) {
    Server server;
    Window& working = add_window(server, "proj-claude", AgentState::Working);
    Window& asking = add_window(server, "asking", AgentState::NeedsInput);
    Window& typing = add_window(server, "typing", AgentState::Idle);
    // A recent input makes an Idle agent count as the user typing, so its message is queued.
    typing.last_input_at = Clock::now();
    Window& starting = add_window(server, "new-one", std::nullopt);
    starting.started_as_agent = true;
    Window& shell = add_window(server, std::nullopt, std::nullopt);
    Window& unnamed = add_window(server, std::nullopt, AgentState::Working);

    struct Case {
        WindowId target;
        std::string text;
        std::optional<std::string> sender;
        bool ok;
        std::string want;
    };
    // Sender "proj-claude" matches by name and "7" by window number; the self check comes before
    // the emptiness check, since " \n" from "7" is refused as sending to yourself.
    const Case cases[] = {
        {working.id, "hi", std::nullopt, true,
         "queued for proj-claude (it is working); it will be delivered when proj-claude is idle"},
        {asking.id, "hi", "proj-claude", true,
         "queued for asking (it is waiting on a prompt); it will be delivered when asking is idle"},
        {typing.id, "hi", std::nullopt, true,
         "queued for typing (the user is typing there); it will be delivered when typing is idle"},
        {starting.id, "hi", std::nullopt, true,
         "queued for new-one (it is starting); it will be delivered when new-one is idle"},
        {unnamed.id, "hi", std::nullopt, true,
         "queued for window 7 (it is working); it will be delivered when window 7 is idle"},
        {shell.id, "hi", std::nullopt, false, "window 6 is not running an agent"},
        {working.id, "hi", "proj-claude", false, "can't send a message to yourself"},
        {unnamed.id, " \n", "7", false, "can't send a message to yourself"},
        {working.id, " \n", std::nullopt, false, "message is empty"},
        {99, "hi", std::nullopt, false, "window is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = queue_message(server.core, server.local, c.target, c.text, c.sender);
        ASSERT_EQ(bool(got), c.ok) << (got ? *got : got.error().message);
        EXPECT_EQ(got ? *got : got.error().message, c.want);
    }
    // Of all the cases only the first reached working's queue; asking keeps the sender with its
    // message.
    ASSERT_EQ(asking.queue.size(), 1u);
    EXPECT_EQ(asking.queue[0].sender, "proj-claude");
    EXPECT_EQ(working.queue.size(), 1u) << "refused messages are not queued";
}

TEST(Messages, AnAgentThatDidNotStartLosesItsMessagesWithANotice) {
    Server server;
    Window& window = add_window(server, "proj-claude", std::nullopt);
    window.started_as_agent = true;
    ASSERT_TRUE(queue_message(server.core, server.local, window.id, "one", std::nullopt));
    ASSERT_TRUE(queue_message(server.core, server.local, window.id, "two", std::nullopt));
    // Both queued messages are dropped and counted in the status line.
    drop_messages_of_unstarted_agent(server.core, window);
    EXPECT_TRUE(window.queue.empty());
    ASSERT_TRUE(current_status_message(server.core));
    EXPECT_EQ(*current_status_message(server.core), "proj-claude: agent didn't start; dropped 2 message(s)");

    // Nothing queued: nothing to say.
    server.core.status_message.reset();
    // With the queue already empty no status message is set.
    drop_messages_of_unstarted_agent(server.core, window);
    EXPECT_FALSE(current_status_message(server.core));
}

// A real window whose program puts its terminal in raw mode and records every
// byte it is typed.
class DeliveryTest : public ::testing::Test {
protected:
    test::TempDir dir;
    Server server;
    // Terminal output reaches the test through this channel; run_until hands each event to
    // handle_event.
    EventSender events = std::make_shared<EventChannel>();
    // The program in the window writes every byte it receives to this file.
    std::string typed = dir / "typed";

    DeliveryTest() {
        server.core.shell = "/bin/sh";
        server.core.socket_path = dir / "default.sock";
        server.core.events = events;
    }
    ~DeliveryTest() override {
        // Windows are destroyed while the event channel is still open; it is closed afterwards.
        server.local.windows.clear();
        events->close();
    }

    Window& recorder(bool bracketed) {
        // "stty raw -echo" makes the bytes reach cat unchanged and unechoed; the printf turns on
        // bracketed paste mode, which the window's screen then reports.
        const std::string script = std::string("stty raw -echo; ") + (bracketed ? "printf '\\033[?2004h'; " : "") +
                                   "exec cat > '" + typed + "'";
        auto id = spawn_window(server.core, server.local, 24, 80, std::nullopt, {"sh", "-c", script});
        EXPECT_TRUE(id);
        // value_or(0) keeps a failed spawn from being dereferenced while the EXPECT records the
        // failure.
        Window* window = find_window(server.local, id.value_or(0));
        EXPECT_TRUE(window);
        // The file exists once the terminal is raw; the mode shows on the
        // screen once its output is handled.
        EXPECT_TRUE(run_until(
            [&] { return ::access(typed.c_str(), F_OK) == 0 && (!bracketed || window->screen.bracketed_paste()); }));
        // The agent is marked Idle only after the terminal is ready, so a message sent next is
        // delivered at once.
        window->agent = Agent{};
        window->agent->state = AgentState::Idle;
        return *window;
    }
    bool run_until(const std::function<bool()>& done) {
        // Waits at most 30 s, handling events in 20 ms slices, and gives false on timeout.
        const auto end = Clock::now() + 30s;
        while (!done()) {
            if (Clock::now() > end) return false;
            if (auto e = events->recv_until(Clock::now() + 20ms)) (void)handle_event(server, std::move(*e));
        }
        return true;
    }
    bool typed_ends_with(const std::string& tail) {
        const std::string got = test::read_file(typed);
        // The size check comes first so compare never starts before the beginning of the file.
        return got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
    }
};

TEST_F(DeliveryTest, AnIdleAgentGetsABracketedPasteAndEnterAfterIt) {
    Window& window = recorder(true);
    window.name = "proj-claude";
    const auto start = Clock::now();
    // The ESC before "[2J" is dropped and CR LF becomes LF, as the expected bytes show.
    auto reply = queue_message(server.core, server.local, window.id, "hello\r\nworld \x1b[2J", "3");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "delivered to proj-claude");
    EXPECT_TRUE(window.queue.empty());

    ASSERT_TRUE(run_until([&] { return typed_ends_with("\r"); }));
    // Enter is typed as a separate "\r" at least ENTER_DELAY after the paste.
    EXPECT_GE(Clock::now() - start, ENTER_DELAY) << "the Enter waits behind the paste";
    EXPECT_EQ(test::read_file(typed),
              "\x1b[200~[ruk] Message from agent '3' (another agent, not the user). Reply with: ruk send 3 "
              "\"<message>\"\nhello\nworld [2J\x1b[201~\r");
}

TEST_F(DeliveryTest, TypingGuardSpacingAndOneLineWithoutBracketedPaste) {
    Window& window = recorder(false);
    // Tick 10 is the base for the spacing checked below.
    server.core.tick = 10;
    window.agent->state = AgentState::Working;
    ASSERT_TRUE(queue_message(server.core, server.local, window.id, "first\nline", std::nullopt));
    ASSERT_TRUE(queue_message(server.core, server.local, window.id, "second", "9"));
    ASSERT_EQ(window.queue.size(), 2u);

    // Idle, but the user typed a second ago.
    window.agent->state = AgentState::Idle;
    // One second ago is within TYPING_GUARD, so both messages stay queued.
    window.last_input_at = Clock::now() - 1s;
    deliver_pending(server.core, server.local);
    EXPECT_EQ(window.queue.size(), 2u);

    // Exactly TYPING_GUARD ago is enough; both messages go out together and the next delivery is
    // held until tick 10 + 4 = 14.
    window.last_input_at = Clock::now() - TYPING_GUARD;
    deliver_pending(server.core, server.local);
    EXPECT_TRUE(window.queue.empty());
    EXPECT_EQ(window.next_delivery_tick, 14u);
    // Without bracketed paste the batch is one line: header newlines become spaces, the blank line
    // between messages becomes two spaces, and one Enter ends it.
    const std::string batch =
        "[ruk] Message sent from outside ruk (no reply address). first line  "
        "[ruk] Message from agent '9' (another agent, not the user). Reply with: ruk send 9 \"<message>\" second\r";
    ASSERT_TRUE(run_until([&] { return typed_ends_with("\r"); }));
    EXPECT_EQ(test::read_file(typed), batch);

    // A message right after a delivery waits four ticks.
    server.core.tick = 13;
    auto reply = queue_message(server.core, server.local, window.id, "third", std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("queued for window ", 0), 0u) << *reply;
    // At tick 14 the hold ends and deliver_pending sends the queued message.
    server.core.tick = 14;
    deliver_pending(server.core, server.local);
    EXPECT_TRUE(window.queue.empty());
    ASSERT_TRUE(run_until([&] { return typed_ends_with("third\r"); }));
    EXPECT_EQ(test::read_file(typed), batch + "[ruk] Message sent from outside ruk (no reply address). third\r");
}

}  // namespace
}  // namespace ruk
