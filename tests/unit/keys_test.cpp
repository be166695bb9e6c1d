// What the attached client types, read against a server whose windows have no
// program: the prefix keys, the views' keys, the mouse and the prompts. What
// would reach a window's program is watched through the server's input tap.
#include "frontend/keys.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "core/layout.h"
#include "frontend/mouse.h"
#include "frontend/panels.h"
#include "frontend/view.h"
#include "loop/status.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "server/commands.h"
#include "server/handlers.h"
#include "server/server.h"
#include "server_fixture.h"
#include "ui/sidebar.h"
#include "ui/status_bar.h"
#include "windows/local_windows.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

// Views the characters as bytes without copying them, so the string must outlive the span. press()
// uses it for literal inputs and temporaries alike within one full expression.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A real Server whose windows run no program. Whatever handle_input would write to a window's
// program goes through the input tap instead, and is recorded in typed along with the view it was
// meant for.
class KeysTest : public ::testing::Test {
protected:
    Server server;
    std::vector<std::pair<View, std::string>> typed;

    KeysTest() {
        server.core.host_name = "here";
        // The pane is 24 - 1 = 23 rows, which leaves one row for the status bar, and 55 columns.
        // The mouse tests show that the sidebar takes 25 columns, since screen column 30 is pane
        // column 5.
        server.frontend.size = {24, 80};  // pane 23 x 55 beside the sidebar
        server.frontend.input_tap = [this](View view, std::span<const uint8_t> bytes) {
            typed.emplace_back(view, std::string(bytes.begin(), bytes.end()));
        };
    }

    // Adds a local window with the given number. Its screen starts at the pane size, so later row
    // and offset arithmetic matches a viewed window.
    WindowId add_window(uint32_t number, const std::optional<std::string>& name = std::nullopt) {
        // Named afterwards: GCC 12 takes an optional string passed on here for uninitialised.
        Window& window = test::add_window(server, number);
        window.name = name;
        window.screen = Screen(23, 55);
        return window.id;
    }
    // Windows numbered 0..n-1, the first one viewed.
    std::vector<WindowId> add_windows(int n) {
        std::vector<WindowId> ids;
        for (int i = 0; i < n; ++i) ids.push_back(add_window(uint32_t(i)));
        // Views the first window, which also gives the view history its first entry.
        switch_view(server, 0, ids.front());
        return ids;
    }
    // Dereferences find_window without a check, so it is only for ids known to exist.
    Window& window(WindowId id) { return *find_window(server.local, id); }
    // Feeds the input as one read from the client. The return value, which tells whether the input
    // was plain typing, is ignored here.
    void press(std::string_view input) { handle_input(server, bytes_of(input)); }
    // Everything typed into the window, in order.
    std::string typed_into(MachineId machine, WindowId id) const {
        std::string all;
        for (const auto& [view, bytes] : typed)
            if (view == View{machine, id}) all += bytes;
        return all;
    }
    std::string all_typed() const {
        std::string all;
        for (const auto& t : typed) all += t.second;
        return all;
    }
    // Gives the window a history of `lines` lines.
    void fill_history(WindowId id, int lines) {
        std::string text;
        // Writes lines + 22 lines, each ending in CRLF. On a 23-row screen the last CRLF leaves an
        // empty bottom row, so 22 written lines stay visible and the first `lines` scroll into
        // history. For example, fill_history(id, 100) writes 122 lines, and the oldest offset
        // becomes 100.
        for (int i = 0; i < lines + 22; ++i) text += "line " + std::to_string(i) + "\r\n";
        window(id).screen.feed(text);
    }
    // Appends a remote machine with the next machine id. The returned reference points into the
    // machines vector, so it holds only until another machine is added.
    Machine& add_machine(std::string host, bool connected, std::vector<protocol::WindowInfo> windows) {
        Machine m;
        m.id = server.remote.next_machine_id++;
        m.host = std::move(host);
        m.connected = connected;
        m.windows = std::move(windows);
        server.remote.machines.push_back(std::move(m));
        return server.remote.machines.back();
    }
    // Copies the current status message, if any, so tests can compare it after the server changes
    // it.
    std::optional<std::string> status() const {
        const std::string* text = current_status_message(server.core);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
};

// Builds a remote window's description, where id is its window id and number is what the prefix
// digits and ordering use.
protocol::WindowInfo remote_window(uint32_t id, uint32_t number, std::optional<std::string> name = std::nullopt) {
    protocol::WindowInfo info;
    info.id = id;
    info.index = number;
    info.name = std::move(name);
    info.process = "sh";
    return info;
}

Agent agent_of(Runtime runtime, AgentState state = AgentState::Idle, bool done = false) {
    Agent agent;
    agent.runtime = runtime;
    agent.state = state;
    agent.done = done;
    return agent;
}

// Builds an SGR mouse report, ESC [ < button ; x ; y, ending in M for a press and m for a release,
// with 1-based screen coordinates. Button 64 is wheel up, 65 is wheel down, and adding 32 marks
// motion.
std::string sgr(int button, int x, int y, bool release = false) {
    return "\x1b[<" + std::to_string(button) + ";" + std::to_string(x) + ";" + std::to_string(y) +
           (release ? "m" : "M");
}

// --- navigation keys ---------------------------------------------------------

struct NavCase {
    // want holds the kind, the amount and the number of bytes the key used. The amount counts
    // lines for Lines and half pages for Pages, and positive means toward older lines.
    std::string_view input;
    NavKey want;
};

// read_nav_key reads only the first key and reports how many bytes it took, so the caller can go
// on from there. "\x1b[Bj" takes 3 of 4 bytes. ESC is a leave only when it is the last byte;
// otherwise it is Other and takes 1. An unknown CSI sequence is taken whole. A multi-byte
// character takes only its first byte.
const NavCase NAV_CASES[] = {
    {"\x1b", {NavKind::Leave, 0, 1}},
    {"\x1b[A", {NavKind::Lines, 1, 3}},
    {"\x1bOA", {NavKind::Lines, 1, 3}},
    {"\x1b[Bj", {NavKind::Lines, -1, 3}},
    {"\x1bOB", {NavKind::Lines, -1, 3}},
    {"\x1b[H", {NavKind::Top, 0, 3}},
    {"\x1bOF", {NavKind::Bottom, 0, 3}},
    {"\x1b[5~", {NavKind::Pages, 2, 4}},
    {"\x1b[5;2~q", {NavKind::Pages, 2, 6}},
    {"\x1b[6~", {NavKind::Pages, -2, 4}},
    {"\x1b[6;2~", {NavKind::Pages, -2, 6}},
    {"\x1b[1~", {NavKind::Top, 0, 4}},
    {"\x1b[7~", {NavKind::Top, 0, 4}},
    {"\x1b[4~", {NavKind::Bottom, 0, 4}},
    {"\x1b[8~", {NavKind::Bottom, 0, 4}},
    {"\x1b[1;5Cx", {NavKind::Other, 0, 6}},  // another sequence goes whole
    {"\x1b[200~", {NavKind::Other, 0, 6}},
    {"\x1bk", {NavKind::Other, 0, 1}},  // an escape that is not the last byte is not a leave
    {"k", {NavKind::Lines, 1, 1}},
    {"\x10", {NavKind::Lines, 1, 1}},
    {"j", {NavKind::Lines, -1, 1}},
    {"\x0e", {NavKind::Lines, -1, 1}},
    {"\r", {NavKind::Lines, -1, 1}},
    {"u", {NavKind::Pages, 1, 1}},
    {"\x15", {NavKind::Pages, 1, 1}},
    {"d", {NavKind::Pages, -1, 1}},
    {"\x04", {NavKind::Pages, -1, 1}},
    {"b", {NavKind::Pages, 2, 1}},
    {"f", {NavKind::Pages, -2, 1}},
    {" ", {NavKind::Pages, -2, 1}},
    {"\x06", {NavKind::Pages, -2, 1}},
    {"g", {NavKind::Top, 0, 1}},
    {"G", {NavKind::Bottom, 0, 1}},
    {"q", {NavKind::Leave, 0, 1}},
    {"x", {NavKind::Other, 0, 1}},
    {"\xc3\xa9", {NavKind::Other, 0, 1}},
};

TEST(ReadNavKey, ReadsOneKey) {
    for (const auto& c : NAV_CASES) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(read_nav_key(bytes_of(c.input)), c.want);
    }
}

