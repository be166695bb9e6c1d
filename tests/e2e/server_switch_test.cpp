// Upgrade in place with real processes: a newer ruk (ruk_next, the same code
// with the next build number) offered to a running server takes it over, and
// the user at the attached terminal keeps every window as it was; a newer ruk
// that crashes, refuses the state or hangs leaves the old server as it was.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "terminal_harness.h"
#include "test_support.h"
#include "texts.h"
#include "update/upgrade.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::ScopedEnv;
using test::Terminal;

const std::string FIXTURES = RUK_FIXTURES_BIN;
const std::string NEXT = RUK_NEXT_BINARY;
const uint64_t NEXT_BUILD = BUILD_NUMBER + 1;
const std::string CARRIES_ON = "; it keeps running the old ruk";

std::string proc_stat(pid_t pid) { return test::read_file("/proc/" + std::to_string(pid) + "/stat"); }

// Running and not a zombie.
bool alive(pid_t pid) {
    const std::string stat = proc_stat(pid);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string executable_of(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The windows' programs of this home: pid -> RUK_WINDOW.
std::map<pid_t, std::string> window_programs(const RukHome& home) {
    std::map<pid_t, std::string> found;
    for (pid_t pid : test::pids_with_env("XDG_RUNTIME_DIR=" + home.xdg_runtime())) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string item;
        while (std::getline(f, item, '\0'))
            if (item.starts_with("RUK_WINDOW=") && alive(pid)) found[pid] = item.substr(11);
    }
    return found;
}

// Zombies of this home: processes that ended and nobody reaped.
std::vector<pid_t> zombies_under(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_stat(std::stoi(name));
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') continue;
        if (std::stoi(stat.substr(close + 4)) == parent) found.push_back(std::stoi(name));
    }
    return found;
}

