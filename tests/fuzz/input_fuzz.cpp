// The attached client's input: mouse and focus reports, the prefix keys and
// the views' keys, against a server with windows that run nothing. Keys that
// start programs (a new window, the command prompt's connect and notify) are
// taken out of the input: the run must not fork. The SGR mouse parser is also
// run at every escape on its own.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "frontend/keys.h"
#include "frontend/mouse.h"
#include "frontend/view.h"
#include "fuzz_check.h"
#include "server/server.h"
#include "windows/registry.h"
#include "windows/window.h"

using namespace ruk;

namespace {

constexpr uint8_t CTRL_B = 0x02;

// Keeps every prefix key but those that start a program or open the command
// prompt.
std::vector<uint8_t> harmless(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == CTRL_B && i + 1 < size && (data[i + 1] == 'c' || data[i + 1] == ':')) {
            ++i;
            continue;
        }
        out.push_back(data[i]);
    }
    return out;
}

void add_window(Server& server, uint32_t number) {
    auto window = std::make_unique<Window>();
    window->id = server.local.next_window_id++;
    window->number = number;
    window->screen = Screen(23, 55);
    window->screen.feed("line\r\nline\r\n$ ");
    insert_window(server.local, std::move(window));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0x1b) continue;
        const std::span<const uint8_t> rest(data + i, size - i);
        if (auto report = parse_mouse_report(rest))
            FUZZ_CHECK(report->used <= rest.size(), "a report within the input");
        (void)is_unfinished_mouse_report(rest);
    }

    Server server;
    server.core.host_name = "here";
    server.frontend.size = {24, 80};
    for (uint32_t n : {0u, 1u, 5u}) add_window(server, n);
    switch_view(server, 0, server.local.windows.front()->id);
    // Fed in two pieces, so that reports and prefixes cut by the end of a
    // read are tried as well.
    const auto input = harmless(data, size);
    const size_t cut = input.size() / 2;
    handle_input(server, std::span(input).first(cut));
    handle_input(server, std::span(input).subspan(cut));
    FUZZ_CHECK(server.local.windows.size() == 3, "keys alone neither make nor lose windows");
    return 0;
}