// --- prefix keys -------------------------------------------------------------

struct PrefixCase {
    std::string_view what;
    int windows;
    std::optional<int> viewed;  // nothing: the view is on a window that went
    std::string_view input;
    int want_view;
    std::vector<std::pair<int, std::string_view>> want_typed;  // window index, bytes
    // The prefix key as its name. It is parsed per case, so the chosen-prefix cases can switch
    // from ctrl+b to ctrl+a.
    std::string_view prefix = "ctrl+b";
};

const PrefixCase PREFIX_CASES[] = {
    {"ctrl+b twice types one ctrl+b", 2, 0, "\x02\x02", 0, {{0, "\x02"}}},
    {"a key without meaning is dropped", 2, 0, "\x02x", 0, {}},
    {"typing before and after a switch", 2, 0, "ab\x02nc", 1, {{0, "ab"}, {1, "c"}}},
    {"next wraps", 3, 2, "\x02n", 0, {}},
    {"previous wraps", 3, 0, "\x02p", 2, {}},
    {"next with a single window stays", 1, 0, "\x02n", 0, {}},
    {"next from a view that went is the second", 3, std::nullopt, "\x02n", 1, {}},
    {"previous from a view that went is the last", 3, std::nullopt, "\x02p", 2, {}},
    {"a number", 3, 0, "\x02\x32", 2, {}},
    {"a number no window has", 3, 1, "\x02\x37x", 1, {{1, "x"}}},
    {"pasted text goes as it is", 1, 0, "\x1b[200~hi \x1b[A\x1b[201~", 0, {{0, "\x1b[200~hi \x1b[A\x1b[201~"}}},
    {"ctrl+b inside a paste starts a prefix",
     2,
     0,
     "\x1b[200~a\x02nb\x1b[201~",
     1,
     {{0, "\x1b[200~a"}, {1, "b\x1b[201~"}}},
    {"focus reports are not typed", 1, 0, "\x1b[Oa\x1b[I", 0, {{0, "a"}}},
    {"a malformed mouse report is typed", 1, 0, "\x1b[<1;2x", 0, {{0, "\x1b[<1;2x"}}},
    {"a chosen prefix", 2, 0, "\x01n", 1, {}, "ctrl+a"},
    {"a chosen prefix leaves ctrl+b to the program", 2, 0, "\x02n", 0, {{0, "\x02n"}}, "ctrl+a"},
    {"a chosen prefix twice types it once", 2, 0, "\x01\x01", 0, {{0, "\x01"}}, "ctrl+a"},
};

