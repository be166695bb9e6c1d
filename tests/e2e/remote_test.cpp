// Other machines as a user meets them. A second ruk home on this host plays
// the other machine: a fake ssh (named by RUK_SSH) runs `ruk bridge` there
// with that home's directories, so a second server with its own instance
// serves it. One suite goes through a real OpenSSH server on 127.0.0.1
// instead, started for the test with its own keys and killed by pid.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

#include "terminal_harness.h"
#include "test_support.h"
#include "texts.h"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using test::RukHome;
using test::Terminal;

using test::STATUS_ROW;
const std::string FIXTURES = RUK_FIXTURES_BIN;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void make_executable(const std::string& path, const std::string& text) {
    test::write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// The lines of a file.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

class Remote : public ::testing::Test {
protected:
    RukHome local, far;
    test::TempDir tools;

    Remote() {
        ::mkdir((tools / "bin").c_str(), 0700);
        ::symlink(RUK_BINARY, (tools / "bin/ruk").c_str());
        // The far side's windows find the fake agents first.
        test::write_file(far.home() + "/.profile", "PATH=" + FIXTURES + ":$PATH\nexport PATH\n");
        // Host "far" is the second home, "self" this home itself; any other
        // host does not resolve. Every start is logged with its time.
        make_executable(
            tools / "ssh",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > " +
                quoted(tools / "args") +
                "\n"
                "date +%s.%N >> " +
                quoted(tools / "starts.") +
                "\"$9\"\n"
                "case \"$9\" in\n"
                "far) XDG_RUNTIME_DIR=" +
                quoted(far.xdg_runtime()) + " XDG_CONFIG_HOME=" + quoted(far.xdg_config()) +
                " HOME=" + quoted(far.home()) +
                "; export XDG_RUNTIME_DIR XDG_CONFIG_HOME HOME ;;\n"
                "self) ;;\n"
                "flood) exec " +
                quoted(FIXTURES + "/flood_peer") +
                " ;;\n"
                "*) echo \"ssh: Could not resolve hostname $9: Name or service not known\" >&2; exit 255 ;;\n"
                "esac\n"
                "PATH=" +
                quoted(tools / "bin") +
                ":$PATH; export PATH\n"
                "exec sh -c \"exec ${10}\"\n");
    }

    test::EnvChanges with_ssh() const { return {{"RUK_SSH", tools / "ssh"}, {"PS1", "$ "}}; }

    std::unique_ptr<Terminal> attach() {
        auto term = std::make_unique<Terminal>(local, std::vector<std::string>{}, with_ssh(), 24, 100);
        EXPECT_TRUE(term->wait_for_text("0:")) << term->screen();
        return term;
    }

    // The sidebar's text (its 24 columns of every row).
    static std::string sidebar(const Terminal& term) {
        std::string out;
        for (int r = 0; r < STATUS_ROW; ++r) out += term.row(r).substr(0, 24) + "\n";
        return out;
    }
    // A user who starts an agent has its program on their PATH.
    static test::EnvChanges fixtures_on_path() { return {{"PATH", std::string(FIXTURES) + ":" + std::getenv("PATH")}}; }
    std::string hosts() const { return local.ruk({"hosts"}).out; }
    bool hosts_show(const std::string& text, std::chrono::milliseconds deadline = 30s) const {
        return test::wait_for([&] { return hosts().find(text) != std::string::npos; }, deadline);
    }
};

TEST_F(Remote, ASavedMachineJoinsTheSidebarAndItsWindowsCanBeUsed) {
    const auto saved = local.ruk({"connect", "far"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out.rfind("added far; ruk will connect to it when it starts", 0), 0u) << saved.out;

    auto term = attach();
    ASSERT_TRUE(hosts_show("online")) << hosts();
    EXPECT_EQ(lines_of(tools / "args"),
              (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15", "-o",
                                        "ServerAliveCountMax=3", "--", "far", "ruk bridge"}));
    ASSERT_EQ(far.server_pids().size(), 1u) << "the bridge started the far server";

    const auto started = far.ruk({"new", "claude", "--name", "trainer"}, "", fixtures_on_path());
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(term->wait_for([&] { return sidebar(*term).find("trainer") != std::string::npos; })) << term->screen();
    const std::string side = sidebar(*term);
    EXPECT_LT(side.find(" far "), side.find("trainer")) << "the agent is listed under its machine:\n" << side;
    const auto agents = local.ruk({"agents"});
    EXPECT_NE(agents.out.find("HOST"), std::string::npos);
    EXPECT_NE(agents.out.find("trainer  far"), std::string::npos) << agents.out;

    // View it through the switcher and type into it.
    term->type("\x02s");
    term->type("trainer");
    ASSERT_TRUE(term->wait_for_text("trainer")) << term->screen();
    term->type("\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(STATUS_ROW).find("[far] 0:trainer*") != std::string::npos; }))
        << term->screen();
    ASSERT_TRUE(term->wait_for_text("? for shortcuts")) << "the far window's screen:\n" << term->screen();
    term->type("hello from afar\r");
    EXPECT_TRUE(term->wait_for_text("hello from afar")) << term->screen();

    // A new window there from the keys becomes the view.
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for([&] {
        const std::string bar = term->row(STATUS_ROW);
        const size_t second = bar.find(" 1:");
        return bar.rfind("[far] 0:trainer ", 0) == 0 && second != std::string::npos &&
               bar.find('*', second) != std::string::npos;
    })) << term->screen();
    // An agent started there from here: the answer comes from the far server.
    const auto helper = local.ruk({"new", "pi", "--on", "far", "--name", "helper"});
    EXPECT_EQ(helper.out, "started helper on far\n") << helper.err;
    EXPECT_EQ(helper.status, 0);

    // The far server stops: the reason shows, then a fresh server is started
    // through the bridge a second later.
    const auto old_server = far.server_pids();
    ASSERT_EQ(far.ruk({"kill-server"}).status, 0);
    EXPECT_TRUE(term->wait_for_text("[far] offline, reconnecting: server killed")) << term->screen();
    EXPECT_EQ(term->cell_attrs(STATUS_ROW, 0).bg, 1) << "on red";
    ASSERT_TRUE(test::wait_for([&] {
        const auto now = far.server_pids();
        return now.size() == 1 && now != old_server;
    })) << "a fresh server runs there";
    ASSERT_TRUE(hosts_show("online")) << hosts();
    EXPECT_TRUE(term->wait_for([&] {
        const std::string bar = term->row(STATUS_ROW);
        return bar.rfind("[", 0) == 0 && bar.find("offline") == std::string::npos;
    })) << term->screen();

    EXPECT_EQ(local.ruk({"disconnect", "far"}).out, "disconnected from far\n");
    EXPECT_EQ(hosts(), "no machines connected (add one with: ruk connect HOST)\n");
    EXPECT_EQ(test::read_file(local.xdg_config() + "/ruk/hosts"),
              "# Machines ruk connects to: HOST [REMOTE-RUK-COMMAND]\n");
}

// A bell in a far window out of view marks it in the status bar, as a local
// window's does; viewing the window clears the mark.
TEST_F(Remote, ABellInAFarWindowOutOfViewMarksIt) {
    ASSERT_EQ(local.ruk({"connect", "far"}).status, 0);
    auto term = attach();
    ASSERT_TRUE(hosts_show("online")) << hosts();
    ASSERT_EQ(far.ruk({"new", "claude", "--name", "trainer"}, "", fixtures_on_path()).status, 0);
    term->type("\x02s");
    term->type("trainer");
    ASSERT_TRUE(term->wait_for_text("trainer")) << term->screen();
    term->type("\r");
    auto bar = [&] { return term->row(STATUS_ROW); };
    ASSERT_TRUE(term->wait_for([&] { return bar().starts_with("[far] 0:trainer*"); })) << term->screen();
    // A shell there, which rings once told to, while the agent is in view.
    term->type(
        "\x02"
        "c");
    ASSERT_TRUE(term->wait_for([&] { return bar().starts_with("[far] 0:trainer "); })) << term->screen();
    const std::string go = tools / "go";
    term->type("while [ ! -e " + go + " ]; do sleep 0.1; done; printf '\\a'\r");
    ASSERT_TRUE(term->wait_for_text("do sleep 0.1")) << term->screen();
    term->type(
        "\x02"
        "0");
    ASSERT_TRUE(term->wait_for([&] { return bar().starts_with("[far] 0:trainer*"); })) << term->screen();
    auto marked = [&] {
        const std::string b = bar();
        const size_t at = b.find(" 1:");
        return at != std::string::npos && b.find('!', at) < b.find(' ', at + 1);
    };
    EXPECT_FALSE(marked()) << bar();
    test::write_file(go, "");
    ASSERT_TRUE(term->wait_for(marked)) << bar();
    term->type(
        "\x02"
        "1");
    ASSERT_TRUE(term->wait_for([&] { return !marked() && bar().find(" 1:") != std::string::npos; })) << bar();
}

TEST_F(Remote, AHostThatDoesNotExistShowsSshsErrorAndBacksOff) {
    auto term = attach();
    const auto answer = local.ruk({"connect", "nowhere"}, "", with_ssh());
    EXPECT_EQ(answer.out.rfind("connecting to nowhere; it will reconnect automatically", 0), 0u) << answer.out;
    ASSERT_TRUE(hosts_show("ssh: Could not resolve hostname nowhere: Name or service not known")) << hosts();
    // The next attempts follow 1 and 2 seconds apart; the first is counted
    // in ticks from the one before the command, so it may come half a tick early.
    ASSERT_TRUE(test::wait_for([&] { return lines_of(tools / "starts.nowhere").size() >= 3; }, 20s));
    const auto starts = lines_of(tools / "starts.nowhere");
    const double first = std::stod(starts[1]) - std::stod(starts[0]);
    const double second = std::stod(starts[2]) - std::stod(starts[1]);
    EXPECT_GE(first, 0.45);
    EXPECT_GE(second, 1.9);
    // The sidebar says it in its own few words; hosts has the whole line.
    EXPECT_TRUE(term->wait_for([&] { return sidebar(*term).find("unknown host") != std::string::npos; }))
        << term->screen();
}

TEST_F(Remote, ReachingThisVeryServerIsRecognised) {
    auto term = attach();
    ASSERT_EQ(local.ruk({"connect", "self"}, "", with_ssh()).status, 0);
    ASSERT_TRUE(hosts_show("this is the machine ruk is running on")) << hosts();
    EXPECT_EQ(lines_of(tools / "starts.self").size(), 1u);
}

TEST_F(Remote, AFarWindowThatNeverStopsPrintingLeavesTheServerResponsive) {
    auto term = attach();
    ASSERT_EQ(local.ruk({"connect", "flood"}, "", with_ssh()).status, 0);
    ASSERT_TRUE(hosts_show("online")) << hosts();
    term->type("\x02s");
    term->type("flood");
    ASSERT_TRUE(term->wait_for_text("flood")) << term->screen();
    term->type("\r");
    ASSERT_TRUE(term->wait_for([&] {
        return term->row(STATUS_ROW).starts_with("[flood] 0:flood*") && term->row(0).find(
                                                                            "\xE2\x94\x82"
                                                                            "10") != std::string::npos;
    })) << "its output is drawn:\n"
        << term->screen();
    // Its output keeps coming as fast as it is read; commands, the client
    // and the other windows keep their turn.
    for (int i = 0; i < 5; ++i) {
        const auto answer = local.ruk({"hosts"});
        EXPECT_EQ(answer.status, 0) << answer.err;
        EXPECT_NE(answer.out.find("online"), std::string::npos) << answer.out;
    }
    // The client's keys too: the prompt opens over the flood.
    term->type("\x02:");
    EXPECT_TRUE(term->wait_for([&] { return term->row(STATUS_ROW).starts_with(" :"); })) << term->screen();
    term->type("\x1b");
}

TEST_F(Remote, TheBridgeEndsWhenSshClosesItsInput) {
    const auto bridged = far.ruk({"bridge"});
    EXPECT_EQ(bridged.status, 0) << bridged.err;
    EXPECT_EQ(far.server_pids().size(), 1u) << "it started the server it joins";
}

// ---- through a real OpenSSH server -------------------------------------------

class RealSsh : public Remote {
protected:
    pid_t sshd = 0;
    int port = 0;

    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0)
            GTEST_SKIP() << "needs root and OpenSSH";
        ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
        const std::string d = tools.path();
        ASSERT_EQ(test::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"}).status, 0);
        ASSERT_EQ(test::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/id"}).status, 0);
        test::write_file(d + "/authorized_keys", test::read_file(d + "/id.pub"));
        for (port = 20000 + ::getpid() % 20000; port < 65000; ++port) {
            test::write_file(d + "/sshd_config",
                             "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                 "/host_key\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                                 "/authorized_keys\nPermitRootLogin yes\nStrictModes no\nUsePAM no\n"
                                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\nLogLevel ERROR\n");
            sshd = start_sshd(d);
            if (sshd > 0) break;
        }
        ASSERT_GT(sshd, 0) << "sshd did not start";
        // "refused" is a host where nothing listens.
        test::write_file(d + "/ssh_config",
                         "Host refused\n  HostName 127.0.0.1\n  Port 1\n"
                         "Host 127.0.0.1 localhost\n  HostName 127.0.0.1\n  Port " +
                             std::to_string(port) + "\n  IdentityFile " + d +
                             "/id\n  IdentitiesOnly yes\n  UserKnownHostsFile /dev/null\n"
                             "  StrictHostKeyChecking no\n  LogLevel ERROR\n  ConnectTimeout 10\n");
        make_executable(tools / "ssh", "#!/bin/sh\nexec ssh -F " + quoted(d + "/ssh_config") + " \"$@\"\n");
    }
    void TearDown() override {
        if (sshd > 0) {
            ::kill(sshd, SIGKILL);
            ::waitpid(sshd, nullptr, 0);
        }
    }

    // sshd in the foreground; 0 when it could not take the port.
    pid_t start_sshd(const std::string& d) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (d + "/sshd_config").c_str(), nullptr);
            ::_exit(127);
        }
        // Up once it listens (its pid file), gone when the port was taken.
        const bool up = test::wait_for(
            [&] { return ::access((d + "/sshd.pid").c_str(), F_OK) == 0 || ::waitpid(pid, nullptr, WNOHANG) == pid; },
            10s);
        if (!up || ::access((d + "/sshd.pid").c_str(), F_OK) != 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return 0;
        }
        return pid;
    }

    // How to run ruk with a home's directories on the other side of ssh.
    static std::vector<std::string> ruk_for(const RukHome& home) {
        return {"env",
                "XDG_RUNTIME_DIR=" + home.xdg_runtime(),
                "XDG_CONFIG_HOME=" + home.xdg_config(),
                "HOME=" + home.home(),
                "SHELL=/bin/sh",
                "FAKE_AGENT_LOG=" + home.home() + "/agent.log",
                RUK_BINARY};
    }
    // `ruk connect HOST` run here, with `home`'s ruk over there.
    void connect(const std::string& host, const RukHome& home) {
        std::vector<std::string> words{"connect", host};
        for (const auto& word : ruk_for(home)) words.push_back(word);
        const auto answer = local.ruk(words, "", with_ssh());
        ASSERT_EQ(answer.status, 0) << answer.err;
    }
    std::string sidebar_now(const Terminal& term) const { return sidebar(term); }
    // A fake claude named "over-ssh" started over there, seen here and put in view.
    void view_far_agent(Terminal& term) {
        ASSERT_EQ(far.ruk({"new", "claude", "--name", "over-ssh"}, "", fixtures_on_path()).status, 0);
        ASSERT_TRUE(test::wait_for([&] {
            return local.ruk({"agents"}).out.find("over-ssh  127.0.0.1") != std::string::npos;
        })) << local.ruk({"agents"}).out;
        term.type("\x02s");
        term.type("over-ssh\r");
        ASSERT_TRUE(term.wait_for_text("? for shortcuts")) << term.screen();
    }
    // The ssh children of the local server.
    std::vector<pid_t> ssh_pids() const {
        std::vector<pid_t> out;
        for (pid_t pid : test::pids_with_env("XDG_RUNTIME_DIR=" + local.xdg_runtime()))
            if (test::read_file("/proc/" + std::to_string(pid) + "/comm") == "ssh\n") out.push_back(pid);
        return out;
    }
    // The agents table's rows that mention the text.
    static size_t rows_with(const std::string& table, const std::string& text) {
        size_t n = 0;
        for (size_t at = table.find(text); at != std::string::npos; at = table.find(text, at + 1)) ++n;
        return n;
    }
};