// A stand-in executable: answers `__build` with `build`, and runs `server`
// (a shell fragment; "$@" holds the server's arguments) for anything else.
std::string stand_in(const test::TempDir& dir, const std::string& name, uint64_t build, const std::string& server) {
    const std::string path = dir / name;
    test::write_file(path, "#!/bin/sh\nif [ \"$1\" = __build ]; then echo '" + std::to_string(build) +
                               " 0 0'; exit 0; fi\n" + server + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A terminal row without the sidebar: what the pane shows.
std::string pane(const std::string& row) {
    const auto bar = row.find("\xe2\x94\x82");
    return bar == std::string::npos ? row : row.substr(bar + 3);
}

// What the terminal shows above the status bar, whose labels of the other
// windows follow their foreground programs at their own pace.
std::vector<std::string> above_status(const Terminal& term) {
    auto rows = term.rows();
    rows.pop_back();
    return rows;
}

struct Snapshot {
    std::vector<std::string> rows;
    test::Cursor cursor;
    bool operator==(const Snapshot&) const = default;
};

class Upgrade : public ::testing::Test {
protected:
    RukHome home;
    std::string work = home.dir() / "work";
    std::string agent_log = home.dir() / "agent.log";
    std::unique_ptr<Terminal> term;

    void SetUp() override {
        ::mkdir(work.c_str(), 0700);
        test::write_file(home.home() + "/.profile", "PATH=" + FIXTURES + ":$PATH\nexport PATH\nPS1='$ '\n");
    }

    void attach(int rows = test::DEFAULT_ROWS) {
        term = std::make_unique<Terminal>(home, std::vector<std::string>{},
                                          test::EnvChanges{{"PS1", "$ "}, {"FAKE_AGENT_LOG", agent_log}}, rows);
        ASSERT_TRUE(shows_line("$")) << term->screen();
    }

    // A pane row reads exactly `line` (rows are trimmed of their trailing blanks).
    bool shows_line(const std::string& line, std::chrono::milliseconds deadline = 30s) const {
        return term->wait_for(
            [&] {
                for (const auto& row : term->rows())
                    if (pane(row) == line) return true;
                return false;
            },
            deadline);
    }

    pid_t only_server() {
        pid_t pid = 0;
        test::wait_for([&] {
            const auto pids = home.server_pids();
            if (pids.size() != 1) return false;
            pid = pids[0];
            return true;
        });
        return pid;
    }

    // The offer as `ruk update` makes it, from a process of this home.
    std::optional<std::string> offer(const std::string& executable, uint64_t build) {
        return home.offer_upgrade(executable, build);
    }

    std::string status() const { return term->row(test::STATUS_ROW); }
    std::string server_log() const { return test::read_file(home.runtime_dir() + "/server.log"); }
    void view(int number) {
        term->type("\x02" + std::to_string(number));
        const std::string tag = std::to_string(number) + ":";
        ASSERT_TRUE(term->wait_for([&] {
            const std::string s = status();
            const auto at = s.find(tag);
            return at != std::string::npos && s.find('*', at) != std::string::npos && s.find('*', at) < s.find(' ', at);
        })) << number
            << "\n"
            << term->screen();
    }
    // What the terminal shows once it has stopped changing.
    Snapshot settled() const {
        Snapshot last{above_status(*term), term->cursor()};
        test::wait_for([&] {
            test::wait_for([] { return false; }, 300ms);
            Snapshot now{above_status(*term), term->cursor()};
            const bool same = now == last;
            last = std::move(now);
            return same;
        });
        return last;
    }
    bool shows(const Snapshot& want) const {
        if (term->wait_for([&] { return Snapshot{above_status(*term), term->cursor()} == want; }, 20s)) return true;
        for (size_t r = 0; r < want.rows.size(); ++r) {
            const std::string now = term->row(static_cast<int>(r));
            if (now != want.rows[r])
                ADD_FAILURE() << "row " << r << " was '" << want.rows[r] << "', is '" << now << "'";
        }
        const auto cursor = term->cursor();
        if (!(cursor == want.cursor))
            ADD_FAILURE() << "cursor was " << want.cursor.row << "," << want.cursor.col << ", is " << cursor.row << ","
                          << cursor.col;
        return false;
    }
};

TEST_F(Upgrade, TheNewServerKeepsEveryWindowAndTheClient) {
    attach();
    const pid_t old_server = only_server();
    // Window 0: a shell with history. Window 1: vim. Window 2: an agent that
    // asks a question, with a message queued for it.
    term->type("seq 1 300\r");
    ASSERT_TRUE(term->wait_for([&] { return pane(term->row(21)) == "300"; })) << term->screen();
    test::write_file(work + "/file", "first line\nsecond line\nthird line\n");
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for([&] { return status().find("1:") != std::string::npos; })) << term->screen();
    ASSERT_TRUE(shows_line("$")) << term->screen();
    term->type("LC_ALL=C.UTF-8 vim -u NONE -N -i NONE -n " + work + "/file\r");
    ASSERT_TRUE(term->wait_for_text("second line")) << term->screen();
    term->type("jw");
    // The agent is looked up on the caller's PATH.
    const auto started = home.ruk({"new", "claude", "--name", "agent"}, "",
                                  {{"PATH", FIXTURES + ":" + std::getenv("PATH")}});
    ASSERT_EQ(started.status, 0) << started.err;
    view(2);
    ASSERT_TRUE(term->wait_for_text("fake claude")) << term->screen();
    term->type("ask\r");
    ASSERT_TRUE(term->wait_for_text("needs input")) << term->screen();
    const auto queued = home.ruk({"send", "agent", "hello after the switch"});
    ASSERT_EQ(queued.status, 0);
    ASSERT_TRUE(queued.out.starts_with("queued for agent")) << queued.out;

    std::map<int, Snapshot> before;
    for (int number : {0, 1, 2}) {
        view(number);
        before[number] = settled();
    }
    const auto programs = window_programs(home);
    ASSERT_GE(programs.size(), 3u);

    // The server draws on the client's terminal itself, and the terminal
    // goes over to the new server with everything else.
    const std::string device = test::descriptor_target(term->pid(), 0);
    ASSERT_TRUE(device.starts_with("/dev/pts/")) << device;
    const bool server_draws = test::holds_file(old_server, device);
    const char* relay = std::getenv("RUK_RELAY");
    EXPECT_EQ(server_draws, !relay || std::string_view(relay) != "1");

    EXPECT_EQ(offer(NEXT, NEXT_BUILD), "upgrading");

    const pid_t new_server = only_server();
    EXPECT_NE(new_server, old_server);
    EXPECT_EQ(test::holds_file(new_server, device), server_draws);
    EXPECT_EQ(executable_of(new_server), std::filesystem::canonical(NEXT).string());
    EXPECT_TRUE(test::wait_for([&] { return !alive(old_server); }));
    // It stopped its loop and returned through main: RukHome fails the test
    // on a sanitizer report in the log, which a leak or a crash on the way
    // out would leave.
    EXPECT_NE(server_log().find("upgrade: the server at " + NEXT + " took over"), std::string::npos) << server_log();
    EXPECT_EQ(window_programs(home), programs) << "the same programs in the same windows";
    EXPECT_EQ(home.ruk({"__build"}).out, std::to_string(BUILD_NUMBER) + " 0 0\n");

    // The client stayed attached: every window shows what it showed.
    ASSERT_FALSE(term->wait_exit(0ms)) << "the client was detached";
    EXPECT_TRUE(shows(before[2])) << term->screen();
    for (int number : {1, 0}) {
        view(number);
        EXPECT_TRUE(shows(before[number])) << number << "\n" << term->screen();
    }

    // The shell's history is whole, from its first line.
    term->type("\x02[g");
    EXPECT_TRUE(term->wait_for([&] { return term->screen().find("$ seq 1 300") != std::string::npos; }))
        << term->screen();
    term->type("q");

    // Typing reaches the same shell.
    const pid_t shell = [&] {
        for (const auto& [pid, window] : programs)
            if (window == "0") return pid;
        return pid_t(0);
    }();
    term->type("echo pid-$$\r");
    EXPECT_TRUE(term->wait_for_text("pid-" + std::to_string(shell))) << term->screen();

    // The queued message is delivered once the agent is idle again.
    view(2);
    term->type("idle\r");
    EXPECT_TRUE(test::wait_for([&] {
        return test::read_file(agent_log).find("hello after the switch") != std::string::npos;
    })) << test::read_file(agent_log);
}

TEST_F(Upgrade, OutputWrittenDuringTheSwitchReachesTheScreenOnce) {
    // A tall terminal holds the whole stream without scrolling it away.
    attach(400);
    const std::string writer = work + "/count";
    const std::string stop = work + "/stop";
    test::write_file(writer,
                     "#!/bin/sh\ni=0\nwhile [ $i -lt 350 ]; do i=$((i+1)); echo \"n$i\"; "
                     "[ -e " +
                         stop + " ] || sleep 0.02; done\necho end\n");
    ::chmod(writer.c_str(), 0755);
    term->type("clear; " + writer + "\r");
    ASSERT_TRUE(term->wait_for_text("n40")) << term->screen();
    EXPECT_EQ(offer(NEXT, NEXT_BUILD), "upgrading");
    test::write_file(stop, "");
    ASSERT_TRUE(shows_line("end", 60s)) << term->screen();

    std::vector<std::string> counted;
    for (const auto& row : term->rows())
        if (pane(row).starts_with("n")) counted.push_back(pane(row));
    ASSERT_EQ(counted.size(), 350u) << term->screen();
    for (size_t i = 0; i < counted.size(); ++i) ASSERT_EQ(counted[i], "n" + std::to_string(i + 1));
}

TEST_F(Upgrade, AFailedSwitchLeavesTheOldServerWithEverything) {
    attach();
    const pid_t server = only_server();
    term->type("echo before\r");
    ASSERT_TRUE(shows_line("before")) << term->screen();
    const auto programs = window_programs(home);
    test::TempDir dir;
    struct Case {
        std::string what, server, answer;
    };
    const Case cases[] = {
        {"crashes", "kill -SEGV $$", "the new server crashed at start (signal 11)"},
        {"refuses", "sed -i '1s/.*/ruk-state 99/' \"$3\"\nexec " + NEXT + " \"$@\"",
         "the new server refused the state: unknown state version 99 (this ruk reads version 1)"},
        {"hangs", "exec sleep 120", "the new server did not take over within 8 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto exe = stand_in(dir, c.what, NEXT_BUILD, c.server);
        EXPECT_EQ(offer(exe, NEXT_BUILD), c.answer + CARRIES_ON);
        EXPECT_EQ(home.server_pids(), std::vector<pid_t>{server});
        EXPECT_EQ(window_programs(home), programs);
        EXPECT_TRUE(zombies_under(server).empty());
        const std::string word = "still-" + c.what;
        term->type("echo " + word + "\r");
        EXPECT_TRUE(shows_line(word)) << term->screen();
        EXPECT_EQ(home.ruk({"agents"}).status, 0) << "commands are still answered";
    }
    // The server that refused gave up through main, with its reason.
    EXPECT_NE(server_log().find("\nruk: resume: unknown state version 99"), std::string::npos) << server_log();
    // An executable that does not answer the build it is offered with is not started.
    const auto wrong = stand_in(dir, "wrong", NEXT_BUILD + 5, "exit 0");
    EXPECT_EQ(offer(wrong, NEXT_BUILD), wrong + " reports build " + std::to_string(NEXT_BUILD + 5) + ", not " +
                                            std::to_string(NEXT_BUILD) + CARRIES_ON);
    EXPECT_FALSE(std::filesystem::exists(home.runtime_dir() + "/upgrade.state"));
    EXPECT_FALSE(std::filesystem::exists(home.runtime_dir() + "/upgrade.sock"));
}

TEST_F(Upgrade, TenSwitchesLeakNothing) {
    attach();
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for([&] { return status().find("1:") != std::string::npos; })) << term->screen();
    ASSERT_TRUE(shows_line("$")) << term->screen();
    const auto programs = window_programs(home);
    // Answers a build above ruk_next's, so that every offer is newer than
    // the server that runs then.
    test::TempDir dir;
    const auto again = stand_in(dir, "again", NEXT_BUILD + 1, "exec " + NEXT + " \"$@\"");
    std::optional<size_t> descriptors;
    std::set<pid_t> servers{only_server()};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(offer(again, NEXT_BUILD + 1), "upgrading");
        const pid_t server = only_server();
        EXPECT_TRUE(servers.insert(server).second) << "a new server each time";
        // The new server has settled once the client has been drawn again.
        term->type("echo switch-" + std::to_string(i) + "\r");
        const std::string word = "switch-" + std::to_string(i);
        ASSERT_TRUE(shows_line(word)) << term->screen();
        // The same descriptors in every server (one may be open for a moment).
        if (!descriptors) descriptors = open_descriptors(server);
        EXPECT_TRUE(test::wait_for([&] { return open_descriptors(server) == *descriptors; }, 10s))
            << open_descriptors(server) << " descriptors after switch " << i << ", " << *descriptors
            << " after the first";
        EXPECT_TRUE(zombies_under(server).empty());
    }
    for (pid_t old : servers) {
        if (old != only_server()) {
            EXPECT_TRUE(test::wait_for([&] { return !alive(old); })) << old;
        }
    }
    EXPECT_EQ(window_programs(home), programs);
    EXPECT_TRUE(zombies_under(only_server()).empty());
}

}  // namespace
}  // namespace ruk