TEST_F(KeysTest, PrefixKeysSwitchWindowsAndTypeTheRest) {
    // Each case clears windows, the view, a pending prefix and the typed log, so that no state
    // carries over from the previous case.
    for (const auto& c : PREFIX_CASES) {
        SCOPED_TRACE(c.what);
        server.local.windows.clear();
        server.frontend.view.reset();
        server.frontend.prefix_pending = false;
        server.frontend.prefix = *parse_prefix_key(c.prefix);
        typed.clear();
        auto ids = add_windows(c.windows);
        if (c.viewed) {
            switch_view(server, 0, ids[size_t(*c.viewed)]);
        } else {
            // 999 is a window id that no window has, standing for a viewed window that has closed.
            server.frontend.view = View{0, 999};
        }
        press(c.input);
        EXPECT_EQ(server.frontend.view, (View{0, ids[size_t(c.want_view)]}));
        std::vector<std::pair<View, std::string>> want;
        for (const auto& [index, bytes] : c.want_typed) want.emplace_back(View{0, ids[size_t(index)]}, bytes);
        EXPECT_EQ(typed, want);
        // Every case must end with no prefix half-typed, or the next input would be taken as a
        // command.
        EXPECT_FALSE(server.frontend.prefix_pending);
    }
}

// Input that only types into the viewed window lets the loop wait for the
// window's echo before it draws; anything of ruk's own draws at once.
TEST_F(KeysTest, OnlyPlainTypingCountsAsTyping) {
    struct Case {
        std::string what;
        std::string input;
        bool typing;
    };
    // Shift+page up is not typing here because the filled history lets it open scrollback. Any
    // input with the prefix is not typing, even the doubled prefix that only types a ctrl+b.
    const Case cases[] = {
        {"a letter", "x", true},
        {"a line with its end", "ls -l\r", true},
        {"an arrow key", "\x1b[A", true},
        {"the prefix", "\x02", false},
        {"typing, then the prefix", "ab\x02", false},
        {"the prefix twice, which types it", "\x02\x02", false},
        {"a prefix command", "\x02n", false},
        {"a click", sgr(0, 60, 3) + sgr(0, 60, 3, true), false},
        {"a focus report", "\x1b[I", false},
        {"shift+page up", "\x1b[5;2~", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.local.windows.clear();
        server.frontend.prefix_pending = false;
        server.frontend.scrollback = {};
        add_windows(2);
        // The history is filled so that shift+page up has something to scroll to, rather than
        // being sent to the program.
        fill_history(server.local.windows.front()->id, 40);
        EXPECT_EQ(handle_input(server, bytes_of(c.input)), c.typing);
    }
    server.frontend.view.reset();
    // With no window viewed there is nothing to wait for an echo from, so even a letter is not
    // typing.
    EXPECT_FALSE(handle_input(server, bytes_of("x"))) << "nothing viewed";
}

// While the user types, the loop draws as soon as nothing waits, so an echo
// or a program's redraw shows at once; but a window that floods (a whole
// read in every batch) is drawn once a frame after a few milliseconds of it.
TEST_F(KeysTest, AFloodIsDrawnOnceAFrameEvenWhileTheUserTypes) {
    using namespace std::chrono_literals;
    const auto ids = add_windows(1);
    // Runs one batch of window output and then the loop's after-batch step, which decides how
    // drawing is timed.
    auto batch = [&](size_t bytes) {
        (void)handle_event(server, event::WindowOutput{ids[0], std::vector<uint8_t>(bytes, 'x')});
        after_batch(server);
    };
    const auto now = std::chrono::steady_clock::now();
    // Marks a key as just pressed, which puts the loop in its interactive mode.
    server.frontend.last_interaction = now;
    EXPECT_TRUE(draws_at_once(server.frontend, now)) << "a key was just typed";
    batch(40);
    EXPECT_TRUE(draws_at_once(server.frontend, now + 10ms)) << "an echo is no flood";
    // The first large block could simply be a program redrawing after a key, so it is still drawn
    // at once.
    batch(4095);
    const auto flood = std::chrono::steady_clock::now();
    EXPECT_TRUE(draws_at_once(server.frontend, flood + 1ms)) << "a redraw's first block";
    // A second large block 10 ms into the run counts as a flood, so drawing waits for the frame.
    batch(4095);
    EXPECT_FALSE(draws_at_once(server.frontend, flood + 10ms)) << "still flooding";
    // A small batch breaks the run of large ones, and drawing is immediate again.
    batch(300);
    EXPECT_TRUE(draws_at_once(server.frontend, flood + 10ms)) << "the flood has ended";
    // Once INTERACTIVE_WINDOW has passed since the last key, drawing is no longer immediate even
    // without a flood.
    EXPECT_FALSE(draws_at_once(server.frontend, now + INTERACTIVE_WINDOW)) << "nobody typed for a while";
}

TEST_F(KeysTest, APrefixSplitAcrossInputsStillWorks) {
    auto ids = add_windows(2);
    // The prefix arrives alone. prefix_pending carries it to the next read, and nothing is typed
    // meanwhile.
    press("\x02");
    EXPECT_TRUE(server.frontend.prefix_pending);
    EXPECT_TRUE(typed.empty());
    press("n");
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]}));
}