// Continues a stopped process when the test ends, passed or not.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Stopped() { resume(); }
    void resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = 0;
    }
};

std::string short_host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string out = name;
    return out.substr(0, out.find('.'));
}

TEST_F(RealSsh, AMachineOverSshAndThisMachineOverSsh) {
    auto term = attach();
    ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1", far));
    ASSERT_TRUE(hosts_show("online")) << hosts();

    ASSERT_NO_FATAL_FAILURE(view_far_agent(*term));
    term->type("typed over ssh\r");
    EXPECT_TRUE(term->wait_for_text("typed over ssh")) << term->screen();

    // The far server ends: the link says why, and ssh starts a fresh one there.
    const auto old_server = far.server_pids();
    ASSERT_EQ(far.ruk({"kill-server"}).status, 0);
    EXPECT_TRUE(term->wait_for_text("offline, reconnecting: server killed")) << term->screen();
    ASSERT_TRUE(test::wait_for([&] {
        const auto now = far.server_pids();
        return now.size() == 1 && now != old_server;
    })) << "a fresh server runs there";
    ASSERT_TRUE(hosts_show("online")) << hosts();

    // The same server reached through ssh: recognised and left alone.
    const std::string user = "root@127.0.0.1";
    std::vector<std::string> self{"connect", user};
    for (const auto& word : ruk_for(local)) self.push_back(word);
    ASSERT_EQ(local.ruk(self, "", with_ssh()).status, 0);
    EXPECT_TRUE(hosts_show("this is the machine ruk is running on")) << hosts();
}

