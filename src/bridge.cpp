// Two copying directions over one connection: the server's output to ours
// on the main thread, our input to the server on a thread the main thread
// owns. Whichever side ends first ends both, so ssh sees the end of our
// output when the server goes and the server sees the connection close when
// ssh does: the end of our input shuts the connection down, which ends the
// main thread's read; the end of the server's output knocks on the input
// thread's wake-up descriptor, which ends its wait. The bridge adds no
// framing and holds no more than one block per direction.
#include "bridge.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <thread>
#include <vector>

#include "client/connect.h"
#include "sys/sys.h"
#include "sys/wake.h"

namespace ruk {

namespace {

constexpr size_t BLOCK = 65536;

// Copies until the end of `from`, a failed write, or a knock on `stop`.
void copy(int from, int to, const sys::Wake* stop = nullptr) {
    std::vector<uint8_t> buffer(BLOCK);
    while (true) {
        if (stop) {
            const int fds[] = {from, stop->fd()};
            const auto ready = sys::wait_readable(fds, std::chrono::milliseconds(-1));
            if (!ready || (!ready->empty() && (*ready)[1])) return;
            if (ready->empty()) continue;  // a signal came first
        }
        auto n = sys::read_some(from, buffer);
        if (!n || *n == 0) return;
        if (!sys::write_all(to, std::span(buffer.data(), *n))) return;
    }
}

}  // namespace

int run_bridge() {
    auto connection = connect_or_start();
    if (!connection) {
        std::fprintf(stderr, "ruk: %s\n", connection.error().message.c_str());
        return 1;
    }
    auto stop = sys::Wake::create();
    if (!stop) {
        std::fprintf(stderr, "ruk: %s\n", stop.error().message.c_str());
        return 1;
    }
    const int conn = connection->get();
    {
        std::jthread input([&] {
            copy(STDIN_FILENO, conn, &*stop);
            sys::shutdown_both(conn);
        });
        copy(conn, STDOUT_FILENO);
        sys::shutdown_both(conn);
        stop->knock();
    }
    return 0;
}

}  // namespace ruk