TEST_F(KeysTest, WindowKeysActOnTheViewedMachine) {
    add_windows(2);
    add_machine("me@box.example.org", false, {remote_window(7, 0, "far"), remote_window(9, 3)});
    // Machine 1 is the first added remote machine. Its windows are 7 (number 0) and 9 (number 3).
    switch_view(server, 1, 9);
    ASSERT_EQ(server.frontend.view, (View{1, 9}));

    // Prefix digits pick by window number on the viewed machine, so 0 finds id 7 rather than a
    // local window.
    press("\x02\x30");
    EXPECT_EQ(server.frontend.view, (View{1, 7})) << "prefix 0 is window 0 of the remote machine";
    press("\x02n");
    EXPECT_EQ(server.frontend.view, (View{1, 9}));
    // Prefix c needs the machine, which is not connected. The status gives the host without its
    // user and domain.
    press("\x02\x63");
    EXPECT_EQ(status(), "box is offline");
    server.core.status_message.reset();
    // The rename prompt stays open with "x" and shows the same offline reason as its hint.
    press("\x02rx\r");
    ASSERT_TRUE(server.frontend.prompt) << "renaming needs the machine; the prompt keeps the name";
    EXPECT_EQ(server.frontend.prompt->hint, "box is offline");
    press("\x1b");
    // switch_view ignores a window or machine that does not exist and leaves the view as it was.
    switch_view(server, 1, 12345);
    EXPECT_EQ(server.frontend.view, (View{1, 9})) << "a window the machine does not have";
    switch_view(server, 5, 7);
    EXPECT_EQ(server.frontend.view, (View{1, 9})) << "a machine that does not exist";
}

TEST_F(KeysTest, PrefixAGoesToTheNextAgentThatNeedsTheUser) {
    auto ids = add_windows(4);
    auto agent = [&](int i, AgentState state, bool done = false) {
        window(ids[size_t(i)]).agent = agent_of(Runtime::Claude, state, done);
    };
    agent(0, AgentState::Idle);
    agent(1, AgentState::Idle, true);
    agent(2, AgentState::NeedsInput);
    agent(3, AgentState::NeedsInput);

    // Windows that need input come first, in window order after the viewed one. From window 0 this
    // gives 2, then 3, then 2 again.
    press("\x02\x61");
    EXPECT_EQ(server.frontend.view, (View{0, ids[2]}));
    press("\x02\x61");
    EXPECT_EQ(server.frontend.view, (View{0, ids[3]}));
    press("\x02\x61");
    EXPECT_EQ(server.frontend.view, (View{0, ids[2]})) << "the order wraps around";

    agent(2, AgentState::Working);
    agent(3, AgentState::Working);
    // With nobody needing input, a window whose agent is done comes next. Viewing it clears done,
    // so a second press finds nothing and leaves the view alone.
    press("\x02\x61");
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]})) << "then a finished one";
    EXPECT_FALSE(window(ids[1]).agent->done) << "viewing clears the mark";
    press("\x02\x61");
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]})) << "nothing left: the view stays";
}

TEST_F(KeysTest, PrefixQDetachesTheClient) {
    // A socket client is attached so there is a client to detach and a connection to read the
    // goodbye from.
    Fd ours = test::attach_socket_client(server, 1);
    auto ids = add_windows(1);

    // The rest of the read after prefix q is dropped, not typed, because the client is gone.
    press("a\x02qb");
    EXPECT_FALSE(server.frontend.client);
    EXPECT_EQ(typed_into(0, ids[0]), "a") << "what came after the detach is not typed";

    protocol::FrameReader reader(ours.get());
    std::vector<protocol::ServerMessage> got;
    // Reads frames until the end of the stream, which is an empty frame, failing on any read
    // error.
    while (true) {
        auto frame = reader.next();
        ASSERT_TRUE(frame) << frame.error().message;
        if (!*frame) break;
        auto message = protocol::decode_server_message(**frame);
        ASSERT_TRUE(message);
        got.push_back(*message);
    }
    // The client first gets ESC [ ? 1004 l, which turns off the terminal's focus reports, and then
    // the detach message.
    const std::vector<protocol::ServerMessage> want = {
        protocol::server::Output{protocol::Bytes{'\x1b', '[', '?', '1', '0', '0', '4', 'l'}},
        protocol::server::Detach{"detached"},
    };
    EXPECT_EQ(got, want);
}

// --- view switching ----------------------------------------------------------

TEST_F(KeysTest, ViewHistoryKeepsTheMostRecentFirstWithoutDuplicates) {
    // Switching back to window 1 moves it to the front instead of adding a second entry. The
    // history then holds exactly the three views.
    auto ids = add_windows(70);
    switch_view(server, 0, ids[1]);
    switch_view(server, 0, ids[2]);
    switch_view(server, 0, ids[1]);
    const std::vector<View> recent(server.frontend.view_history.begin(), server.frontend.view_history.begin() + 3);
    EXPECT_EQ(recent, (std::vector<View>{{0, ids[1]}, {0, ids[2]}, {0, ids[0]}}));
    EXPECT_EQ(server.frontend.view_history.size(), 3u);
    // 70 windows are more than the cap, so the history keeps the 64 most recent, led by the last
    // one viewed.
    for (WindowId id : ids) switch_view(server, 0, id);
    EXPECT_EQ(server.frontend.view_history.size(), 64u);
    EXPECT_EQ(server.frontend.view_history.front(), (View{0, ids.back()}));

    // An unknown window id leaves both the view and the history alone.
    switch_view(server, 0, 4242);
    EXPECT_EQ(server.frontend.view, (View{0, ids.back()})) << "a window that does not exist";
}

TEST_F(KeysTest, AViewedWindowTakesThePaneSize) {
    const WindowId id = add_window(0);
    window(id).screen = Screen(10, 10);
    switch_view(server, 0, id);
    // Viewing a 10x10 screen resizes it to the 23x55 pane.
    EXPECT_EQ(window(id).screen.rows(), 23);
    EXPECT_EQ(window(id).screen.cols(), 55);
}