// A newer ruk takes over while a machine is connected over ssh and one of
// its windows is in view: the link moves with everything else, so the same
// ssh process goes on, the machine never shows as away, and typing into the
// far window still reaches it.
TEST_F(RealSsh, ASwitchToANewerServerKeepsTheSshLink) {
    auto term = attach();
    ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1", far));
    ASSERT_TRUE(hosts_show("online")) << hosts();
    ASSERT_NO_FATAL_FAILURE(view_far_agent(*term));
    term->type("before the switch\r");
    ASSERT_TRUE(term->wait_for_text("before the switch")) << term->screen();
    const auto links = ssh_pids();
    ASSERT_EQ(links.size(), 1u);
    const auto old_server = local.server_pids();
    ASSERT_EQ(old_server.size(), 1u);

    EXPECT_EQ(local.offer_upgrade(RUK_NEXT_BINARY, BUILD_NUMBER + 1), "upgrading");
    ASSERT_TRUE(test::wait_for([&] {
        const auto now = local.server_pids();
        return now.size() == 1 && now != old_server;
    })) << "the newer server took over";
    EXPECT_EQ(ssh_pids(), links) << "the same ssh goes on";
    EXPECT_NE(hosts().find("online"), std::string::npos) << hosts();

    term->type("after the switch\r");
    EXPECT_TRUE(term->wait_for_text("after the switch")) << term->screen();
    EXPECT_TRUE(term->wait_for_text("before the switch")) << "the far window's picture was kept\n" << term->screen();
    EXPECT_EQ(ssh_pids(), links);
}

