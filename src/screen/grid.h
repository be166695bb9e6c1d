// One grid of cells (the main or the alternate screen) as a ring of rows: a
// full-screen scroll moves the ring's start instead of the cells, and a scroll
// inside a region swaps row indices. A row stores only the cells up to the
// last one written; the rest of it is blank with the row's fill background,
// so clearing a row costs nothing per column.
//
// Every operation keeps wide characters whole: a left half is always followed
// by its right half, and breaking one blanks the other.
//
// Each row carries a stamp: the value of the screen's clock when the row last
// changed (written, cleared, scrolled). A frame compares only rows whose stamp
// moved since it was drawn, so an echoed key costs one row, not the screen.
// The row also keeps which columns its latest stamp covers, so that a frame
// that saw the stamp before it compares only those (an echoed key, a cell).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "screen/screen.h"

namespace ruk::screen_detail {

class Grid {
public:
    // `clock` is read on every change (it must outlive the grid; null: 0).
    Grid(int rows, int cols, const uint64_t* clock);

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }

    // Row r: cells [0, used) are stored, the others are blank on `fill`.
    struct RowView {
        const Cell* cells;
        int used;
        Color fill;
    };
    RowView row(int r) const;
    Cell cell(int r, int c) const;
    // Exactly cols() cells of row r.
    void copy_row(int r, Cell* out) const;
    bool row_is_blank(int r) const;
    // The clock's value when row r last changed.
    uint64_t stamp(int r) const { return std::max(m_stamps[size_t(r)], m_moved); }
    // Row r's latest change: its stamp before, and the columns [from, to)
    // that every change under its present stamp stayed within. A row whose
    // stamp was `before` differs from its cells now only there.
    struct Change {
        // None at first, so that the first change covers the whole row for
        // any reader.
        uint64_t before = std::numeric_limits<uint64_t>::max();
        int from = 0, to = 0;
    };
    Change change(int r) const {
        const uint64_t stamp = m_stamps[size_t(r)];
        return stamp <= m_moved ? Change{stamp, 0, m_cols} : m_changes[size_t(r)];
    }
    // Cells [from, to) of row r, within the row.
    void copy_cells(int r, int from, int to, Cell* out) const;

    // A character of width 1 or 2 at (r, c); width 2 also writes the right
    // half. Appending a narrow character to a row, by far the most common
    // case, is done inline.
    void put(int r, int c, uint32_t ch, int width, const Attrs& attrs) {
        if (width == 1 && unsigned(r) < unsigned(m_rows) && unsigned(c) < unsigned(m_cols)) {
            int p = phys(r);
            Meta& m = m_meta[size_t(p)];
            Cell* row = cells(p);
            if (int(m.used) == c && (c == 0 || row[c - 1].width != 2)) {
                row[c].ch = ch;
                row[c].attrs = attrs;
                row[c].width = 1;
                m.used = uint32_t(c + 1);
                touch(r, c, c + 1);
                return;
            }
        }
        put_slow(r, c, ch, width, attrs);
    }
    // Narrow characters text[0, n) at (r, c) onwards, all within row r: a
    // stretch of plain text in one go, as put() would write it a character at
    // a time.
    void put_text(int r, int c, const uint8_t* text, int n, const Attrs& attrs);
    // Blanks columns [c0, c1) of row r on background bg.
    void erase(int r, int c0, int c1, Color bg);
    // Rows [top, bottom) move up (or down) by n; the rows that come free are
    // blank on bg.
    void scroll_up(int top, int bottom, int n, Color bg);
    void scroll_down(int top, int bottom, int n, Color bg);
    // Copies the cells of rectangle src to dest (same size), overlap allowed.
    void move_rect(int dest_row, int dest_col, int src_row, int src_col, int rows, int cols);
    // Replaces row r by the given cells (at most cols() of them), the rest blank.
    void set_row(int r, const Cell* cells, int count);

    // A grid of the new size whose row i is this grid's row first + i (blank
    // where that row does not exist), cut or padded to the new width.
    Grid reshaped(int rows, int cols, int first) const;

private:
    struct Meta {
        uint32_t used = 0;
        Color fill;
    };
    int phys(int r) const {
        int i = m_base + r;
        if (i >= m_rows) i -= m_rows;
        return m_map[size_t(i)];
    }
    Cell* cells(int p) { return m_cells.data() + size_t(p) * size_t(m_cols); }
    const Cell* cells(int p) const { return m_cells.data() + size_t(p) * size_t(m_cols); }
    void put_slow(int r, int c, uint32_t ch, int width, const Attrs& attrs);
    uint64_t now() const { return m_clock ? *m_clock : 0; }
    // Row r changes in columns [from, to) (clipped to the row), or as a whole.
    void touch(int r, int from, int to) {
        uint64_t& stamp = m_stamps[size_t(r)];
        Change& change = m_changes[size_t(r)];
        if (stamp <= m_moved) {
            // The whole row changed with the screen's last scroll (which may
            // have come after a change under the same stamp).
            change = {stamp, 0, m_cols};
            stamp = m_moved;
        }
        const uint64_t t = now();
        if (stamp != t) {
            change = {stamp, from, to};
            stamp = t;
        } else {
            change.from = std::min(change.from, from);
            change.to = std::max(change.to, to);
        }
    }
    void touch(int r) { touch(r, 0, m_cols); }
    // Stores the row's blank cells explicitly up to column upto.
    void materialize(int p, int upto);
    void clear(int r, Color bg);
    // Makes the pair around the boundary between columns c - 1 and c whole.
    void repair(int p, int c);

    int m_rows, m_cols;
    int m_base = 0;
    std::vector<int> m_map;  // ring position -> physical row
    std::vector<Meta> m_meta;  // per physical row
    std::vector<Cell> m_cells;  // physical rows of m_cols cells
    const uint64_t* m_clock;
    // Per row as shown (not physical); apart, so that a frame looking for
    // the rows that changed reads only the stamps.
    std::vector<uint64_t> m_stamps;
    std::vector<Change> m_changes;
    // When every row last came to show another row (a scroll of the whole
    // screen): a stamp of each row not kept in m_stamps, which a scroll
    // would otherwise write for every row, for every line of a long output.
    // A row whose own stamp is not later changed as a whole with it.
    uint64_t m_moved = 0;
};

}  // namespace ruk::screen_detail