TEST_F(KeysTest, GoingToAMachineWithoutWindowsAsksForOne) {
    add_windows(1);
    Machine& m = add_machine("quiet.example", true, {});
    // The id is copied, because the test later reaches the machine through machines.back() rather
    // than through the reference.
    const MachineId id = m.id;
    go_to_target(server, ViewTarget{id, std::nullopt});
    // The link cannot carry the request (or the machine is down): it says so.
    EXPECT_EQ(status(), "quiet is offline");
    server.remote.machines.back().windows.push_back(remote_window(3, 0));
    // Once the machine has a window, the same target with no window id goes to that window, id 3.
    go_to_target(server, ViewTarget{id, std::nullopt});
    EXPECT_EQ(server.frontend.view, (View{id, 3}));
}

// --- scrollback ----------------------------------------------------------------

TEST_F(KeysTest, ScrollbackNavigatesAndLetsOtherKeysThrough) {
    auto ids = add_windows(2);
    fill_history(ids[0], 100);

    // Prefix [ opens scrollback at offset 0, the live screen, and each k goes one line older.
    press("\x02[");
    EXPECT_TRUE(scrollback_on_view(server));
    EXPECT_EQ(server.frontend.scrollback.offset, 0u) << "prefix [ enters at the live screen";
    press("kkk");
    EXPECT_EQ(server.frontend.scrollback.offset, 3u);
    EXPECT_EQ(window(ids[0]).screen.scrollback_offset(), 0u) << "the screen itself stays live";
    // Half a page of the 23-row pane is 11 lines, so page down moves 22. From offset 3, that
    // passes the bottom, clamps to live, and ends scrollback.
    press("\x1b[6~");  // a page down (two half pages of 11) ends at the bottom
    EXPECT_FALSE(server.frontend.scrollback.active) << "reaching the live screen ends scrollback";

    // g jumps to max_offset, the whole history of 100 lines.
    press("\x02[g");
    EXPECT_EQ(server.frontend.scrollback.offset, 100u) << "g goes to the oldest line";
    EXPECT_EQ(server.frontend.scrollback.max_offset, 100u);
    press("\x02n");
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]})) << "the prefix still works inside scrollback";
    // Coming back to window 0 brings back its scrollback, so the state belongs to the window
    // rather than being reset by the switch.
    press("\x02p");
    EXPECT_TRUE(scrollback_on_view(server)) << "the scrollback stays with its window";
    // A key that is not a navigation key leaves scrollback and is then typed into the program.
    press("x");
    EXPECT_FALSE(server.frontend.scrollback.active);
    EXPECT_EQ(typed_into(0, ids[0]), "x") << "another key leaves and reaches the program";
    EXPECT_TRUE(typed_into(0, ids[1]).empty());
}

TEST_F(KeysTest, ScrollingOnStartsWhereNewOutputLeftTheView) {
    auto ids = add_windows(1);
    fill_history(ids[0], 50);
    press("\x02[kkkkk");
    ASSERT_EQ(server.frontend.scrollback.offset, 5u);
    // Three new lines push the view's lines up by three, so offset 5 becomes 8 to keep the same
    // text in view.
    const std::string more = "a\r\nb\r\nc\r\n";  // three more lines go into the history
    feed_output(server.local, ids[0], std::vector<uint8_t>(more.begin(), more.end()),
                output_watch(server.frontend, ids[0]));
    EXPECT_EQ(viewed_scrollback_offset(server), 8u) << "the same lines stay in view";
    press("k");
    EXPECT_EQ(server.frontend.scrollback.offset, 9u);
}

TEST_F(KeysTest, ShiftPageUpScrollsUnlessTheProgramIsFullScreen) {
    auto ids = add_windows(1);
    fill_history(ids[0], 100);
    press("\x1b[5;2~");
    EXPECT_TRUE(scrollback_on_view(server));
    // Shift+page up from the live screen enters scrollback two half pages up, 2 × 11 = 22.
    EXPECT_EQ(server.frontend.scrollback.offset, 22u) << "two half pages of a 23-row pane";
    press("q");
    EXPECT_FALSE(server.frontend.scrollback.active);
    EXPECT_TRUE(typed.empty());

    // ESC [ ? 1049 h puts the program on the alternate screen. Shift+page up then goes to the
    // program unchanged.
    window(ids[0]).screen.feed("\x1b[?1049h");
    press("\x1b[5;2~");
    EXPECT_FALSE(server.frontend.scrollback.active);
    EXPECT_EQ(all_typed(), "\x1b[5;2~");
}

// --- mouse ---------------------------------------------------------------------

struct WheelCase {
    std::string_view what;
    std::string_view modes;  // fed to the window's screen
    int button;
    std::string_view want_typed;
    size_t want_offset;
};

// A wheel notch scrolls a shell's history three lines, or sends a full-screen program three arrow
// keys, using ESC O form in application cursor mode. A program that asked for mouse reports (1000)
// in SGR form (1006) gets the report itself. The column is moved into the pane, 30 becoming 5, and
// the button code, 69 included, passes unchanged.
const WheelCase WHEEL_CASES[] = {
    {"a shell scrolls its history", "", 64, "", 3},
    {"wheel down at the bottom stays live", "", 65, "", 0},
    {"a full-screen program gets arrow keys", "\x1b[?1049h", 64, "\x1b[A\x1b[A\x1b[A", 0},
    {"in application cursor mode", "\x1b[?1049h\x1b[?1h", 65, "\x1bOB\x1bOB\x1bOB", 0},
    {"a program that wants the mouse gets the wheel", "\x1b[?1000h\x1b[?1006h", 64, "\x1b[<64;5;6M", 0},
    {"also on the alternate screen", "\x1b[?1049h\x1b[?1000h\x1b[?1006h", 69, "\x1b[<69;5;6M", 0},
};