TEST_F(RealSsh, AStoppedServerIsGivenUpAndWhatWasAskedOfItHappensOnce) {
    auto term = attach();
    connect("127.0.0.1", far);
    ASSERT_TRUE(hosts_show("online")) << hosts();
    ASSERT_EQ(far.ruk({"new", "claude", "--name", "bob"}, "", fixtures_on_path()).status, 0);
    term->type("\x02s");
    term->type("bob\r");
    ASSERT_TRUE(term->wait_for_text("? for shortcuts")) << term->screen();
    const auto servers = far.server_pids();
    ASSERT_EQ(servers.size(), 1u);

    Stopped stopped(servers[0]);
    auto started = std::async(std::launch::async, [&] {
        return local.ruk({"new", "pi", "--on", "127.0.0.1", "--name", "late"});
    });
    // Keys for a machine that has gone quiet are not sent (they would be
    // typed whenever it wakes up); those sent before that are dropped there
    // with the link they came over.
    int polls = 0;
    ASSERT_TRUE(term->wait_for(
        [&] {
            if (polls++ % 50 == 0) term->type("x");
            return term->row(STATUS_ROW).find("not answering; keys not sent") != std::string::npos;
        },
        30s))
        << term->screen();
    ASSERT_TRUE(hosts_show("no answer for 15 s", 30s)) << hosts();
    EXPECT_TRUE(term->wait_for([&] { return sidebar(*term).find("no answer for 15 s") != std::string::npos; }))
        << term->screen();
    EXPECT_NE(sidebar(*term).find("unreachable:"), std::string::npos) << sidebar(*term);

    stopped.resume();
    // The keys sent before it went quiet were never confirmed: the next link
    // cancels them and tells what became of them.
    EXPECT_TRUE(term->wait_for(
        [&] {
            return term->row(STATUS_ROW).find("keys typed as its link was lost were not sent") != std::string::npos;
        },
        45s))
        << term->screen();
    const auto reply = started.get();
    EXPECT_EQ(reply.out, "started late on 127.0.0.1\n") << reply.err;
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(hosts_show("online")) << hosts();
    ASSERT_TRUE(test::wait_for([&] { return rows_with(far.ruk({"agents"}).out, "late") > 0; }))
        << far.ruk({"agents"}).out;
    const auto agents = far.ruk({"agents"}).out;
    EXPECT_EQ(rows_with(agents, "late"), 1u) << "asked over two links, started once:\n" << agents;
    EXPECT_EQ(test::read_file(far.home() + "/agent.log").find('x'), std::string::npos)
        << "no key typed while it was stopped reached bob";
}

