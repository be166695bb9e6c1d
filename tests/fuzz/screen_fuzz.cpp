// The screen model under any output. After a first and a second stretch of
// output: a screen rebuilt from the peer redraw shows what the source shows,
// and the row differences from the first picture to the second, applied to a
// terminal that shows the first, give the second. A screen that leaves all
// text to libvterm ends in the same state as one that writes plain text
// itself. A row whose stamp did not move over the second stretch shows what
// it showed before it.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "screen/screen.h"

using namespace ruk;

namespace {

void check_same(const Screen& want, const Screen& got, const char* what) {
    FUZZ_CHECK(want.rows() == got.rows() && want.cols() == got.cols(), what);
    for (int r = 0; r < want.rows(); ++r) FUZZ_CHECK(want.row_cells(r) == got.row_cells(r), what);
    FUZZ_CHECK(want.cursor() == got.cursor(), what);
    FUZZ_CHECK(want.cursor_hidden() == got.cursor_hidden(), what);
    FUZZ_CHECK(want.alternate_screen() == got.alternate_screen(), what);
    FUZZ_CHECK(want.application_cursor_keys() == got.application_cursor_keys(), what);
    FUZZ_CHECK(want.bracketed_paste() == got.bracketed_paste(), what);
    FUZZ_CHECK(want.mouse_mode() == got.mouse_mode(), what);
    FUZZ_CHECK(want.mouse_encoding() == got.mouse_encoding(), what);
    FUZZ_CHECK(want.pen_formatted() == got.pen_formatted(), what);
}

}  // namespace

// Bytes 0-1: rows (1..32) and columns (1..96); byte 2: where the output is
// cut into its two stretches; then the output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int rows = data[0] % 32 + 1;
    const int cols = data[1] % 96 + 1;
    const std::span<const uint8_t> output(data + 3, size - 3);
    const size_t cut = output.empty() ? 0 : data[2] * output.size() / 256;

    Screen screen(rows, cols, 200);
    screen.feed(output.first(cut));
    (void)screen.take_replies();
    const ScreenImage before = screen.image();
    std::vector<uint64_t> stamps;
    for (int r = 0; r < rows; ++r) stamps.push_back(screen.row_stamp(r));
    screen.feed(output.subspan(cut));
    (void)screen.take_replies();
    const ScreenImage after = screen.image();
    for (int r = 0; r < rows; ++r) {
        if (screen.row_stamp(r) != stamps[size_t(r)]) continue;
        FUZZ_CHECK(std::ranges::equal(before.row(r), after.row(r)), "a changed row kept its stamp");
    }

    Screen plain(rows, cols, 200);
    plain.set_fast_text(false);
    plain.feed(output.first(cut));
    plain.feed(output.subspan(cut));
    FUZZ_CHECK(plain.saved() == screen.saved(), "the same with all text through libvterm");

    Screen copy(rows, cols, 200, Screen::Kind::Remote);
    copy.feed(screen.peer_redraw());
    check_same(screen, copy, "rebuilt from the peer redraw");

    // A terminal attached to the window gets row differences only (the first
    // picture drawn whole from a blank screen), never the program's
    // character sets or modes.
    Screen shown(rows, cols, 0, Screen::Kind::Remote);
    for (int r = 0; r < rows; ++r) shown.feed(row_diff(nullptr, before, r));
    for (int r = 0; r < rows; ++r) shown.feed(row_diff(&before, after, r));
    for (int r = 0; r < rows; ++r) FUZZ_CHECK(shown.row_cells(r) == screen.row_cells(r), "row differences applied");
    return 0;
}