TEST_F(KeysTest, TheWheelScrollsSendsArrowsOrReachesTheProgram) {
    for (const auto& c : WHEEL_CASES) {
        SCOPED_TRACE(c.what);
        server.local.windows.clear();
        server.frontend.scrollback = {};
        typed.clear();
        auto ids = add_windows(1);
        fill_history(ids[0], 50);
        window(ids[0]).screen.feed(c.modes);
        press(sgr(c.button, 30, 6));
        EXPECT_EQ(all_typed(), c.want_typed);
        EXPECT_EQ(server.frontend.scrollback.offset, c.want_offset);
        // Scrollback is active exactly when the wheel left the view above the live screen.
        EXPECT_EQ(server.frontend.scrollback.active, c.want_offset != 0);
    }
}

TEST_F(KeysTest, TheWheelInScrollbackScrollsEvenWhenTheProgramWantsTheMouse) {
    auto ids = add_windows(1);
    fill_history(ids[0], 50);
    // The first notch opens scrollback before the program asks for the mouse. Once scrollback is
    // open, wheel notches keep scrolling it: 3 + 3 = 6, and two notches down reach live and close
    // it.
    press(sgr(64, 30, 6));
    window(ids[0]).screen.feed("\x1b[?1000h");
    press(sgr(64, 30, 6));
    EXPECT_EQ(server.frontend.scrollback.offset, 6u);
    press(sgr(65, 30, 6) + sgr(65, 30, 6));
    EXPECT_FALSE(server.frontend.scrollback.active);
    EXPECT_TRUE(typed.empty());
}

struct EncodeCase {
    std::string_view what;
    // event holds the button, screen x, y and whether it is a release. column is the pane column
    // to report in place of x.
    MouseEvent event;
    int column;
    MouseMode mode;
    MouseEncoding encoding;
    std::string_view want;
};

// The classic form is ESC [ M followed by three bytes, each value plus 32. Button 0 gives ' ',
// column and row 5 give '%'. A classic release always reports button 3, which is '#'. Values over
// 255 are capped at 0xFF. Drags (+32) pass only in button-motion mode or above, and moves with no
// button (35) pass only in any-motion mode.
const EncodeCase ENCODE_CASES[] = {
    {"sgr press", {0, 30, 5, false}, 5, MouseMode::Press, MouseEncoding::Sgr, "\x1b[<0;5;5M"},
    {"sgr release", {2, 30, 5, true}, 5, MouseMode::PressRelease, MouseEncoding::Sgr, "\x1b[<2;5;5m"},
    {"classic press", {0, 30, 5, false}, 5, MouseMode::Press, MouseEncoding::Default, "\x1b[M %%"},
    {"classic release is button 3", {1, 30, 5, true}, 5, MouseMode::PressRelease, MouseEncoding::Default, "\x1b[M#%%"},
    {"utf-8 encoding is sent classic", {0, 30, 5, false}, 5, MouseMode::Press, MouseEncoding::Utf8, "\x1b[M %%"},
    {"classic bytes stop at 255",
     {0, 400, 300, false},
     375,
     MouseMode::Press,
     MouseEncoding::Default,
     "\x1b[M \xff\xff"},
    {"no mouse mode: nothing", {0, 30, 5, false}, 5, MouseMode::None, MouseEncoding::Sgr, ""},
    {"press mode drops releases", {0, 30, 5, true}, 5, MouseMode::Press, MouseEncoding::Sgr, ""},
    {"press mode drops drags", {32, 30, 5, false}, 5, MouseMode::Press, MouseEncoding::Sgr, ""},
    {"press-release mode drops drags", {32, 30, 5, false}, 5, MouseMode::PressRelease, MouseEncoding::Sgr, ""},
    {"button motion passes drags", {32, 30, 5, false}, 5, MouseMode::ButtonMotion, MouseEncoding::Sgr, "\x1b[<32;5;5M"},
    {"button motion drops moves", {35, 30, 5, false}, 5, MouseMode::ButtonMotion, MouseEncoding::Sgr, ""},
    {"any motion passes moves", {35, 30, 5, false}, 5, MouseMode::AnyMotion, MouseEncoding::Sgr, "\x1b[<35;5;5M"},
};

TEST(EncodeMouseReport, FollowsTheProgramsModeAndEncoding) {
    for (const auto& c : ENCODE_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode_mouse_report(c.event, c.column, c.mode, c.encoding), c.want);
    }
}

TEST_F(KeysTest, ClicksInThePaneReachTheProgramShiftedIntoThePane) {
    auto ids = add_windows(1);
    window(ids[0]).screen.feed("\x1b[?1000h");
    // Mode 1000 without 1006 gets the classic encoding, and screen column 30, less the 25-column
    // sidebar, is reported as 5.
    press(sgr(0, 30, 5));
    EXPECT_EQ(all_typed(), "\x1b[M %%") << "column 30 is pane column 5";
    typed.clear();
    window(ids[0]).screen.feed("\x1b[?1006h");
    // The report is cut out of the input, and the plain text around it is typed in its original
    // order, as three separate writes.
    press("a" + sgr(0, 30, 5) + "b");
    EXPECT_EQ(typed, (std::vector<std::pair<View, std::string>>{
                         {View{0, ids[0]}, "a"}, {View{0, ids[0]}, "\x1b[<0;5;5M"}, {View{0, ids[0]}, "b"}}))
        << "what was typed before the report goes first";

    typed.clear();
    // At 60 columns no sidebar is drawn, so the report keeps its screen column, 3.
    server.frontend.size = {24, 60};  // no sidebar: nothing is shifted
    press(sgr(0, 3, 5));
    EXPECT_EQ(all_typed(), "\x1b[<0;3;5M");
}