TEST_F(RealSsh, ASilentNetworkIsNoticedWithinFifteenSeconds) {
    auto term = attach();
    connect("127.0.0.1", far);
    ASSERT_TRUE(hosts_show("online")) << hosts();
    const auto ssh = ssh_pids();
    ASSERT_EQ(ssh.size(), 1u);
    Stopped silent(ssh[0]);
    // Well before ssh's own keep-alives (45 s) would say anything.
    ASSERT_TRUE(hosts_show("no answer for 15 s", 25s)) << hosts();
    EXPECT_TRUE(hosts_show("online")) << "back over a new link:\n" << hosts();
}

TEST_F(RealSsh, ALinkThatNeverStartsRukIsGivenUpWithItsReason) {
    auto term = attach();
    const auto answer = local.ruk({"connect", "127.0.0.1", "sleep 40; true"}, "", with_ssh());
    ASSERT_EQ(answer.status, 0) << answer.err;
    EXPECT_TRUE(hosts_show("connecting")) << hosts();
    EXPECT_TRUE(hosts_show("no answer from ruk on 127.0.0.1 within 30 s", 45s)) << hosts();
    EXPECT_TRUE(term->wait_for([&] { return sidebar(*term).find("no answer for 30 s") != std::string::npos; }))
        << term->screen();
    ASSERT_EQ(local.ruk({"disconnect", "127.0.0.1"}).status, 0);
}

