// The sidebar is rebuilt for every frame; the composer sends it only when a
// line changed. Every line is exactly the
// sidebar's width in display columns, so a line never leaves parts of an
// older one behind.
#include "ui/sidebar.h"

#include <algorithm>
#include <map>
#include <set>

#include "util/width.h"

namespace ruk {

namespace {

constexpr std::string_view SPINNER[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

struct RuntimeLook {
    Runtime runtime;
    int colour;  // 0: none
};
// Every colour here reads on a dark and on a light background alike: the
// palette's pale entries (252, 255, 117, 220, ...) vanish on white, so names
// without a colour of their own take the terminal's default foreground and
// stand out by weight instead.
constexpr RuntimeLook RUNTIMES[] = {
    {Runtime::Claude, 166}, {Runtime::Codex, 33}, {Runtime::Opencode, 0},
    {Runtime::Pi, 141},     {Runtime::Grok, 0},   {Runtime::Other, 0},
};
// The viewed agent's rows: a dark band whose text is drawn light even where
// the rest of the sidebar uses the default colour, which is dark on a light
// terminal.
constexpr std::string_view VIEWED_BACKGROUND = "\x1b[48;5;237m";
constexpr std::string_view VIEWED_FOREGROUND = "\x1b[38;5;255m";

// A project root split into its components, so that "/a/b/", "/a//b" and
// "/a/./b" are one project, and a root from a machine that writes "\" is
// understood as well.
struct RootPath {
    bool absolute = false;
    std::vector<std::string> parts;

    std::string key() const {
        std::string out = absolute ? "/" : "";
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += '/';
            out += parts[i];
        }
        return out;
    }
};

RootPath split_root(std::string_view root) {
    RootPath path;
    path.absolute = !root.empty() && (root.front() == '/' || root.front() == '\\');
    size_t i = 0;
    while (i <= root.size()) {
        size_t end = root.find_first_of("/\\", i);
        if (end == std::string_view::npos) end = root.size();
        std::string_view part = root.substr(i, end - i);
        if (!part.empty() && part != ".") path.parts.emplace_back(part);
        i = end + 1;
    }
    return path;
}

std::string last_component(const RootPath& path) { return path.parts.empty() ? path.key() : path.parts.back(); }

std::string parent_and_last(const RootPath& path) {
    if (path.parts.size() < 2) {
        std::string out = path.absolute ? "/" : "";
        out += last_component(path);
        return out;
    }
    return path.parts[path.parts.size() - 2] + "/" + path.parts.back();
}

struct Group {
    std::optional<RootPath> root;
    std::string title;
    std::vector<SidebarAgent> agents;
};

struct MachineAgents {
    MachineId id = 0;
    std::string name;
    int colour = 0;
    std::optional<std::string> status;  // present while not connected
    std::vector<Group> groups;
    size_t count = 0;
};

// Agents of one machine into project groups, ordered by their first agent.
void add_to_groups(std::vector<Group>& groups, SidebarAgent agent) {
    std::optional<RootPath> root;
    if (agent.project_root) root = split_root(*agent.project_root);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        if (!g.root || !root) return !g.root && !root;
        return g.root->key() == root->key();
    });
    if (it == groups.end()) {
        groups.push_back(Group{root, root ? last_component(*root) : "?", {}});
        it = groups.end() - 1;
    }
    it->agents.push_back(std::move(agent));
}

std::vector<MachineAgents> collect(const SidebarInput& input) {
    std::vector<MachineAgents> machines;
    for (const SidebarMachine& machine : input.machines) {
        MachineAgents m;
        m.id = machine.id;
        m.name = machine.name;
        m.colour = machine.colour;
        m.status = machine.status;
        for (const SidebarAgent& agent : machine.agents) {
            add_to_groups(m.groups, agent);
            ++m.count;
        }
        machines.push_back(std::move(m));
    }

    // Groups that would share a title are told apart by their parent
    // directory, across machines too.
    std::map<std::string, int> uses;
    for (const auto& m : machines)
        for (const auto& g : m.groups) ++uses[g.title];
    for (auto& m : machines)
        for (auto& g : m.groups)
            if (g.root && uses[g.title] > 1) g.title = parent_and_last(*g.root);
    return machines;
}