TEST_F(KeysTest, AMouseReportCutByTheEndOfAnInputIsCompletedByTheNext) {
    Fd ours = test::attach_socket_client(server);
    auto ids = add_windows(1);
    window(ids[0]).screen.feed("\x1b[?1000h\x1b[?1006h");
    // The report cut after "30" is held back until the next read completes it. Only then is it
    // shifted and sent.
    press("x\x1b[<0;30");
    press(";5Mb");
    EXPECT_EQ(typed_into(0, ids[0]), "x\x1b[<0;5;5Mb");
}

TEST_F(KeysTest, ClicksOnTheSidebarAndStatusBarSwitchWindows) {
    auto ids = add_windows(3);
    for (WindowId id : ids) window(id).agent = agent_of(Runtime::Codex);
    // The sidebar is built at the same width and pane height that handle_input uses, so its target
    // rows match the screen rows a click hits.
    const auto sidebar = build_sidebar(server, SIDEBAR_WIDTH, pane_size(server.frontend.size).rows);
    int row = -1;
    for (size_t r = 0; r < sidebar.targets.size() && row < 0; ++r)
        if (sidebar.targets[r] == SidebarTarget{SidebarTarget::Kind::ToWindow, 0, ids[2]}) row = int(r);
    ASSERT_GE(row, 0);

    server.frontend.help.open = true;
    // Sidebar rows are 0-based and SGR rows are 1-based, hence row + 1.
    press(sgr(0, 3, row + 1));
    EXPECT_FALSE(server.frontend.help.open);
    EXPECT_EQ(server.frontend.view, (View{0, ids[2]})) << "a click on the sidebar closes the help and goes on";

    server.frontend.help.open = true;
    press(sgr(0, 40, 4));
    EXPECT_FALSE(server.frontend.help.open);
    EXPECT_TRUE(typed.empty()) << "a click in the pane only closes the help";

    const auto hits = build_status_bar(server).hits;
    ASSERT_EQ(hits.size(), 3u);
    // Row 24 is the status bar. Each hit's first is the 0-based column where a window's entry
    // starts, plus 1 for SGR.
    press(sgr(0, hits[1].first + 1, 24));
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]}));
    press(sgr(0, hits[0].first + 1, 24, true) + sgr(32, hits[0].first + 1, 24));
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]})) << "releases and drags are no clicks";
}

// --- prompts -------------------------------------------------------------------

TEST_F(KeysTest, PromptsKeepEveryCharacterButControls) {
    add_windows(1);
    // Prefix : opens the command prompt. "é" is kept, while ctrl+a and the whole arrow sequence
    // are dropped.
    press("\x02:ab\xc3\xa9\x01\x1b[Ac");
    ASSERT_TRUE(server.frontend.prompt);
    EXPECT_EQ(server.frontend.prompt->input,
              "ab\xc3\xa9"
              "c");
    // Both DEL and ctrl+h take one whole character, so "é" goes in one stroke.
    press("\x7f\x08");
    EXPECT_EQ(server.frontend.prompt->input, "ab") << "backspace takes the whole character";
    press("\xe2");
    // The first byte of "€" waits for the rest, which comes with the next read.
    press("\x82\xac");
    EXPECT_EQ(server.frontend.prompt->input, "ab\xe2\x82\xac") << "a character split between inputs";
    press("\x7f\x7f");
    EXPECT_EQ(server.frontend.prompt->input, "a");
    // Ctrl+u clears the line, so only "y" stays.
    press("x\x15y");
    EXPECT_EQ(server.frontend.prompt->input, "y");
    press("\x1b");
    EXPECT_FALSE(server.frontend.prompt) << "escape cancels";
    press("\x02:z\x03");
    EXPECT_FALSE(server.frontend.prompt) << "so does ctrl+c";
    EXPECT_TRUE(typed.empty());
}

