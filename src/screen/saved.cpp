// A screen written out whole and read back in another process: what a newer
// server needs to go on showing a window exactly as it was.
//
// The history is carried as cells, not as text to parse again: ten windows
// of ten thousand lines would cost the new server seconds in the escape
// sequence parser, where copying the cells costs milliseconds. The live grids
// and modes are small and travel as the bytes that draw them
// (state_formatted), followed by the title and the output not parsed yet,
// so the rebuilt screen's parser stands where the old one stood.
//
// Cells are written in a form of their own, not the history's storage: a
// cluster's characters are written out (cluster numbers belong to one
// process), and the history's storage may change between builds while this
// form only grows under a new SAVED_VERSION.
#include <cstring>

#include "screen/cells.h"
#include "screen/screen_impl.h"

namespace ruk {

namespace {

constexpr uint8_t SAVED_VERSION = 1;
// Markers before a character; no cell holds a C0 control.
constexpr uint8_t WIDE = 0x00, CLUSTER = 0x01;
constexpr uint8_t UNDERLINE_STYLE = 7, OVERLINE = 8, UL_COLOR = 16, LINK = 32;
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

void put_color(std::string& out, const Color& c) {
    out += char(c.kind);
    if (c.kind == Color::Kind::Indexed) out += char(c.index());
    if (c.kind == Color::Kind::Rgb) out += {char(c.r), char(c.g), char(c.b)};
}

void put_attrs(std::string& out, const Attrs& a) {
    const bool ul_color = a.underline_color != Color{};
    out += char(a.flags);
    out += char(uint8_t(a.underline) | (a.overline ? OVERLINE : 0) | (ul_color ? UL_COLOR : 0) |
                (a.link != 0 ? LINK : 0));
    put_color(out, a.fg);
    put_color(out, a.bg);
    if (ul_color) put_color(out, a.underline_color);
    if (a.link != 0) put_varint(out, a.link);
}

void put_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
        out += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
    } else {
        out += {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 0x3F)), char(0x80 | (cp >> 6 & 0x3F)),
                char(0x80 | (cp & 0x3F))};
    }
}

// A line: its runs of cells that share attributes, each run's attributes
// once, then its characters (right halves of wide characters are implied).
void put_line(std::string& out, const std::vector<Cell>& cells, std::string& utf8) {
    size_t runs = 0;
    for (size_t c = 0; c < cells.size(); ++c)
        if (c == 0 || !(cells[c].attrs == cells[c - 1].attrs)) ++runs;
    put_varint(out, runs);
    for (size_t c = 0; c < cells.size();) {
        const Attrs& attrs = cells[c].attrs;
        size_t end = c;
        size_t items = 0;
        while (end < cells.size() && cells[end].attrs == attrs) {
            const bool wide = cells[end].width == 2 && end + 1 < cells.size() && cells[end + 1].width == 0;
            ++items;
            end += wide ? 2 : 1;
        }
        put_attrs(out, attrs);
        put_varint(out, items);
        for (; c < end; ++c) {
            const Cell& cell = cells[c];
            if (cell.width == 0) continue;  // a right half: implied by its left one
            if (cell.width == 2 && c + 1 < cells.size() && cells[c + 1].width == 0) out += char(WIDE);
            if (cell.ch < Cell::CLUSTER_BASE) {
                put_code_point(out, cell.ch);
                continue;
            }
            utf8.clear();
            screen_detail::append_cell_chars(utf8, cell.ch);
            out += char(CLUSTER);
            put_text(out, utf8);
        }
    }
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
    Color color() {
        switch (Color::Kind(byte())) {
            case Color::Kind::Default: return {};
            case Color::Kind::Indexed: return Color::indexed(byte());
            case Color::Kind::Rgb: {
                const uint8_t r = byte(), g = byte(), b = byte();
                return Color::rgb(r, g, b);
            }
        }
        bad();
        return {};
    }
    Attrs attrs(size_t links) {
        Attrs a;
        a.flags = byte();
        const uint8_t more = byte();
        if ((more & UNDERLINE_STYLE) > uint8_t(UnderlineStyle::Dashed)) bad();
        a.underline = UnderlineStyle(more & UNDERLINE_STYLE);
        a.overline = (more & OVERLINE) != 0;
        a.fg = color();
        a.bg = color();
        if (more & UL_COLOR) a.underline_color = color();
        if (more & LINK) a.link = uint16_t(varint(links));
        return a;
    }
    uint32_t code_point() {
        const uint8_t lead = byte();
        int more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        if (more < 0) return bad();
        uint32_t cp = more == 0 ? lead : lead & (0x3F >> more);
        while (more-- > 0) cp = cp << 6 | (byte() & 0x3F);
        return cp <= 0x10FFFF ? cp : bad();
    }
    void line(std::vector<Cell>& out, size_t links) {
        out.clear();
        const uint64_t runs = varint(100000);
        for (uint64_t r = 0; r < runs && m_ok; ++r) {
            Cell cell;
            cell.attrs = attrs(links);
            const uint64_t items = varint(100000);
            for (uint64_t i = 0; i < items && m_ok; ++i) {
                uint8_t lead = peek();
                const bool wide = lead == WIDE;
                if (wide) {
                    skip();
                    lead = peek();
                }
                if (lead == CLUSTER) {
                    skip();
                    cell.ch = cluster(text());
                } else {
                    cell.ch = code_point();
                }
                cell.width = wide ? 2 : 1;
                out.push_back(cell);
                if (wide) out.push_back(Cell{' ', cell.attrs, 0});
            }
        }
    }

private:
    uint8_t peek() { return m_at < m_in.size() ? uint8_t(m_in[m_at]) : bad(); }
    void skip() { ++m_at; }
    uint32_t cluster(std::string_view utf8) {
        uint32_t chars[MAX_CLUSTER];
        int count = 0;
        Reader inner(utf8);
        while (m_ok && inner.ok() && !inner.done() && count < int(MAX_CLUSTER)) chars[count++] = inner.code_point();
        if (!inner.ok() || count == 0) return bad();
        return screen_detail::cell_char(chars, count);
    }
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
    const auto& history = m->history;
    put_varint(out, history.size());
    std::vector<Cell> line;
    std::string utf8;
    out.reserve(out.size() + history.size() * size_t(cols()) * 11 / 10);
    for (size_t i = 0; i < history.size(); ++i) {
        history.line(i, line);
        put_line(out, line, utf8);
    }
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
    const size_t lines = in.varint(capacity);
    std::vector<Cell> line;
    for (size_t i = 0; i < lines && in.ok(); ++i) {
        in.line(line, links);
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
