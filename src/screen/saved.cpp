// A screen written out whole and read back in another process: what a newer
// server needs to go on showing a window exactly as it was.
//
// The history travels as the history stores it, line by line, not as text to
// parse again: ten windows of ten thousand lines would cost the new server
// seconds in the escape sequence parser, where copying the lines costs
// milliseconds. Cluster numbers in those lines belong to the writing process,
// so its cluster table goes along; a new server that has interned nothing yet
// numbers them alike and takes the lines as they are, any other one decodes
// and renumbers them. The live grids and modes are small and travel as the
// bytes that draw them (state_formatted), followed by the open hyperlink, the
// title and the output not parsed yet, so the rebuilt screen's parser stands
// where the old one stood.
#include <cstring>

#include "screen/cells.h"
#include "screen/screen_impl.h"

namespace ruk {

namespace {

constexpr uint8_t SAVED_VERSION = 1;
// The most characters a cluster holds here (a cell keeps fewer).
constexpr size_t MAX_CLUSTER = 16;

void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += char(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out += char(v);
}

void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out += text;
}

// Reads what the writer above wrote; any overrun or impossible value makes
// the whole screen unreadable (`ok` false), never a read past the end.
class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    bool ok() const { return m_ok; }
    bool done() const { return m_at == m_in.size(); }

    uint8_t byte() {
        if (m_at >= m_in.size()) return bad();
        return uint8_t(m_in[m_at++]);
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            v |= uint64_t(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return bad();
    }
    uint64_t varint(uint64_t max) {
        const uint64_t v = varint();
        return v <= max ? v : bad();
    }
    std::string_view text() {
        const size_t n = varint(m_in.size() - m_at);
        if (!m_ok) return {};
        m_at += n;
        return m_in.substr(m_at - n, n);
    }
    uint32_t code_point() {
        const uint8_t lead = byte();
        int more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (more < 0) return bad();
        uint32_t cp = more == 0 ? lead : lead & (0x3F >> more);
        while (more-- > 0) cp = cp << 6 | (byte() & 0x3F);
        return cp <= 0x10FFFF ? cp : bad();
    }
    // A cluster's characters, as UTF-8: its Cell::ch value here.
    uint32_t cluster(std::string_view utf8) {
        uint32_t chars[MAX_CLUSTER];
        int count = 0;
        Reader inner(utf8);
        while (m_ok && inner.ok() && !inner.done() && count < int(MAX_CLUSTER)) chars[count++] = inner.code_point();
        if (!inner.ok() || count == 0) return bad();
        return screen_detail::cell_char(chars, count);
    }

private:
    uint8_t bad() {
        m_ok = false;
        m_at = m_in.size();
        return 0;
    }

    std::string_view m_in;
    size_t m_at = 0;
    bool m_ok = true;
};

}  // namespace

std::string Screen::saved() const {
    std::string out;
    out += char(SAVED_VERSION);
    put_varint(out, size_t(rows()));
    put_varint(out, size_t(cols()));
    put_varint(out, m->history.capacity());
    put_varint(out, m->offset);
    put_varint(out, m->links.size());
    for (const Hyperlink& link : m->links) {
        put_text(out, link.id);
        put_text(out, link.uri);
    }
    const uint32_t clusters = screen_detail::cluster_count();
    put_varint(out, clusters);
    std::string utf8;
    for (uint32_t i = 0; i < clusters; ++i) {
        utf8.clear();
        screen_detail::append_cell_chars(utf8, Cell::CLUSTER_BASE + i);
        put_text(out, utf8);
    }
    const auto& history = m->history;
    out += char(screen_detail::History::LINE_FORMAT);
    put_varint(out, history.size());
    for (size_t i = 0; i < history.size(); ++i) put_text(out, history.stored(i));
    std::string tail = state_formatted();
    // The hyperlink still open: what the program writes next belongs to it.
    if (const Hyperlink* open = link(m->link))
        tail += "\x1b]8;" + (open->id.empty() ? std::string() : "id=" + open->id) + ";" + open->uri + "\x1b\\";
    // The title as the program would set it again (it is already safe to show).
    if (!title().empty()) tail += "\x1b]2;" + title() + "\x07";
    tail += m->unparsed;
    put_text(out, tail);
    return out;
}

Result<Screen> Screen::restore(std::string_view saved, Kind kind) {
    Reader in(saved);
    if (in.byte() != SAVED_VERSION) return fail("a screen of an unknown form");
    const auto rows = int(in.varint(1000));
    const auto cols = int(in.varint(2000));
    const size_t capacity = in.varint(1 << 24);
    const size_t offset = in.varint();
    if (!in.ok()) return fail("a screen that does not read");
    Screen screen(rows, cols, capacity, kind);
    Impl& impl = *screen.m;
    const size_t links = in.varint(65535);
    for (size_t i = 0; i < links && in.ok(); ++i) {
        Hyperlink link{std::string(in.text()), std::string(in.text())};
        std::string key = link.id + "\n" + link.uri;
        impl.link_bytes += key.size();
        impl.link_ids.emplace(std::move(key), uint16_t(i + 1));
        impl.links.push_back(std::move(link));
    }
    // Cluster i of the writer is renumbered[i] here.
    const size_t clusters = in.varint(1 << 20);
    std::vector<uint32_t> renumbered;
    bool same_numbers = true;
    for (size_t i = 0; i < clusters && in.ok(); ++i) {
        renumbered.push_back(in.cluster(in.text()));
        same_numbers = same_numbers && renumbered.back() == Cell::CLUSTER_BASE + i;
    }
    if (in.byte() != screen_detail::History::LINE_FORMAT) return fail("history lines of an unknown form");
    const size_t lines = in.varint(capacity);
    std::vector<Cell> line;
    for (size_t i = 0; i < lines && in.ok(); ++i) {
        const std::string_view stored = in.text();
        if (same_numbers) {
            impl.history.push_stored(stored);
            continue;
        }
        screen_detail::History::decode(stored, line);
        for (Cell& cell : line)
            if (cell.ch >= Cell::CLUSTER_BASE && cell.ch - Cell::CLUSTER_BASE < renumbered.size())
                cell.ch = renumbered[cell.ch - Cell::CLUSTER_BASE];
        impl.history.push(line.data(), int(line.size()), Color{}, int(line.size()));
    }
    const std::string_view tail = in.text();
    if (!in.ok() || !in.done()) return fail("a screen that does not read");
    screen.feed(tail);
    (void)screen.take_replies();
    screen.set_scrollback_offset(offset);
    return screen;
}

}  // namespace ruk
