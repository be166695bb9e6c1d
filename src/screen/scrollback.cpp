#include "screen/scrollback.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "screen/cells.h"

namespace ruk::screen_detail {

namespace {

uint32_t get_varint(const uint8_t* s, size_t n, size_t& i) {
    uint32_t v = 0;
    for (int shift = 0; i < n && shift < 35; shift += 7) {
        uint8_t b = s[i++];
        v |= uint32_t(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
    }
    return v;
}

Color get_color(const uint8_t* s, size_t n, size_t& i) {
    if (i >= n) return {};
    uint8_t kind = s[i++];
    if (kind == uint8_t(Color::Kind::Indexed) && i < n) return Color::indexed(s[i++]);
    if (kind == uint8_t(Color::Kind::Rgb) && i + 3 <= n) {
        i += 3;
        return Color::rgb(s[i - 3], s[i - 2], s[i - 1]);
    }
    return {};
}

// Attrs == Attrs compares field by field; for every cell of every line that
// scrolls off, its bytes are compared instead: all fields but the link lie in
// its first 15 bytes, with no padding between them.
static_assert(offsetof(Attrs, bg) == 4 && offsetof(Attrs, underline_color) == 8 && offsetof(Attrs, flags) == 12 &&
              offsetof(Attrs, underline) == 13 && offsetof(Attrs, overline) == 14 && offsetof(Attrs, link) == 16 &&
              sizeof(Color) == 4);
bool same_attrs(const Attrs& a, const Attrs& b) { return std::memcmp(&a, &b, 15) == 0 && a.link == b.link; }

constexpr uint8_t UNDERLINE_STYLE = 7, OVERLINE = 8, UL_COLOR = 16, LINK = 32;

// Encodes a line as runs of columns that share attributes: a two-byte column
// count (patched once the run ends), the attributes, then the characters. A
// wide character is marked by a 0 before it (no cell holds a NUL); a right
// half without its left half is stored as a blank. Writes through a pointer
// into a buffer with room for the worst case, since this runs for every line
// that scrolls off.
class LineWriter {
public:
    // Worst case per column: a run of its own (2 + 19 bytes) and a marked
    // five-byte character.
    static constexpr size_t MAX_PER_COLUMN = 27;
    static size_t worst_case(int cols) { return size_t(cols) * MAX_PER_COLUMN + 16; }

    explicit LineWriter(uint8_t* out) : m_begin(out), m_out(out) {}
    void cell(const Cell& c, bool wide) {
        if (!m_run || !same_attrs(c.attrs, m_attrs)) start(c.attrs);
        if (wide) *m_out++ = 0;
        put_varint(c.width == 0 ? uint32_t(' ') : c.ch);
        m_columns += wide ? 2 : 1;
    }
    // Narrow ASCII characters in the open run's attributes, the bulk of
    // nearly every line, from column c on: one byte each. Returns the column
    // it stopped at.
    int plain_cells(const Cell* cells, int c, int end) {
        if (!m_run) return c;
        const int from = c;
        uint8_t* out = m_out;
        // A copy the writes through `out` cannot alias, kept in registers.
        const Attrs attrs = m_attrs;
        while (c < end) {
            const Cell& cell = cells[c];
            if (cell.ch >= 0x80 || cell.width != 1 || !same_attrs(cell.attrs, attrs)) break;
            *out++ = uint8_t(cell.ch);
            ++c;
        }
        m_out = out;
        m_columns += uint32_t(c - from);
        return c;
    }
    // Narrow ASCII characters, all in one look.
    void text(const Attrs& a, const uint8_t* chars, int n) {
        if (!m_run || !same_attrs(a, m_attrs)) start(a);
        std::memcpy(m_out, chars, size_t(n));
        m_out += n;
        m_columns += uint32_t(n);
    }
    // The encoded line's length.
    size_t finish() {
        close();
        return size_t(m_out - m_begin);
    }

private:
    void put_varint(uint32_t v) {
        while (v >= 0x80) {
            *m_out++ = uint8_t(0x80 | (v & 0x7f));
            v >>= 7;
        }
        *m_out++ = uint8_t(v);
    }
    void close() {
        if (!m_run) return;
        m_run[0] = uint8_t(m_columns & 0xff);
        m_run[1] = uint8_t(m_columns >> 8);
        m_run = nullptr;
    }
    void color(Color c) {
        *m_out++ = uint8_t(c.kind);
        if (c.kind == Color::Kind::Indexed) *m_out++ = c.r;
        if (c.kind == Color::Kind::Rgb) {
            *m_out++ = c.r;
            *m_out++ = c.g;
            *m_out++ = c.b;
        }
    }
    void start(const Attrs& a) {
        close();
        m_run = m_out;
        m_out += 2;
        m_attrs = a;
        m_columns = 0;
        *m_out++ = a.flags;
        // The rarer looks in one byte: underline style, overline, and
        // whether an underline colour and a hyperlink follow the colours.
        const bool ul = a.underline_color != Color{};
        *m_out++ = uint8_t(uint8_t(a.underline) | (a.overline ? OVERLINE : 0) | (ul ? UL_COLOR : 0) |
                           (a.link != 0 ? LINK : 0));
        color(a.fg);
        color(a.bg);
        if (ul) color(a.underline_color);
        if (a.link != 0) put_varint(a.link);
    }

    uint8_t* m_begin;
    uint8_t* m_out;
    uint8_t* m_run = nullptr;  // the open run's column count
    Attrs m_attrs;
    uint32_t m_columns = 0;
};

}  // namespace

// The line is encoded where it is kept, in the newest chunk, when even its
// worst case fits there; near a chunk's end it goes through the scratch
// buffer and is stored as push_stored stores it, so chunks fill as tightly
// either way.
uint8_t* History::begin_line(int cols, bool& in_place) {
    if (m_lines.size() >= m_capacity) drop_oldest();
    const size_t worst = LineWriter::worst_case(cols);
    in_place = !m_chunks.empty() && m_chunks.back().size - m_chunks.back().used >= worst;
    if (in_place) return m_chunks.back().data.get() + m_chunks.back().used;
    if (m_scratch.size() < worst) m_scratch.resize(worst);
    return reinterpret_cast<uint8_t*>(m_scratch.data());
}

void History::end_line(size_t length, bool in_place) {
    if (!in_place) {
        append(std::string_view(m_scratch.data(), length));
        return;
    }
    Chunk& chunk = m_chunks.back();
    m_lines.push_back({m_first_chunk + uint32_t(m_chunks.size() - 1), uint32_t(chunk.used), uint32_t(length)});
    chunk.used += length;
    ++chunk.lines;
}

void History::push(const Cell* cells, int used, Color fill, int cols) {
    if (m_capacity == 0) return;
    if (used > cols) used = cols;
    // Trailing default blanks carry nothing.
    int end = used;
    if (fill == Color{}) {
        while (end > 0 && cells[end - 1].is_blank() && cells[end - 1].attrs.is_default()) --end;
    }
    bool in_place = false;
    LineWriter w(begin_line(cols, in_place));
    for (int c = 0; c < end;) {
        c = w.plain_cells(cells, c, end);
        if (c >= end) break;
        const Cell& cell = cells[c];
        bool wide = cell.width == 2 && c + 1 < used && cells[c + 1].width == 0;
        w.cell(cell, wide);
        c += wide ? 2 : 1;
    }
    if (fill != Color{}) {
        Cell blank = blank_cell(fill);
        for (int c = used; c < cols; ++c) w.cell(blank, false);
    }
    end_line(w.finish(), in_place);
}

void History::push_text(const uint8_t* text, int n, const Attrs& attrs, Color fill, int cols) {
    if (m_capacity == 0) return;
    if (n > cols) n = cols;
    int end = n;
    if (fill == Color{} && attrs.is_default()) {
        while (end > 0 && text[end - 1] == ' ') --end;
    }
    if (fill == Color{} && end > 0) {
        // The bulk of a long output: one run of text in the attributes of
        // the line before, whose encoded start is kept.
        if (m_text_start_length == 0 || !same_attrs(attrs, m_text_attrs)) {
            LineWriter w(m_text_start);
            w.text(attrs, text, 0);
            m_text_start_length = uint8_t(w.finish());
            m_text_attrs = attrs;
        }
        if (m_lines.size() >= m_capacity) drop_oldest();
        const size_t length = m_text_start_length + size_t(end);
        if (!m_chunks.empty() && m_chunks.back().size - m_chunks.back().used >= length) {
            uint8_t* out = m_chunks.back().data.get() + m_chunks.back().used;
            std::memcpy(out, m_text_start, m_text_start_length);
            out[0] = uint8_t(end & 0xff);
            out[1] = uint8_t(end >> 8);
            std::memcpy(out + m_text_start_length, text, size_t(end));
            end_line(length, true);
            return;
        }
    }
    bool in_place = false;
    LineWriter w(begin_line(cols, in_place));
    if (end > 0) w.text(attrs, text, end);
    if (fill != Color{}) {
        Cell blank = blank_cell(fill);
        for (int c = n; c < cols; ++c) w.cell(blank, false);
    }
    end_line(w.finish(), in_place);
}

void History::push_stored(std::string_view line) {
    if (m_capacity == 0) return;
    if (m_lines.size() >= m_capacity) drop_oldest();
    append(line);
}

void History::append(std::string_view line) {
    size_t n = line.size();
    if (m_chunks.empty() || m_chunks.back().size - m_chunks.back().used < n) {
        Chunk c;
        c.size = n > CHUNK ? n : CHUNK;
        c.data = std::make_unique_for_overwrite<uint8_t[]>(c.size);
        m_chunks.push_back(std::move(c));
    }
    Chunk& chunk = m_chunks.back();
    std::memcpy(chunk.data.get() + chunk.used, line.data(), n);
    m_lines.push_back({m_first_chunk + uint32_t(m_chunks.size() - 1), uint32_t(chunk.used), uint32_t(n)});
    chunk.used += n;
    ++chunk.lines;
}

void History::drop_oldest() {
    if (m_lines.empty()) return;
    Chunk& chunk = chunk_of(m_lines.front());
    m_lines.pop_front();
    --chunk.lines;
    // The newest chunk stays for the next lines even when it is empty.
    while (m_chunks.size() > 1 && m_chunks.front().lines == 0) {
        m_chunks.pop_front();
        ++m_first_chunk;
    }
}

std::string_view History::stored(size_t index) const {
    if (index >= m_lines.size()) return {};
    const LineRef& ref = m_lines[index];
    return {reinterpret_cast<const char*>(chunk_of(ref).data.get() + ref.offset), ref.length};
}

void History::line(size_t index, std::vector<Cell>& out) const { decode(stored(index), out); }

void History::decode(std::string_view line, std::vector<Cell>& out) {
    out.clear();
    const auto* s = reinterpret_cast<const uint8_t*>(line.data());
    const size_t n = line.size();
    size_t i = 0;
    while (i + 2 <= n) {
        uint32_t columns = uint32_t(s[i]) | uint32_t(s[i + 1]) << 8;
        i += 2;
        Cell cell;
        cell.attrs.flags = i < n ? s[i++] : 0;
        const uint8_t more = i < n ? s[i++] : 0;
        cell.attrs.underline = UnderlineStyle(more & UNDERLINE_STYLE);
        cell.attrs.overline = (more & OVERLINE) != 0;
        cell.attrs.fg = get_color(s, n, i);
        cell.attrs.bg = get_color(s, n, i);
        if (more & UL_COLOR) cell.attrs.underline_color = get_color(s, n, i);
        if (more & LINK) cell.attrs.link = uint16_t(get_varint(s, n, i));
        for (uint32_t done = 0; done < columns && i < n;) {
            bool wide = s[i] == 0;
            if (wide) ++i;
            cell.ch = get_varint(s, n, i);
            cell.width = wide ? 2 : 1;
            out.push_back(cell);
            if (wide) out.push_back(Cell{' ', cell.attrs, 0});
            done += wide ? 2 : 1;
        }
    }
}

void History::clear() {
    m_lines.clear();
    m_chunks.clear();
    m_first_chunk = 0;
}

void History::pop_newest(std::vector<Cell>& out) {
    out.clear();
    if (m_lines.empty()) return;
    line(m_lines.size() - 1, out);
    LineRef ref = m_lines.back();
    m_lines.pop_back();
    Chunk& chunk = chunk_of(ref);
    --chunk.lines;
    if (ref.offset + ref.length == chunk.used) chunk.used = ref.offset;  // reuse the space
    while (m_chunks.size() > 1 && m_chunks.back().lines == 0) m_chunks.pop_back();
    if (m_lines.empty()) {
        m_chunks.clear();
        m_first_chunk = 0;
    }
}

}  // namespace ruk::screen_detail
