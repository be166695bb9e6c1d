// How long the switch to a newer server takes, as the offering client sees
// it: from the offer to the old server's "upgrading" and its end.
//
//   switch_bench RUK [WINDOWS] [LINES] [SWITCHES]   (defaults 10, 10000, 10)
//
// Starts RUK attached in a pseudo terminal of 50x200 with a private runtime
// directory, opens WINDOWS windows that each print LINES lines of 100
// columns (so every screen carries a full history), then offers a newer build
// SWITCHES times. The newer ruk is RUK itself behind a small script that
// answers a greater build, so each offer is a real switch to a new process.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys.h"
#include "texts.h"
#include "update/upgrade.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ruk;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void type(int master, const std::string& keys) { (void)sys::write_all(master, keys); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: switch_bench RUK [WINDOWS] [LINES] [SWITCHES]\n");
        return 2;
    }
    const std::string ruk = std::filesystem::canonical(argv[1]).string();
    const int windows = argc > 2 ? std::atoi(argv[2]) : 10;
    const int lines = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int switches = argc > 4 ? std::atoi(argv[4]) : 10;

    char pattern[] = "/tmp/switch-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    ::mkdir((dir + "/rt").c_str(), 0700);
    ::mkdir((dir + "/cfg").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/rt").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("RUK");
    ::unsetenv("RUK_WINDOW");

    // The newer ruk: a greater build on request, RUK for everything else.
    const std::string newer = dir + "/ruk-newer";
    const uint64_t build = BUILD_NUMBER + 1;
    std::ofstream(newer) << "#!/bin/sh\nif [ \"$1\" = __build ]; then echo '" << build << " 0 0'; exit 0; fi\nexec "
                         << ruk << " \"$@\"\n";
    ::chmod(newer.c_str(), 0755);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto client = sys::spawn_pty({.argv = {ruk}, .environment = env, .rows = 50, .cols = 200});
    if (!client) {
        std::fprintf(stderr, "cannot start %s: %s\n", ruk.c_str(), client.error().message.c_str());
        return 1;
    }
    // Whatever the client draws is read and dropped, so it never stalls.
    std::atomic<uint64_t> drawn{0};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buffer[65536];
        while (!stop) {
            pollfd p{client->master.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(client->master.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            drawn += static_cast<uint64_t>(n);
        }
    });

    auto settle = [&] {
        // Output has stopped for 500 ms.
        uint64_t last = ~0ull;
        while (drawn.load() != last) {
            last = drawn.load();
            sys::sleep_ms(500);
        }
    };
    sys::sleep_ms(500);
    const std::string print = "awk 'BEGIN { for (i = 1; i <= " + std::to_string(lines) +
                              "; i++) printf \"%0100d\\n\", i }'\r";
    for (int w = 0; w < windows; ++w) {
        if (w > 0) type(client->master.get(), "\x02" "c");
        sys::sleep_ms(300);
        type(client->master.get(), print);
        settle();
    }

    std::vector<double> samples;
    for (int i = 0; i < switches; ++i) {
        const auto start = Clock::now();
        const auto answer = offer_upgrade(newer, build);
        samples.push_back(millis(Clock::now() - start));
        if (answer != "upgrading") {
            std::fprintf(stderr, "switch %d: %s\n", i, answer ? answer->c_str() : "no answer");
            break;
        }
        settle();
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        std::printf("%d windows x %d lines, %zu switches: median %.1f ms, min %.1f ms, max %.1f ms\n", windows, lines,
                    samples.size(), samples[samples.size() / 2], samples.front(), samples.back());
    }

    stop = true;
    std::system((ruk + " kill-server >/dev/null 2>&1").c_str());
    drain.join();
    (void)sys::wait_process(client->pid);
    std::filesystem::remove_all(dir);
    return samples.size() == static_cast<size_t>(switches) ? 0 : 1;
}
