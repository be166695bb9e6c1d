// The lines that scrolled off the top of the main grid, oldest first, at most
// `capacity` of them. Each line is a compact byte string: runs of columns that
// share attributes, the attributes once per run, then each character as a
// variable-length number (one byte for ASCII); trailing default blanks are
// dropped. The strings are packed one after another into 64 KiB chunks, which
// are freed once their last line has been dropped, so a line of 100 plain
// characters costs about 120 bytes and no allocation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen.h"

namespace ruk::screen_detail {

class History {
public:
    explicit History(size_t capacity) : m_capacity(capacity) {}

    size_t size() const { return m_lines.size(); }
    size_t capacity() const { return m_capacity; }

    // Appends a row: cells [0, used), then blanks on `fill` up to cols. The
    // oldest line is dropped when the history is full.
    void push(const Cell* cells, int used, Color fill, int cols);
    // Appends a row as push() does, of narrow ASCII characters text[0, n) in
    // `attrs` and then blanks on `fill`: no cells to read.
    void push_text(const uint8_t* text, int n, const Attrs& attrs, Color fill, int cols);
    // Line i (0: oldest) without its trailing default blanks.
    void line(size_t i, std::vector<Cell>& out) const;

    // The encoding above. A screen written out whole for a newer server
    // (Screen::saved) carries its lines in it, so a change to the encoding
    // takes a new number here, and that server must still read this one.
    static constexpr uint8_t LINE_FORMAT = 1;
    // Line i as stored, and a stored line appended as it is.
    std::string_view stored(size_t i) const;
    void push_stored(std::string_view line);
    // The cells of a stored line.
    static void decode(std::string_view line, std::vector<Cell>& out);
    void clear();
    // Removes the newest line and returns it.
    void pop_newest(std::vector<Cell>& out);

private:
    static constexpr size_t CHUNK = 64 * 1024;
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0, used = 0;
        size_t lines = 0;  // lines still stored here
    };
    struct LineRef {
        uint32_t chunk;  // sequence number of its chunk
        uint32_t offset, length;
    };
    void drop_oldest();
    // Stores an encoded line after the newest, in a new chunk when it does
    // not fit.
    void append(std::string_view line);
    // Where to encode a line of `cols` columns (dropping the oldest line
    // when the history is full), and storing the `length` bytes written.
    uint8_t* begin_line(int cols, bool& in_place);
    void end_line(size_t length, bool in_place);
    Chunk& chunk_of(const LineRef& ref) { return m_chunks[ref.chunk - m_first_chunk]; }
    const Chunk& chunk_of(const LineRef& ref) const { return m_chunks[ref.chunk - m_first_chunk]; }

    size_t m_capacity;
    std::deque<LineRef> m_lines;
    std::deque<Chunk> m_chunks;
    uint32_t m_first_chunk = 0;  // sequence number of m_chunks.front()
    std::string m_scratch;
    // The encoded start of a run of text in m_text_attrs (its column count
    // to be filled in), for push_text; none yet while its length is 0.
    Attrs m_text_attrs;
    uint8_t m_text_start[32];
    uint8_t m_text_start_length = 0;
};

}  // namespace ruk::screen_detail