std::string sgr_colour(int colour) { return "\x1b[38;5;" + std::to_string(colour) + "m"; }

// A placeholder that may not fit in one line, as the lines it takes: two at
// most, cut after "reason:" when both halves fit, else at the last blank that
// fits.
std::vector<std::string_view> wrap_placeholder(std::string_view text, int width) {
    const int room = width - 3;
    if (display_width(text) <= room) return {text};
    size_t cut = text.find(": ");
    if (cut != std::string_view::npos && display_width(text.substr(0, cut + 1)) <= room &&
        display_width(text.substr(cut + 2)) <= room)
        return {text.substr(0, cut + 1), text.substr(cut + 2)};
    cut = text.rfind(' ');
    while (cut != std::string_view::npos && cut > 0 && display_width(text.substr(0, cut)) > room)
        cut = text.rfind(' ', cut - 1);
    if (cut == std::string_view::npos || cut == 0) return {text};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

struct Lines {
    int width;
    Sidebar out;

    void add(std::string line, SidebarTarget target = {}) {
        out.lines.push_back(std::move(line));
        out.targets.push_back(target);
    }
    void spacer() { add(std::string(size_t(width), ' ')); }
    void placeholder(std::string_view text) {
        add("\x1b[2m" + fit_columns("   " + std::string(text), width) + "\x1b[0m");
    }
    void machine_header(const MachineAgents& m) {
        std::string name = shorten_keep_start(m.name, width - 5);
        int rule = std::max(0, width - 5 - display_width(name));
        // The rule carries the machine's colour and the name the default one,
        // so a pale machine colour cannot hide the name on a light background.
        std::string colour = m.status ? "\x1b[2m" : "\x1b[1;38;5;" + std::to_string(m.colour) + "m";
        std::string line = colour + " ── " + (m.status ? "" : "\x1b[39m") + name + (m.status ? "" : colour) + " ";
        for (int i = 0; i < rule; ++i) line += "─";
        line += "\x1b[0m";
        add(std::move(line), {SidebarTarget::Kind::ToMachine, m.id, 0});
    }
    void project_header(const Group& g) {
        std::string count = std::to_string(g.agents.size());
        const int cw = int(count.size());
        std::string title = shorten_keep_end(g.title, width - cw - 3);
        int fill = std::max(0, width - (display_width(title) + cw + 2));
        const SidebarAgent& first = g.agents.front();
        add("\x1b[1m " + title + "\x1b[22m" + std::string(size_t(fill), ' ') + "\x1b[2m" + count + " \x1b[0m",
            {SidebarTarget::Kind::ToWindow, first.machine, first.window_id});
    }
    void agent_row(const SidebarAgent& a, uint64_t tick) {
        const StateLook look = state_look(display_state(a), tick);
        const SidebarTarget target{SidebarTarget::Kind::ToWindow, a.machine, a.window_id};
        const std::string background = a.current ? std::string(VIEWED_BACKGROUND) + std::string(VIEWED_FOREGROUND) : "";
        const std::string plain_colour = a.current ? std::string(VIEWED_FOREGROUND) : "\x1b[39m";
        const std::string state_colour = sgr_colour(look.colour);

        std::string tag = "#";
        tag += std::to_string(a.number);
        tag += ' ';
        if (a.overdue_messages > 0) tag = "✉" + std::to_string(a.overdue_messages) + " " + tag;
        // Absurdly large numbers still leave the row its width.
        if (display_width(tag) > width - 3) tag = shorten_keep_end(tag, width - 3);
        const int tw = display_width(tag);
        std::string name = shorten_keep_end(a.name, width - tw - 4);
        int fill = std::max(0, width - tw - display_width(name) - 3);
        auto rc = runtime_colour(a.runtime);
        add(background + " " + state_colour + std::string(look.mark) + plain_colour + " " +
                (rc ? sgr_colour(*rc) : "") + "\x1b[1m" + name + "\x1b[22m" + plain_colour +
                std::string(size_t(fill), ' ') + "\x1b[2m" + tag + "\x1b[22m\x1b[0m",
            target);

        const int lw = display_width(look.label);
        const int branch_cols = width - lw - 6;
        std::string second = background + state_colour;
        if (a.project_root && a.branch && branch_cols >= 4) {
            second += "   " + std::string(look.label) + plain_colour + "\x1b[2m · " +
                      pad_columns(shorten_keep_end(*a.branch, branch_cols), branch_cols);
        } else {
            second += fit_columns("   " + std::string(look.label), width);
        }
        add(second + "\x1b[0m", target);
    }
};

}  // namespace

