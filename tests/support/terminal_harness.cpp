/*
 * Runs a program on a pseudo terminal and mirrors what it writes into a private libvterm screen.
 * `start` builds the emulator first, then spawns the program, then launches a reader thread that
 * polls the master and feeds each read into libvterm while holding `m_mutex`; every accessor takes
 * the same mutex to read the screen, the modes or the raw bytes. A byte on the wake pipe makes the
 * reader return, which is why `hang_up` and the destructor write it and join before closing the
 * master or freeing the emulator. Exit status is taken by `reap`, once, and kept in `m_status`.
 */
#include "terminal_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>

#include "sys/sys.h"
#include "util/utf8.h"

namespace ruk::test {

namespace {

// libvterm marks the right half of a wide character with this.
constexpr uint32_t WIDE_CONTINUATION = 0xffffffff;

// libvterm calls this from inside `vterm_input_write`, so it runs on the reader thread with
// `m_mutex` held; `user` is the `m_modes` passed at registration. Only three properties are kept
// and the rest are ignored; the nonzero return reports every property as handled.
int record_mode(VTermProp prop, VTermValue* value, void* user) {
    auto* modes = static_cast<TermModes*>(user);
    switch (prop) {
        case VTERM_PROP_ALTSCREEN: modes->alt_screen = value->boolean; break;
        case VTERM_PROP_CURSORVISIBLE: modes->cursor_visible = value->boolean; break;
        case VTERM_PROP_MOUSE: modes->mouse = value->number; break;
        default: break;
    }
    return 1;
}

// Whatever the emulator would answer (device attributes, cursor reports) is
// dropped: the program gets no replies unless a test types them.
void discard_output(const char*, size_t, void*) {}

// Three outcomes: the terminal's default gives nullopt, a palette colour gives its index (0..255),
// and anything else, an RGB colour, gives -1.
std::optional<int> colour(const VTermColor& c, bool is_default) {
    if (is_default) return std::nullopt;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return -1;
}

// How many bytes at the end of the block begin a UTF-8 character that the
// block does not finish. libvterm turns a character split between two writes
// into two replacement characters, so those bytes wait for the next block.
size_t unfinished_character(std::string_view block) {
    // A UTF-8 character has at most four bytes, so at most three can be left unfinished. Example:
    // a block ending E2 82 skips 82 as a continuation, finds the lead byte E2 (length 3) two back,
    // and holds 2 bytes. A block ending E2 82 AC finds E2 three back with length 3, so nothing is
    // held. If the last three bytes are all continuations, nothing is held either.
    for (size_t back = 1; back <= 3 && back <= block.size(); ++back) {
        const auto byte = static_cast<uint8_t>(block[block.size() - back]);
        if ((byte & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        const size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Each extra change removes every entry of the same name from base, then goes at the end. Example:
// base {TERM=a, HOME=h} with extra {TERM=b} gives {HOME=h, TERM=b}.
EnvChanges merged(EnvChanges base, const EnvChanges& extra) {
    for (const auto& change : extra) {
        std::erase_if(base, [&](const auto& kept) { return kept.first == change.first; });
        base.push_back(change);
    }
    return base;
}

}  // namespace

Terminal::Terminal(std::vector<std::string> argv, std::vector<std::string> env, int rows, int cols) {
    start(std::move(argv), std::move(env), rows, cols);
}

// The layers in order: the home's variables, then TERM and SHELL over them, then the caller's
// extras over both.
Terminal::Terminal(const RukHome& home, std::vector<std::string> args, const EnvChanges& extra, int rows, int cols) {
    std::vector<std::string> argv{RUK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto changes = merged(home.env(), {{"TERM", "xterm-256color"}, {"SHELL", "/bin/sh"}});
    start(std::move(argv), environment_with(merged(std::move(changes), extra)), rows, cols);
}

// The emulator is complete before the program is spawned, because the reader thread writes into it
// from its first byte.
void Terminal::start(std::vector<std::string> argv, std::vector<std::string> env, int rows, int cols) {
    m_vt = vterm_new(rows, cols);
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, discard_output, nullptr);
    m_screen = vterm_obtain_screen(m_vt);
    vterm_screen_enable_altscreen(m_screen, 1);
    // libvterm keeps a pointer to the callback table, so it is static and outlives every Terminal;
    // each instance passes its own `m_modes` as the user pointer.
    static const VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.settermprop = record_mode;
        return c;
    }();
    vterm_screen_set_callbacks(m_screen, &callbacks, &m_modes);
    // A hard reset.
    vterm_screen_reset(m_screen, 1);

    // Taken before argv is moved into the spawn options, for the failure message.
    const std::string program = argv.empty() ? "" : argv[0];
    auto pty = sys::spawn_pty({.argv = std::move(argv),
                               .environment = std::move(env),
                               .rows = static_cast<uint16_t>(rows),
                               .cols = static_cast<uint16_t>(cols)});
    if (!pty) {
        ADD_FAILURE() << "cannot start " << program << ": " << pty.error().message;
        return;
    }
    // The child already runs here. On failure it is killed and reaped through `m_pid`, which is
    // then cleared so that `started()` reports false and the destructor kills nothing.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot create a pipe";
        ::kill(pty->pid, SIGKILL);
        m_pid = pty->pid;
        reap(true);
        m_pid = 0;
        return;
    }
    m_wake_read = Fd(wake[0]);
    m_wake_write = Fd(wake[1]);
    m_master = std::move(pty->master);
    m_pid = pty->pid;
    // Started last, once the master and both pipe ends are in place, because the thread reads
    // them.
    m_reader = std::thread([this] { read_output(); });
}

Terminal::~Terminal() {
    // When `m_status` is set, the pid is already reaped and may belong to another process, so
    // nothing is killed.
    if (m_pid > 0 && !m_status) {
        // Not reaped yet, so the group id cannot belong to anyone else.
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    if (m_reader.joinable()) {
        // Something may still hold the terminal open; the reader is told to
        // stop instead of waiting for the end of its output.
        (void)sys::write_all(m_wake_write.get(), "x");
        m_reader.join();
    }
    // Freed only after the join, since the reader writes into the emulator.
    if (m_vt) vterm_free(m_vt);
}

// `m_raw` gets every byte at once, while `block` keeps an unfinished UTF-8 tail back from libvterm
// until the next read completes it. The loop ends on a wake-up, a poll error, end of file or EIO;
// `m_output_ended` then tells `wait_exit` that all output has been read.
void Terminal::read_output() {
    char buffer[65536];
    std::string block;
    while (true) {
        pollfd fds[2] = {{m_master.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
        // While stopped, only the wake-up is watched, and the flag again soon.
        const bool paused = m_paused.load();
        // While paused, the array starts at the wake pipe, so `fds[1]` stays the wake pipe and
        // `fds[0].revents` stays 0.
        if (::poll(paused ? fds + 1 : fds, paused ? 1 : 2, paused ? 10 : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the wake pipe, a byte or its closing, ends the reader. The byte is never
        // read.
        if (fds[1].revents) break;
        if (paused || !fds[0].revents) continue;
        const ssize_t n = ::read(m_master.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // EIO: every holder of the terminal's other side has closed it.
        if (n <= 0) break;
        std::lock_guard lock(m_mutex);
        m_raw.append(buffer, static_cast<size_t>(n));
        block.append(buffer, static_cast<size_t>(n));
        const size_t held = unfinished_character(block);
        vterm_input_write(m_vt, block.data(), block.size() - held);
        block.erase(0, block.size() - held);
    }
    m_output_ended.store(true);
}

// Returns the cached status once there is one. A WNOHANG call returns 0 while the child runs, and
// a failed call returns -1; both leave `got` unequal to the pid and give nullopt. A signal death
// is reported as 128 plus its number, as shells do.
std::optional<int> Terminal::reap(bool block) {
    if (m_status) return m_status;
    if (m_pid <= 0) return std::nullopt;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(m_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {}
    if (got != m_pid) return std::nullopt;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
}

void Terminal::type(std::string_view text) {
    if (m_master) {
        EXPECT_TRUE(sys::write_all(m_master.get(), text)) << "typing into the terminal";
    }
}

void Terminal::type_keys(std::span<const uint8_t> bytes) {
    if (m_master) {
        EXPECT_TRUE(sys::write_all(m_master.get(), bytes)) << "typing into the terminal";
    }
}

// Columns advance by the cell's width, so a two-wide character at column 0 sends the next read to
// column 2. An all-blank row gives npos from `find_last_not_of`, and npos + 1 wraps to 0, which
// erases everything and leaves "".
std::string Terminal::row(int r) const {
    std::lock_guard lock(m_mutex);
    int rows = 0, cols = 0;
    vterm_get_size(m_vt, &rows, &cols);
    if (r < 0 || r >= rows) return {};
    std::string text;
    for (int c = 0; c < cols;) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(m_screen, VTermPos{r, c}, &cell);
        if (cell.chars[0] == 0 || cell.chars[0] == WIDE_CONTINUATION) {
            text += ' ';
        } else {
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] && cell.chars[i] != WIDE_CONTINUATION; ++i)
                append_utf8(text, static_cast<char32_t>(cell.chars[i]));
        }
        // The floor of 1 keeps the loop moving when libvterm reports a width of 0.
        c += std::max(1, static_cast<int>(cell.width));
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Each row is read under its own lock, so output that arrives meanwhile can land between two rows
// of the result.
std::vector<std::string> Terminal::rows() const {
    std::vector<std::string> all;
    for (int r = 0, n = height(); r < n; ++r) all.push_back(row(r));
    return all;
}

std::string Terminal::screen() const {
    std::string text;
    for (const auto& line : rows()) text += line + "\n";
    return text;
}

Cursor Terminal::cursor() const {
    std::lock_guard lock(m_mutex);
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &pos);
    return Cursor{pos.row, pos.col};
}

std::string Terminal::cell_text(int r, int c) const {
    std::lock_guard lock(m_mutex);
    VTermScreenCell cell{};
    vterm_screen_get_cell(m_screen, VTermPos{r, c}, &cell);
    std::string text;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(text, char32_t(cell.chars[i]));
    return text;
}

// libvterm's underline has several kinds; any of them counts as underlined.
CellAttrs Terminal::cell_attrs(int r, int c) const {
    std::lock_guard lock(m_mutex);
    VTermScreenCell cell{};
    vterm_screen_get_cell(m_screen, VTermPos{r, c}, &cell);
    CellAttrs attrs;
    attrs.fg = colour(cell.fg, VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
    attrs.bg = colour(cell.bg, VTERM_COLOR_IS_DEFAULT_BG(&cell.bg));
    attrs.bold = cell.attrs.bold;
    attrs.italic = cell.attrs.italic;
    attrs.underline = cell.attrs.underline != 0;
    attrs.blink = cell.attrs.blink;
    attrs.reverse = cell.attrs.reverse;
    attrs.strike = cell.attrs.strike;
    return attrs;
}

// Returned as a copy, since the reader thread changes `m_modes` through `record_mode`.
TermModes Terminal::modes() const {
    std::lock_guard lock(m_mutex);
    return m_modes;
}

int Terminal::height() const {
    std::lock_guard lock(m_mutex);
    int rows = 0, cols = 0;
    vterm_get_size(m_vt, &rows, &cols);
    return rows;
}

int Terminal::width() const {
    std::lock_guard lock(m_mutex);
    int rows = 0, cols = 0;
    vterm_get_size(m_vt, &rows, &cols);
    return cols;
}

// The needle must appear within a single row; text that wraps onto the next row does not match.
bool Terminal::wait_for_text(std::string_view needle, std::chrono::milliseconds deadline) const {
    return wait_for(
        [&] {
            for (const auto& line : rows())
                if (line.find(needle) != std::string::npos) return true;
            return false;
        },
        deadline);
}

bool Terminal::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) const {
    return test::wait_for(condition, deadline);
}

// When the reader stops it sets `m_output_ended`, so a later `wait_exit` does not wait for output.
// With the master gone, typing, resizing and `line_settings` do nothing or give nullopt, while
// `m_raw` keeps its bytes.
void Terminal::hang_up() {
    // The reader polls the master: it stops before the master is closed.
    if (m_reader.joinable()) {
        (void)sys::write_all(m_wake_write.get(), "x");
        m_reader.join();
    }
    m_master.reset();
}

void Terminal::resize(int rows, int cols) {
    {
        // The screen first, so that what the program draws for the new size
        // lands on a screen of that size.
        std::lock_guard lock(m_mutex);
        vterm_set_size(m_vt, rows, cols);
    }
    // After `hang_up`, only the emulator's screen changes size.
    if (m_master) {
        EXPECT_TRUE(sys::resize_pty(m_master.get(), static_cast<uint16_t>(rows), static_cast<uint16_t>(cols)));
    }
}

std::string Terminal::raw_output() const {
    std::lock_guard lock(m_mutex);
    return m_raw;
}

// A mark is a byte offset into `m_raw`; `bytes_since` of a mark at or past the end gives "".
size_t Terminal::mark() const {
    std::lock_guard lock(m_mutex);
    return m_raw.size();
}

std::string Terminal::bytes_since(size_t mark) const {
    std::lock_guard lock(m_mutex);
    return mark < m_raw.size() ? m_raw.substr(mark) : std::string();
}

// Every poll searches the whole slice from the mark, so a needle split between two reads is still
// found.
bool Terminal::wait_for_bytes(std::string_view needle, size_t since, std::chrono::milliseconds deadline) const {
    return wait_for([&] { return bytes_since(since).find(needle) != std::string::npos; }, deadline);
}

std::optional<termios> Terminal::line_settings() const {
    if (!m_master) return std::nullopt;
    // On Linux the master reports the settings of the program's side.
    termios modes{};
    if (::tcgetattr(m_master.get(), &modes) != 0) return std::nullopt;
    return modes;
}

// The output wait gets what is left of the deadline, but never less than 2 s, even when waiting
// for the exit used it all. Its outcome is ignored: once the program has been reaped, its status
// is returned either way.
std::optional<int> Terminal::wait_exit(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    if (!test::wait_for([&] { return reap(false).has_value(); }, deadline)) return std::nullopt;
    // What the program wrote before it ended may still be on its way to the
    // screen; the end of output says it has all arrived.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    (void)test::wait_for([&] { return m_output_ended.load(); }, std::max(left, std::chrono::milliseconds(2000)));
    return m_status;
}

}  // namespace ruk::test