TEST_F(KeysTest, TheRenamePromptRenamesOrRestoresTheDefaultName) {
    auto ids = add_windows(2);
    window(ids[0]).agent = agent_of(Runtime::Claude);
    window(ids[0]).name = "mine";

    press("\x02r");
    ASSERT_TRUE(server.frontend.prompt);
    EXPECT_EQ(server.frontend.prompt->input, "mine") << "the prompt starts with the current name";
    // Ctrl+u clears the prefilled name. Blanks alone count as no name, which brings back the
    // agent's default.
    press("\x15   \r");
    EXPECT_FALSE(server.frontend.prompt);
    EXPECT_EQ(window(ids[0]).name, "claude") << "blanks restore the default name";
    EXPECT_TRUE(window(ids[0]).name_is_default);

    // Blanks around a name are trimmed before it is checked.
    press("\x02r\x15  web.app \r");
    EXPECT_EQ(window(ids[0]).name, "web.app");
    EXPECT_FALSE(window(ids[0]).name_is_default);
    EXPECT_FALSE(status());

    // A refused name keeps the prompt, the text and the reason.
    struct Refusal {
        std::string keys, input, why;
    };
    // The prompt stays open after a refusal, so the later keys begin with ctrl+u to clear it
    // instead of reopening it. The hint names the first character that is not allowed.
    const Refusal refusals[] = {
        {"\x02r\x15\x31\x32\r", "12", "name may not be only digits (those refer to window numbers)"},
        {"\x15"
         "caf\xc3\xa9\r",
         "caf\xc3\xa9", "name may not contain '\xc3\xa9' (use letters, digits, - _ .)"},
        {"\x15my app\r", "my app", "name may not contain ' ' (use letters, digits, - _ .)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.input);
        press(r.keys);
        ASSERT_TRUE(server.frontend.prompt);
        EXPECT_EQ(server.frontend.prompt->input, r.input);
        EXPECT_EQ(server.frontend.prompt->hint, r.why);
        EXPECT_EQ(window(ids[0]).name, "web.app");
    }
    // Four backspaces take "my app" back to "my", and "-app" makes a valid name.
    press("\x7f\x7f\x7f\x7f-app\r");
    EXPECT_FALSE(server.frontend.prompt) << "mended, the name is taken";
    EXPECT_EQ(window(ids[0]).name, "my-app");

    switch_view(server, 0, ids[1]);
    press("\x02r");
    EXPECT_EQ(server.frontend.prompt->input, "") << "an unnamed window starts empty";
    press("\r");
    // With no agent there is no default name, so empty input leaves the window unnamed.
    EXPECT_FALSE(window(ids[1]).name) << "a plain shell keeps no name";
}

TEST_F(KeysTest, TheCommandPromptRunsOnlyItsCommandsAndShowsTheFirstLine) {
    add_windows(1);
    press("\x02:  frobnicate now\r");
    // The unknown command is named by its first word, with the leading blanks dropped, and the
    // commands allowed here are listed.
    EXPECT_EQ(status(),
              "no command 'frobnicate' here (try: swap-window, rename, name, send, connect, disconnect, notify)");

    server.core.status_message.reset();
    press("\x02:   \r");
    EXPECT_FALSE(status()) << "nothing typed, nothing run";

    // The same command run directly gives the reply text. The prompt must show only its first line
    // as the status, and extra blanks between words must not change the command.
    const auto reply = run_command(server, {"swap-window", "7", "8"}, server.frontend.view);
    ASSERT_FALSE(reply.ok);
    press("\x02:swap-window 7  8\r");
    EXPECT_EQ(status(), reply.text.substr(0, reply.text.find('\n')));
    EXPECT_FALSE(server.frontend.prompt);
    EXPECT_TRUE(typed.empty());
}

// --- help and switcher ---------------------------------------------------------

TEST_F(KeysTest, HelpClosesWithItsKeysAndCtrlBStartsAPrefix) {
    auto ids = add_windows(2);
    press("\x02?");
    EXPECT_TRUE(server.frontend.help.open);
    // Navigation keys move within the help and keep it open.
    press("jkGg\x1b[5~");
    EXPECT_TRUE(server.frontend.help.open);
    press("?");
    EXPECT_FALSE(server.frontend.help.open);
    press("\x02?q");
    EXPECT_FALSE(server.frontend.help.open);
    // Ctrl+b closes the help and starts a prefix, so n then switches windows.
    press("\x02?\x02n");
    EXPECT_FALSE(server.frontend.help.open);
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]}));
    EXPECT_TRUE(typed.empty());
}

struct QueryCase {
    std::string_view input;
    std::string_view want;
};

// Ctrl+w drops any trailing blanks and then the word before them, keeping the blank before that
// word, and does nothing on an empty query. DEL and ctrl+h each remove one character, and ctrl+u
// clears. In the switcher "é" is dropped along with control keys and arrow sequences.
const QueryCase QUERY_CASES[] = {
    {"api web", "api web"}, {"api web\x17", "api "}, {"api web  \x17", "api "}, {"api \x17\x17", ""},
    {"web\x17", ""},        {"abc\x7f\x08", "a"},    {"abc\x15x", "x"},         {"a\xc3\xa9\x01\x1b[C\x1bOAb", "ab"},
};

TEST_F(KeysTest, SwitcherKeysEditTheQuery) {
    add_windows(1);
    for (const auto& c : QUERY_CASES) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        press("\x02s");
        ASSERT_TRUE(server.frontend.switcher);
        press(c.input);
        ASSERT_TRUE(server.frontend.switcher);
        EXPECT_EQ(server.frontend.switcher->query, c.want);
        // Ctrl+g closes the switcher, ready for the next case.
        press("\x07");
        EXPECT_FALSE(server.frontend.switcher);
    }
    EXPECT_TRUE(typed.empty());
}

TEST_F(KeysTest, TheSwitcherClosesOnItsKeysAndOpensOverOtherViews) {
    auto ids = add_windows(2);
    fill_history(ids[0], 30);
    // Opening the switcher from scrollback ends the scrollback.
    press("\x02[k\x02s");
    EXPECT_FALSE(server.frontend.scrollback.active) << "the switcher ends scrollback";
    press("\x1b");
    EXPECT_FALSE(server.frontend.switcher);
    press("\x02s\x03");
    EXPECT_FALSE(server.frontend.switcher);
    press("\x02s\x02n");
    EXPECT_FALSE(server.frontend.switcher);
    EXPECT_EQ(server.frontend.view, (View{0, ids[1]})) << "ctrl+b closes the switcher and starts a prefix";
    EXPECT_TRUE(typed.empty());
}

}  // namespace
}  // namespace ruk