DisplayState display_state(const SidebarAgent& agent) {
    if (agent.unreachable) return DisplayState::Unreachable;
    if (agent.state == AgentState::NeedsInput) return DisplayState::NeedsInput;
    if (agent.state == AgentState::Working) return DisplayState::Working;
    if (agent.done && !agent.current) return DisplayState::Done;
    return DisplayState::Idle;
}

StateLook state_look(DisplayState state, uint64_t tick) {
    switch (state) {
        case DisplayState::Unreachable: return {"unreachable", 240, "○"};
        case DisplayState::NeedsInput: return {"needs input", 203, "●"};
        case DisplayState::Working: return {"working", 172, SPINNER[tick % 10]};
        case DisplayState::Done: return {"done", 34, "✓"};
        case DisplayState::Idle: break;
    }
    return {"idle", 245, "○"};
}

std::optional<int> runtime_colour(Runtime runtime) {
    for (const auto& r : RUNTIMES)
        if (r.runtime == runtime && r.colour != 0) return r.colour;
    return std::nullopt;
}

std::vector<SidebarAgent> sidebar_agents(const SidebarInput& input) {
    std::vector<SidebarAgent> out;
    for (auto& m : collect(input))
        for (auto& g : m.groups)
            for (auto& a : g.agents) out.push_back(std::move(a));
    return out;
}

namespace {

using AgentKey = std::pair<MachineId, WindowId>;

// One entry of the sidebar before it becomes lines; an agent row is two.
struct Item {
    enum class Kind { Spacer, Placeholder, MachineHeader, ProjectHeader, AgentRow };
    Kind kind;
    const MachineAgents* machine = nullptr;
    const Group* group = nullptr;
    const SidebarAgent* agent = nullptr;
    std::string text;  // a placeholder's
};

Item item(Item::Kind kind, const MachineAgents* machine = nullptr, const Group* group = nullptr,
          const SidebarAgent* agent = nullptr, std::string text = {}) {
    return Item{kind, machine, group, agent, std::move(text)};
}

template <typename Shown>
std::vector<Item> layout_items(const std::vector<MachineAgents>& machines, size_t n, int width, const Shown& shown) {
    using K = Item::Kind;
    std::vector<Item> items;
    if (n == 0 && machines.size() == 1) {
        items.push_back(item(K::Spacer));
        items.push_back(item(K::Placeholder, nullptr, nullptr, nullptr, "none running"));
        return items;
    }
    const bool several = machines.size() >= 2;
    for (const auto& m : machines) {
        bool after_agent = false;
        if (several) {
            items.push_back(item(K::Spacer));
            items.push_back(item(K::MachineHeader, &m));
            if (m.status)
                for (auto piece : wrap_placeholder(*m.status, width))
                    items.push_back(item(K::Placeholder, &m, nullptr, nullptr, std::string(piece)));
            else if (m.count == 0) items.push_back(item(K::Placeholder, &m, nullptr, nullptr, "no agents"));
        }
        for (const auto& g : m.groups) {
            const bool any = std::any_of(g.agents.begin(), g.agents.end(),
                                         [&](const SidebarAgent& a) { return shown(a); });
            if (!any) continue;
            if (!several || after_agent) items.push_back(item(K::Spacer));
            items.push_back(item(K::ProjectHeader, &m, &g));
            for (const auto& a : g.agents)
                if (shown(a)) items.push_back(item(K::AgentRow, &m, &g, &a));
            after_agent = true;
        }
    }
    return items;
}

size_t line_count(const std::vector<Item>& items) {
    size_t lines = 1;  // the AGENTS header
    for (const auto& item : items) lines += item.kind == Item::Kind::AgentRow ? 2 : 1;
    return lines;
}

// Which agents fit when not all do. The viewed agent and those that need
// input come first, whatever the scroll; the rest follow in sidebar order
// from the scroll offset, as long as they fit above the "+N more" line.
struct Choice {
    std::set<AgentKey> shown;
    bool rest_all_shown = false;  // every agent from the offset on
};

Choice choose_agents(const std::vector<MachineAgents>& machines, size_t n, int width,
                     const std::vector<const SidebarAgent*>& first, const std::vector<const SidebarAgent*>& rest,
                     size_t offset, size_t budget) {
    Choice choice;
    auto fits_with = [&](const SidebarAgent& a) {
        choice.shown.insert({a.machine, a.window_id});
        const bool fits = line_count(layout_items(machines, n, width, [&](const SidebarAgent& b) {
                              return choice.shown.contains({b.machine, b.window_id});
                          })) <= budget;
        if (!fits) choice.shown.erase({a.machine, a.window_id});
        return fits;
    };
    for (const SidebarAgent* a : first) (void)fits_with(*a);
    choice.rest_all_shown = true;
    for (size_t i = offset; i < rest.size(); ++i) {
        if (!fits_with(*rest[i])) {
            choice.rest_all_shown = false;
            break;
        }
    }
    return choice;
}

}  // namespace

