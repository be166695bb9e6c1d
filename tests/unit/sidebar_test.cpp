/*
 * Tests for the sidebar and the status bar. Each test builds its own `Devbox` server out of local
 * windows, agents and remote machines using the helpers here. It then calls `build_sidebar`,
 * `build_status_bar` or the click lookups, and checks the text (after `plain` strips the colour
 * codes), the exact escape codes and the click targets. The sidebar tests cover several rules:
 * every line's width, how agents group by project, scrolling that keeps the viewed and the waiting
 * agents in sight, colour contrast, the state order, and headers for remote machines. The status
 * bar tests cover the window list and its click areas, overflow marks, and the order in which a
 * message, a prompt and scrollback take the bar.
 */
#include "ui/sidebar.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/layout.h"
#include "frontend/panels.h"
#include "server_fixture.h"
#include "ui/status_bar.h"
#include "util/width.h"
#include "windows/registry.h"
#include "windows/window.h"

namespace ruk {
namespace {

// The row arithmetic in the comments below, such as "24 − "#3 " − 4", works with this width as 24.
constexpr int W = SIDEBAR_WIDTH;

// The line without its SGR sequences.
std::string plain(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // Only an ESC [ run of digits and semicolons that ends in 'm' is dropped. For
        // "\x1b[1;38;5;114mX", `i` jumps to the 'm', the loop's `++i` steps past it, and only "X"
        // is kept. A run such as "\x1b[2J" does not end in 'm', so it stays in the text.
        if (line.compare(i, 2, "\x1b[") == 0) {
            size_t end = line.find_first_not_of("0123456789;", i + 2);
            if (end != std::string::npos && line[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// Pads with spaces to `width` display columns, as the full-width expected lines show. The tests
// cut it with `substr` to leave room for a right-aligned count or tag.
std::string pad(std::string text, int width = W) { return pad_columns(text, width); }

using test::add_window;

// Gives an existing test window an `Agent`. A location is set only when `root` is given, and an
// agent without one lands in the "?" project group.
Window& add_agent(Server& server, uint32_t number, std::optional<std::string> name, Runtime runtime,
                  std::optional<std::string> root = std::nullopt, std::optional<std::string> branch = std::nullopt,
                  AgentState state = AgentState::Idle) {
    Window& w = add_window(server, number, std::move(name));
    w.agent = Agent{};
    w.agent->runtime = runtime;
    w.agent->state = state;
    if (root) w.agent->location = protocol::Location{*root, branch};
    return w;
}

// The ids come from `next_machine_id` in turn, and every machine gets colour 75. The returned
// reference points into `machines`, so it stays valid only until the next machine is added.
Machine& add_machine(Server& server, std::string host, bool connected, std::vector<protocol::WindowInfo> windows = {}) {
    Machine m;
    m.id = server.remote.next_machine_id++;
    m.host = std::move(host);
    m.colour = 75;
    m.connected = connected;
    m.windows = std::move(windows);
    return server.remote.machines.emplace_back(std::move(m));
}

// The sidebar shows `index` as the "#N" tag, while click targets use `id`. The machine tests give
// these different values to tell them apart.
protocol::WindowInfo remote_agent(uint32_t id, uint32_t index, std::string name, std::string state = "idle") {
    return {.id = id,
            .index = index,
            .name = std::move(name),
            .process = "node",
            .agent = protocol::AgentInfo{.kind = "codex", .state = std::move(state), .location = std::nullopt}};
}

// A server on the machine "devbox".
struct Devbox : Server {
    // With no machine connected, the host name appears only as the local header once machines
    // exist. The status bar label reads "[ruk]" until a machine is added.
    Devbox() { core.host_name = "devbox"; }
};

// Every line is exactly the sidebar's width, whatever it holds.
void expect_full_width(const Sidebar& sidebar, int height) {
    // `targets` runs parallel to `lines`, with one click target for each drawn line.
    ASSERT_EQ(sidebar.lines.size(), size_t(height));
    ASSERT_EQ(sidebar.targets.size(), size_t(height));
    for (const auto& line : sidebar.lines) EXPECT_EQ(display_width(plain(line)), W) << line;
}

// A window without an agent is not counted. The list shows "none running", and every line targets
// nothing.
TEST(Sidebar, NoAgentsAnywhere) {
    Devbox server;
    add_window(server, 0, "shell");
    Sidebar s = build_sidebar(server, W, 6);
    expect_full_width(s, 6);
    EXPECT_EQ(s.lines[0], "\x1b[1m" + pad(" AGENTS (0)") + "\x1b[0m");
    EXPECT_EQ(s.lines[1], std::string(W, ' '));
    EXPECT_EQ(s.lines[2], "\x1b[2m" + pad("   none running") + "\x1b[0m");
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(s.lines[i], std::string(W, ' '));
    for (const auto& t : s.targets) EXPECT_EQ(t.kind, SidebarTarget::Kind::None);

    // Lines past the pane are dropped.
    EXPECT_EQ(build_sidebar(server, W, 2).lines.size(), 2u);
}

TEST(Sidebar, ProjectGroupsTitlesAndOrder) {
    Devbox server;
    // Agent 3's path with "//" is the same project as agent 1's. Agent 2's trailing slash still
    // keeps it apart from agent 1 through its middle directory, so their titles below keep two
    // path parts ("work/api", "play/api"), while "/srv/web" shows as just "web".
    add_agent(server, 1, "a", Runtime::Claude, "/home/u/work/api");
    add_agent(server, 2, "b", Runtime::Codex, "/home/u/play/api/");
    add_agent(server, 3, "c", Runtime::Pi, "/home/u/work//api");  // same project as 1
    add_agent(server, 4, "d", Runtime::Grok, "/srv/web");
    add_agent(server, 5, "e", Runtime::Other);

    std::vector<uint32_t> order;
    for (const auto& a : sidebar_agents(server)) order.push_back(a.number);
    // Groups come in the order of their first agent, and the group without a location ("?") comes
    // last. Within a group the agents keep window order, so 3 follows 1.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 2, 4, 5}));

    Sidebar s = build_sidebar(server, W, 30);
    expect_full_width(s, 30);
    std::vector<std::string> text;
    for (const auto& line : s.lines) text.push_back(plain(line));
    EXPECT_EQ(text[0], pad(" AGENTS (5)"));
    EXPECT_EQ(text[1], pad(""));
    // A project header has its title on the left and its agent count in the last two columns. Each
    // agent takes a name line and a state line, so each group takes one blank line, one header and
    // two lines per agent.
    EXPECT_EQ(text[2], pad(" work/api").substr(0, W - 2) + "2 ");
    // The first line of an agent row ends with the "#N " tag in the last three columns, after the
    // state mark and the name.
    EXPECT_EQ(text[3], pad(" ○ a", W - 3) + "#1 ");
    EXPECT_EQ(text[4], pad("   idle"));
    EXPECT_EQ(text[5], pad(" ○ c", W - 3) + "#3 ");
    EXPECT_EQ(text[7], pad(""));
    EXPECT_EQ(text[8], pad(" play/api").substr(0, W - 2) + "1 ");
    EXPECT_EQ(text[11], pad(""));
    EXPECT_EQ(text[12], pad(" web").substr(0, W - 2) + "1 ");
    EXPECT_EQ(text[15], pad(""));
    EXPECT_EQ(text[16], pad(" ?").substr(0, W - 2) + "1 ");
    EXPECT_EQ(text[17], pad(" ○ e", W - 3) + "#5 ");  // unnamed: the runtime's name

    // The project header goes to the group's first agent; both agent lines to the agent.
    EXPECT_EQ(s.targets[2], (SidebarTarget{SidebarTarget::Kind::ToWindow, 0, 0}));
    EXPECT_EQ(s.targets[5], (SidebarTarget{SidebarTarget::Kind::ToWindow, 0, 2}));
    EXPECT_EQ(s.targets[6], s.targets[5]);
    // Runtime colours on names; none for another kind.
    EXPECT_NE(s.lines[3].find("\x1b[38;5;166m\x1b[1ma"), std::string::npos) << s.lines[3];
    EXPECT_NE(s.lines[17].find("\x1b[39m \x1b[1me"), std::string::npos) << s.lines[17];
}

TEST(Sidebar, AgentRowShortensAndShowsState) {
    Devbox server;
    // The tick chooses the spinner frame for a working agent. Tick 13 gives "⠸".
    server.core.tick = 13;
    Window& a = add_agent(server, 3, "frontend-refactor-agent-2", Runtime::Claude, "/p/app", "feature/very-long-branch",
                          AgentState::Working);
    add_agent(server, 4, "asking", Runtime::Codex, "/p/app", std::nullopt, AgentState::NeedsInput);
    Window& done = add_agent(server, 5, "finished", Runtime::Pi, "/p/app");
    done.agent->done = true;
    // Viewing agent 3 gives its two lines the 237 background shown below.
    server.frontend.view = View{0, a.id};

    Sidebar s = build_sidebar(server, W, 12);
    expect_full_width(s, 12);
    // 24 − "#3 " − 4 = 17 columns: "…" and the name's last 16 characters.
    EXPECT_EQ(plain(s.lines[3]), " ⠸ …refactor-agent-2 #3 ");
    // Three spaces, "working" and " · " take 13 of the 24 columns. That leaves 11 for the branch:
    // "…" and its last 10 characters.
    EXPECT_EQ(plain(s.lines[4]), "   working · …ong-branch");
    EXPECT_TRUE(s.lines[3].starts_with("\x1b[48;5;237m\x1b[38;5;255m \x1b[38;5;172m⠸"))
        << s.lines[3];  // viewed: background
    EXPECT_TRUE(s.lines[4].starts_with("\x1b[48;5;237m\x1b[38;5;255m\x1b[38;5;172m   working\x1b[38;5;255m\x1b[2m · "))
        << s.lines[4];
    EXPECT_EQ(plain(s.lines[5]), pad(" ● asking", W - 3) + "#4 ");
    EXPECT_EQ(plain(s.lines[6]), pad("   needs input"));
    // The row being waited on is not viewed, so it has no background and starts straight with the
    // red mark.
    EXPECT_TRUE(s.lines[5].starts_with(" \x1b[38;5;203m●")) << s.lines[5];
    EXPECT_EQ(plain(s.lines[7]), pad(" ✓ finished", W - 3) + "#5 ");

    // Done shows only while someone else is viewed.
    server.frontend.view = View{0, done.id};
    // Viewing the done agent makes it current, so `display_state` falls back to idle and the mark
    // turns "○".
    EXPECT_EQ(plain(build_sidebar(server, W, 12).lines[7]), pad(" ○ finished", W - 3) + "#5 ");
}

// The window numbers of the agent rows shown, top to bottom.
std::vector<uint32_t> shown_numbers(const Sidebar& s) {
    std::vector<uint32_t> numbers;
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const std::string text = plain(s.lines[i]);
        const size_t hash = text.rfind('#');
        // Header, state and "+N more" lines have no '#'. `stoul` reads the digits after the '#'
        // and stops at the space after them.
        if (hash == std::string::npos || !text.ends_with(' ')) continue;  // only an agent's first line has its tag
        numbers.push_back(uint32_t(std::stoul(text.substr(hash + 1))));
    }
    return numbers;
}

TEST(Sidebar, TooManyAgentsKeepTheViewedAndTheWaitingInSight) {
    // Twelve agents in projects of their own take 49 lines; 20 show four.
    Devbox server;
    std::map<uint32_t, Window*> by_number;
    for (uint32_t n = 1; n <= 12; ++n)
        by_number[n] = &add_agent(server, n, "agent-" + std::to_string(n), Runtime::Claude, "/p/" + std::to_string(n));
    by_number[7]->agent->state = AgentState::NeedsInput;
    server.frontend.view = View{0, by_number[10]->id};

    struct Case {
        size_t scroll;
        std::vector<uint32_t> shown;
        size_t scroll_used;
    };
    // `scroll` counts the agents skipped among those that are neither viewed nor waiting. Twelve
    // agents minus 7 and 10 leave ten of these, and two slots are free, so scrolling stops at 10 −
    // 2 = 8, which shows 11 and 12.
    const Case cases[] = {
        {0, {1, 2, 7, 10}, 0},
        {3, {4, 5, 7, 10}, 3},
        // Scrolled past the end: no further than the last agents in sight.
        {100, {7, 10, 11, 12}, 8},
    };
    // The cases share one server, and each builds a fresh sidebar, so no case depends on another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scroll);
        Sidebar s = build_sidebar(server, W, 20, c.scroll);
        expect_full_width(s, 20);
        EXPECT_EQ(shown_numbers(s), c.shown);
        EXPECT_EQ(s.scroll, c.scroll_used);
        EXPECT_EQ(plain(s.lines[0]), pad(" AGENTS (12)"));
        // With four agents shown, 12 − 4 = 8 are counted on the last line, whatever the scroll.
        EXPECT_EQ(s.lines[19], "\x1b[2m" + pad("   +8 more") + "\x1b[0m");
        EXPECT_EQ(s.targets[19].kind, SidebarTarget::Kind::None);
    }
    // Everything fits again: no count, no scrolling.
    Sidebar tall = build_sidebar(server, W, 60, 5);
    EXPECT_EQ(shown_numbers(tall).size(), 12u);
    EXPECT_EQ(tall.scroll, 0u);
}

// The relative luminance of an xterm 256-colour palette entry (16 and up).
double luminance(int colour) {
    // It handles only palette entries 16 to 255. A smaller value would index `steps` with a
    // negative number.
    int r, g, b;
    // The 24 grey entries from 232 run from level 8 in steps of 10.
    if (colour >= 232) {
        r = g = b = 8 + 10 * (colour - 232);
    } else {
        const int steps[] = {0, 95, 135, 175, 215, 255};
        const int c = colour - 16;
        // Entries 16 to 231 form a 6×6×6 cube. For 114, c = 98 gives levels 135, 215 and 135.
        r = steps[c / 36], g = steps[c / 6 % 6], b = steps[c % 6];
    }
    // This is sRGB gamma expansion, followed by the standard relative luminance weights.
    auto linear = [](int v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

TEST(Sidebar, EveryColourReadsOnDarkAndLightBackgrounds) {
    Devbox server;
    server.core.tick = 1;
    const Runtime runtimes[] = {Runtime::Claude, Runtime::Codex, Runtime::Opencode, Runtime::Pi, Runtime::Grok};
    const AgentState states[] = {AgentState::Idle, AgentState::Working, AgentState::NeedsInput};
    uint32_t n = 0;
    for (Runtime runtime : runtimes)
        for (AgentState state : states) {
            Window& w = add_agent(server, n++, std::nullopt, runtime, "/p/x", "main", state);
            // `n` has already been incremented, so only the first agent (Claude, idle) is marked
            // done.
            w.agent->done = n == 1;
        }
    add_machine(server, "gone", false, {remote_agent(1, 0, "u")});

    const Sidebar s = build_sidebar(server, W, 100);
    for (size_t i = 0; i < s.lines.size(); ++i) {
        // A machine's own colour (pale 114 for this one) only draws the rule
        // of its header; the name beside it is in the default colour.
        if (s.targets[i].kind == SidebarTarget::Kind::ToMachine) {
            // The header of a disconnected machine is drawn dim as a whole, so only a connected
            // machine's header must switch back to the default colour for its name.
            if (!s.lines[i].starts_with("\x1b[2m")) {
                EXPECT_NE(s.lines[i].find("\x1b[39m"), std::string::npos) << s.lines[i];
            }
            continue;
        }
        const std::string& line = s.lines[i];
        // Each 256-colour foreground code "38;5;N" in the line is checked. `stoi` reads N up to
        // the 'm' that ends it.
        for (size_t at = line.find("38;5;"); at != std::string::npos; at = line.find("38;5;", at + 1)) {
            const int colour = std::stoi(line.substr(at + 5));
            const double l = luminance(colour);
            // WCAG contrast against pure white and pure black.
            EXPECT_GE(1.05 / (l + 0.05), 2.5) << "colour " << colour << " on white in: " << plain(line);
            EXPECT_GE((l + 0.05) / 0.05, 2.5) << "colour " << colour << " on black in: " << plain(line);
        }
    }
}

TEST(Sidebar, DisplayStatePrecedence) {
    struct Case {
        AgentState state;
        bool done, unreachable, current;
        DisplayState want;
    };
    // Unreachable wins over everything. Needs input and working win over done, and done shows only
    // when the agent is not current; every other case is idle.
    const Case cases[] = {
        {AgentState::NeedsInput, true, true, false, DisplayState::Unreachable},
        {AgentState::NeedsInput, true, false, false, DisplayState::NeedsInput},
        {AgentState::Working, true, false, false, DisplayState::Working},
        {AgentState::Idle, true, false, false, DisplayState::Done},
        {AgentState::Idle, true, false, true, DisplayState::Idle},
        {AgentState::Idle, false, false, false, DisplayState::Idle},
    };
    for (const auto& c : cases) {
        SidebarAgent a;
        a.state = c.state;
        a.done = c.done;
        a.unreachable = c.unreachable;
        a.current = c.current;
        EXPECT_EQ(display_state(a), c.want) << int(c.want);
    }
}

TEST(Sidebar, MachinesWithHeadersAndStatus) {
    Devbox server;
    // Once any machine exists, the local agents also get a header, named by the server's host
    // name.
    add_agent(server, 0, "local", Runtime::Claude);
    add_machine(server, "me@build-7.example.com", true);
    const MachineId lost =
        add_machine(server, "gpu-box-with-a-very-long-name", false, {remote_agent(9, 2, "trainer", "working")}).id;
    // The status text shows under the header with its "ssh: " prefix dropped. The agents of an
    // unreachable machine read "unreachable" whatever their own state.
    server.remote.machines.back().status = "ssh: connection refused";
    add_machine(server, "ci", true, {remote_agent(4, 1, "mailer")});
    // An overdue agent with a queue shows "✉3" before its tag. That takes three more columns,
    // hence `W - 6`.
    server.remote.machines.back().windows[0].agent->overdue = true;
    server.remote.machines.back().windows[0].agent->queued = 3;

    Sidebar s = build_sidebar(server, W, 24);
    expect_full_width(s, 24);
    std::vector<std::string> text;
    for (const auto& line : s.lines) text.push_back(plain(line));
    // The host's user part and domain are dropped ("build-7"), and a name too long for the rule is
    // cut with "…". A connected machine with no windows reads "no agents".
    const std::vector<std::string> want = {
        pad(" AGENTS (3)"),
        pad(""),
        " ── devbox ─────────────",
        pad(" ?").substr(0, W - 2) + "1 ",
        pad(" ○ local", W - 3) + "#0 ",
        pad("   idle"),
        pad(""),
        " ── build-7 ────────────",
        pad("   no agents"),
        pad(""),
        " ── gpu-box-with-a-ver… ",
        pad("   unreachable:"),
        pad("   connection refused"),
        pad(" ?").substr(0, W - 2) + "1 ",
        pad(" ○ trainer", W - 3) + "#2 ",
        pad("   unreachable"),
        pad(""),
        " ── ci ─────────────────",
        pad(" ?").substr(0, W - 2) + "1 ",
        pad(" ○ mailer", W - 6) + "✉3 #1 ",
        pad("   idle"),
    };
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(text[i], want[i]) << "line " << i;

    // The local header rule uses colour 114, while build-7 keeps the colour 75 that `add_machine`
    // gave it. The unreachable machine's header is dim instead.
    EXPECT_TRUE(s.lines[2].starts_with("\x1b[1;38;5;114m")) << s.lines[2];
    EXPECT_TRUE(s.lines[7].starts_with("\x1b[1;38;5;75m")) << s.lines[7];
    EXPECT_TRUE(s.lines[10].starts_with("\x1b[2m")) << s.lines[10];
    // A machine header targets the machine with window 0. The agent row targets window id 9, while
    // the row itself shows "#2", the index.
    EXPECT_EQ(s.targets[10], (SidebarTarget{SidebarTarget::Kind::ToMachine, lost, 0}));
    EXPECT_EQ(s.targets[14], (SidebarTarget{SidebarTarget::Kind::ToWindow, lost, 9}));
}

// A tag wider than the row (a huge queue on a huge window number) is cut
// rather than pushing the row past the sidebar.
TEST(Sidebar, HugeNumbersKeepTheRowWidth) {
    Devbox server;
    // The index is the largest `uint32_t`, and the queue has fifteen digits.
    add_machine(server, "ci", true, {remote_agent(4, 4294967295u, "mailer")});
    server.remote.machines.back().windows[0].agent->overdue = true;
    server.remote.machines.back().windows[0].agent->queued = 123456789012345u;
    Sidebar s = build_sidebar(server, W, 9);
    expect_full_width(s, 9);
    // The number tag is kept whole at the row's end, and the queue mark gives way.
    EXPECT_TRUE(plain(s.lines[7]).ends_with(" #4294967295 ")) << s.lines[7];
}

TEST(Sidebar, ClickTargetsFollowTheLayout) {
    Devbox server;
    Window& w = add_agent(server, 7, "api", Runtime::Claude);
    // Sizes are {rows, columns}, and rows are terminal rows counted from the top.
    server.frontend.size = {24, 64};
    EXPECT_EQ(sidebar_target_at(server, 0), std::nullopt);  // the title
    EXPECT_EQ(sidebar_target_at(server, 3), (SidebarTarget{SidebarTarget::Kind::ToWindow, 0, w.id}));
    EXPECT_EQ(sidebar_target_at(server, 4), (SidebarTarget{SidebarTarget::Kind::ToWindow, 0, w.id}));
    EXPECT_EQ(sidebar_target_at(server, 5), std::nullopt);
    EXPECT_EQ(sidebar_target_at(server, 400), std::nullopt);
    // One column fewer and no sidebar is drawn, so no row has a target.
    server.frontend.size = {24, 63};  // no sidebar: every click is in the pane
    EXPECT_EQ(sidebar_target_at(server, 3), std::nullopt);
    // With the sidebar, 64 − 39 = 25 columns sit beside the pane. One row of the 24 goes to the
    // status bar in both cases.
    EXPECT_EQ(pane_size({24, 64}), (TermSize{23, 39}));
    EXPECT_EQ(pane_size({24, 63}), (TermSize{23, 63}));
}

// ---- status bar ---------------------------------------------------------------------------------

TEST(StatusBar, WindowListWithMarksAndHits) {
    Devbox server;
    server.frontend.size = {24, 60};
    Window& shell = add_window(server, 0, "shell");
    add_agent(server, 1, "api", Runtime::Claude, std::nullopt, std::nullopt, AgentState::NeedsInput);
    Window& web = add_agent(server, 2, "web", Runtime::Codex);
    web.agent->done = true;
    add_window(server, 3, "x");
    // The marks are "*" for viewed, "!" for needs input and "+" for done, and a window without an
    // agent has none.
    server.frontend.view = View{0, shell.id};

    StatusBar bar = build_status_bar(server);
    EXPECT_EQ(bar.line, "\x1b[30;48;5;114m" + pad("[ruk] 0:shell* 1:api! 2:web+ 3:x  ", 60));
    // Hits are {first, end, machine, window}, with `end` not included. "0:shell*" covers columns 6
    // to 13, so column 14, the blank after it, has no window.
    const std::vector<StatusHit> hits = {{6, 14, 0, 0}, {15, 21, 0, 1}, {22, 28, 0, 2}, {29, 33, 0, 3}};
    EXPECT_EQ(bar.hits, hits);
    EXPECT_EQ(status_window_at(server, 6), (View{0, 0}));
    EXPECT_EQ(status_window_at(server, 14), std::nullopt);  // the blank between entries
    EXPECT_EQ(status_window_at(server, 32), (View{0, 3}));
    EXPECT_EQ(status_window_at(server, 33), std::nullopt);

    // With a machine connected the label names the machine.
    add_machine(server, "build-7", true);
    EXPECT_TRUE(plain(build_status_bar(server).line).starts_with("[devbox] 0:shell* "));
}

TEST(StatusBar, UpdateNoticeOnlyWhenItFits) {
    Devbox server;
    server.frontend.size = {24, 60};
    server.frontend.view = View{0, add_window(server, 0, "shell").id};
    // The notice sits flush right only while the window list still fits beside it.
    server.core.available_release = "0.2.0";
    const std::string notice = " ruk 0.2.0 available: run ruk update ";
    StatusBar bar = build_status_bar(server);
    EXPECT_EQ(plain(bar.line), pad("[ruk] 0:shell* ", 60 - int(notice.size())) + notice);

    // Six windows leave no room for the notice, so it is dropped and the line stays exactly 60
    // columns.
    for (uint32_t n = 1; n < 6; ++n) add_window(server, n, "window");
    bar = build_status_bar(server);
    EXPECT_EQ(plain(bar.line).find("available"), std::string::npos);
    EXPECT_EQ(display_width(plain(bar.line)), 60);
    // A list wider than the terminal is cut, and so are its click areas.
    for (const auto& h : bar.hits) EXPECT_LE(h.end, 60);
}

TEST(StatusBar, ManyWindowsKeepTheViewedOneWithMarksForTheHidden) {
    StatusBarInput input;
    // The input is built directly, with no server, to test the overflow logic alone.
    input.cols = 60;
    input.label = "ruk";
    for (uint32_t n = 0; n < 10; ++n)
        input.windows.push_back({.number = n, .label = "window-" + std::to_string(n), .id = n + 100});
    struct Case {
        uint32_t viewed;
        std::string line;
    };
    // "<" and ">" show that windows are hidden on that side. The viewed window stays in sight, and
    // the list shifts only as far as it must.
    const Case cases[] = {
        {0, "[ruk] 0:window-0* 1:window-1  2:window-2  3:window-3  >"},
        {4, "[ruk] < 3:window-3  4:window-4* 5:window-5  6:window-6  >"},
        {9, "[ruk] < 6:window-6  7:window-7  8:window-8  9:window-9* "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewed);
        for (auto& w : input.windows) w.viewed = w.number == c.viewed;
        StatusBar bar = build_status_bar(input);
        EXPECT_EQ(plain(bar.line), pad(c.line, 60));
        // Clicks land on the windows where they are drawn.
        const int column = int(c.line.find(std::to_string(c.viewed) + ":window"));
        ASSERT_FALSE(bar.hits.empty());
        // The hit whose first column is where the viewed entry is drawn must carry that window's
        // id, which is its number plus 100.
        EXPECT_EQ(std::find_if(bar.hits.begin(), bar.hits.end(), [&](const StatusHit& h) { return h.first == column; })
                      ->window,
                  c.viewed + 100);
    }
}

TEST(StatusBar, VariantsByPriority) {
    Devbox server;
    server.frontend.size = {24, 40};
    Window& w = add_window(server, 2, "api");
    server.frontend.view = View{0, w.id};
    // The cases change the same server one after another, so each one starts from the state the
    // last one left.
    server.core.tick = 10;

    struct Case {
        std::string what;
        std::function<void(Server&)> set;
        std::string want;
    };
    const Case cases[] = {
        {"expired message",
         [](Server& s) {
             // A message set to expire at the current tick (10) no longer shows, and the bar falls
             // back to the window list.
             s.core.status_message = StatusMessage{"old", 10};
         },
         "\x1b[30;48;5;114m" + pad("[ruk] 2:api* ", 40)},
        {"message",
         [](Server& s) {
             // Expiring at tick 11, after the current tick, the message replaces the list in white
             // on red.
             s.core.status_message = StatusMessage{"no window 'x'", 11};
         },
         "\x1b[97;41m" + pad(" no window 'x'", 40)},
        {"rename prompt beats the message",
         [&](Server& s) {
             // The prompt is set while the message is still live, which shows that a prompt
             // outranks a message.
             s.frontend.prompt = PromptState{PromptState::Kind::Rename, "ab", View{0, w.id}, std::nullopt};
         },
         "\x1b[30;43m" + std::string(take_columns(" rename window 2: ab█   (enter to save, empty for default", 40))},
        {"command prompt",
         [](Server& s) {
             s.frontend.prompt = PromptState{PromptState::Kind::Command, "ki", {}, std::nullopt};
             s.core.status_message.reset();
         },
         "\x1b[30;43m" + std::string(take_columns(" :ki█   (tab completes, enter runs, esc cancels)", 40))},
        {"command prompt with a hint", [](Server& s) { s.frontend.prompt->hint = "kill-server kill-window"; },
         "\x1b[30;43m" + pad(" :ki█   kill-server kill-window", 40)},
        {"scrollback",
         [&](Server& s) {
             s.frontend.prompt.reset();
             // Scrollback shows only once the prompt is cleared. Its text is cut to the 40
             // columns.
             s.frontend.scrollback = {true, 0, w.id, 12, 340};
         },
         "\x1b[30;43m" + std::string(take_columns(" scrollback 12/340   arrows/j/k line · pgup/pgdn page", 40))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(server);
        EXPECT_EQ(build_status_bar(server).line, c.want);
    }
}

TEST(StatusBar, RemoteViewOfflineAndOnline) {
    Devbox server;
    server.frontend.size = {24, 70};
    add_window(server, 0, "shell");
    Machine& m = add_machine(server, "me@build-7.example.com", true, {remote_agent(5, 0, "trainer", "needs_input")});
    // An unnamed remote window shows its process. The escape byte in it is drawn as "?", as the
    // expected line below shows.
    m.windows.push_back({.id = 6, .index = 1, .name = std::nullopt, .process = "vim\x1b[2J", .agent = std::nullopt});
    server.frontend.view = View{m.id, 6};

    StatusBar bar = build_status_bar(server);
    // The remote view labels the bar with the short host and the machine's colour 75. Entries use
    // each window's index as its number.
    EXPECT_EQ(bar.line, "\x1b[30;48;5;75m" + pad("[build-7] 0:trainer! 1:vim?[2J* ", 70));
    // Column 10 falls in "0:trainer!", which maps to the view of that machine and the window id 5.
    EXPECT_EQ(status_window_at(server, 10), (View{m.id, 5}));

    // Once the viewed machine disconnects, the whole bar becomes the offline notice with its
    // status, and it has no click areas.
    m.connected = false;
    m.status = "ssh exited";
    bar = build_status_bar(server);
    EXPECT_EQ(bar.line, "\x1b[97;41m" + pad(" [build-7] offline, reconnecting: ssh exited", 70));
    EXPECT_TRUE(bar.hits.empty());
}

}  // namespace
}  // namespace ruk