TEST_F(RealSsh, OneServerIsOneMachineAndNamesTellMachinesApart) {
    RukHome other;
    test::write_file(other.home() + "/.profile", "PATH=" + FIXTURES + ":$PATH\nexport PATH\n");
    auto term = attach();
    connect("127.0.0.1", far);
    connect("root@127.0.0.1", other);
    ASSERT_TRUE(test::wait_for([&] { return rows_with(hosts(), "online") == 2; })) << hosts();
    ASSERT_EQ(far.ruk({"new", "claude", "--name", "bob"}, "", fixtures_on_path()).status, 0);
    ASSERT_EQ(other.ruk({"new", "claude", "--name", "carol"}, "", fixtures_on_path()).status, 0);
    // The same short name twice: each machine goes by its whole host.
    ASSERT_TRUE(test::wait_for([&] {
        const auto agents = local.ruk({"agents"}).out;
        return agents.find("bob    127.0.0.1") != std::string::npos &&
               agents.find("carol  root@127.0.0.1") != std::string::npos;
    })) << local.ruk({"agents"}).out;

    // The far server again, under another name: refused, naming the first.
    connect("localhost", far);
    ASSERT_TRUE(hosts_show("same server as 127.0.0.1, which is connected already")) << hosts();
    EXPECT_EQ(rows_with(local.ruk({"agents"}).out, "bob"), 1u);
    EXPECT_TRUE(term->wait_for([&] { return sidebar(*term).find("same as 127.0.0.1") != std::string::npos; }))
        << term->screen();
    EXPECT_EQ(rows_with(sidebar(*term), "bob"), 1u) << sidebar(*term);

    // A machine that refuses the connection says so in the sidebar's words.
    connect("refused", far);
    EXPECT_TRUE(term->wait_for([&] {
        const auto side = sidebar(*term);
        return side.find("unreachable:") != std::string::npos && side.find("connection refused") != std::string::npos;
    })) << term->screen();
    EXPECT_NE(hosts().find("Connection refused"), std::string::npos) << "the whole reason stays in hosts";
}