Sidebar build_sidebar(const SidebarInput& input, int width, int height, size_t scroll) {
    const auto machines = collect(input);
    size_t n = 0;
    for (const auto& m : machines) n += m.count;
    const size_t rows = size_t(std::max(height, 0));

    std::set<AgentKey> shown;
    size_t hidden = 0;
    size_t offset = 0;
    auto all = [](const SidebarAgent&) { return true; };
    if (line_count(layout_items(machines, n, width, all)) > rows && n > 0 && rows > 0) {
        std::vector<const SidebarAgent*> first, rest;
        for (const auto& m : machines)
            for (const auto& g : m.groups)
                for (const auto& a : g.agents) {
                    if (a.current) first.insert(first.begin(), &a);
                    else if (display_state(a) == DisplayState::NeedsInput) first.push_back(&a);
                    else rest.push_back(&a);
                }
        // Scrolled no further than the offset that shows the last agents.
        offset = std::min(scroll, rest.size());
        Choice choice = choose_agents(machines, n, width, first, rest, offset, rows - 1);
        while (offset > 0 && choice.rest_all_shown) {
            Choice earlier = choose_agents(machines, n, width, first, rest, offset - 1, rows - 1);
            if (!earlier.rest_all_shown) break;
            choice = std::move(earlier);
            --offset;
        }
        shown = std::move(choice.shown);
        hidden = n - shown.size();
    }
    auto is_shown = [&](const SidebarAgent& a) { return hidden == 0 || shown.contains({a.machine, a.window_id}); };
    const auto items = layout_items(machines, n, width, is_shown);

    Lines lines{width, {}};
    lines.add("\x1b[1m" + fit_columns(" AGENTS (" + std::to_string(n) + ")", width) + "\x1b[0m");
    for (const auto& item : items) {
        switch (item.kind) {
            case Item::Kind::Spacer: lines.spacer(); break;
            case Item::Kind::Placeholder: lines.placeholder(item.text); break;
            case Item::Kind::MachineHeader: lines.machine_header(*item.machine); break;
            case Item::Kind::ProjectHeader: lines.project_header(*item.group); break;
            case Item::Kind::AgentRow: lines.agent_row(*item.agent, input.tick); break;
        }
    }

    Sidebar& out = lines.out;
    out.scroll = offset;
    if (hidden > 0) {
        // Room was kept for it: the user learns that agents are out of sight.
        out.lines.resize(std::min(out.lines.size(), rows - 1));
        out.targets.resize(out.lines.size());
        while (out.lines.size() < rows - 1) lines.spacer();
        lines.placeholder("+" + std::to_string(hidden) + " more");
        return out;
    }
    out.lines.resize(std::min(out.lines.size(), rows));
    out.targets.resize(out.lines.size());
    while (out.lines.size() < rows) lines.spacer();
    return out;
}

}  // namespace ruk