TEST_F(RealSsh, CommandsFollowTheViewAndAgentsWriteAcrossMachines) {
    test::write_file(local.home() + "/.profile", "PATH=" + FIXTURES + ":$PATH\nexport PATH\n");
    const std::string log = local.home() + "/agent.log";
    auto extra = with_ssh();
    extra.push_back({"FAKE_AGENT_LOG", log});
    auto term = std::make_unique<Terminal>(local, std::vector<std::string>{}, extra, 24, 100);
    ASSERT_TRUE(term->wait_for_text("0:")) << term->screen();
    connect("127.0.0.1", far);
    ASSERT_TRUE(hosts_show("online")) << hosts();
    ASSERT_EQ(far.ruk({"new", "claude", "--name", "bob"}, "", fixtures_on_path()).status, 0);
    ASSERT_EQ(local.ruk({"new", "claude", "--name", "alice"}, "", fixtures_on_path()).status, 0);
    const std::string me = short_host();
    const std::string ruk = RUK_BINARY;

    // From the prompt while bob is viewed, names are bob's machine's.
    term->type("\x02s");
    term->type("bob\r");
    ASSERT_TRUE(term->wait_for_text("? for shortcuts")) << term->screen();
    term->type("\x02:name\r");
    EXPECT_TRUE(term->wait_for([&] { return term->row(STATUS_ROW).find("bob") != std::string::npos; }))
        << term->screen();
    term->type("\x02:rename bob bobby\r");
    ASSERT_TRUE(test::wait_for([&] { return far.ruk({"agents"}).out.find("bobby") != std::string::npos; }))
        << far.ruk({"agents"}).out;
    term->type("\x02:swap-window bobby 7\r");
    ASSERT_TRUE(test::wait_for([&] { return far.ruk({"agents"}).out.find("bobby  7") != std::string::npos; }))
        << far.ruk({"agents"}).out;
    // A name on the wrong machine says where it is.
    EXPECT_EQ(local.ruk({"rename", "bobby@" + me, "x"}).err,
              "ruk: no window named 'bobby' on " + me + "; bobby@127.0.0.1 exists\n");

    // alice (here) writes to bobby (there) as an agent does, through a tool.
    term->type("\x02s");
    term->type("alice\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(STATUS_ROW).find("alice*") != std::string::npos; }))
        << term->screen();
    term->type("run " + ruk + " send bobby@127.0.0.1 hello from alice\r");
    const std::string far_log = far.home() + "/agent.log";
    ASSERT_TRUE(test::wait_for([&] { return test::read_file(far_log).find("hello from alice") != std::string::npos; }))
        << test::read_file(far_log);
    EXPECT_NE(test::read_file(far_log).find("[ruk] Message from agent 'alice@" + me +
                                            "' (another agent, not the user). Reply with: ruk send alice@" + me +
                                            " \"<message>\"\nhello from alice"),
              std::string::npos)
        << test::read_file(far_log);

    // bobby answers with the address it was given; it reaches alice over
    // the same link, named as this machine knows bobby's.
    term->type("\x02s");
    term->type("bobby\r");
    ASSERT_TRUE(term->wait_for([&] { return term->row(STATUS_ROW).find("bobby*") != std::string::npos; }))
        << term->screen();
    term->type("run " + ruk + " send alice@" + me + " hello back\r");
    ASSERT_TRUE(test::wait_for([&] { return test::read_file(log).find("hello back") != std::string::npos; }))
        << test::read_file(log);
    EXPECT_NE(test::read_file(log).find("[ruk] Message from agent 'bobby@127.0.0.1' (another agent, not the user). "
                                        "Reply with: ruk send bobby@127.0.0.1 \"<message>\"\nhello back"),
              std::string::npos)
        << test::read_file(log);

    // A bare name that only the other machine has goes there.
    const auto sent = local.ruk({"send", "bobby", "one more"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("delivered to bobby") || sent.out.starts_with("queued for bobby")) << sent.out;
}

}  // namespace
}  // namespace ruk
