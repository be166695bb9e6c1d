// Cell characters. Combining sequences are rare, so a cell holds a single
// 32-bit value and the clusters live in one process-wide, append-only table.
#include "screen/cells.h"

#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "util/utf8.h"

namespace ruk::screen_detail {

namespace {

// Once this many clusters are interned, cell_char stops adding new ones, so every cluster id stays
// below this count.
constexpr size_t MAX_CLUSTERS = 65536;

struct ClusterTable {
    std::mutex mutex;
    std::deque<std::u32string> clusters;  // a deque keeps the keys' storage stable
    // Each key views a string held in clusters and maps to its index there; CLUSTER_BASE plus that
    // index is the Cell::ch value.
    std::unordered_map<std::u32string_view, uint32_t> ids;
};

ClusterTable& table() {
    static ClusterTable t;
    return t;
}

}  // namespace

uint32_t cell_char(const uint32_t* chars, int count) {
    if (count <= 0) return ' ';
    if (count == 1) return chars[0];
    // Reads the code points in place as char32_t, so the lookup copies nothing.
    std::u32string_view key(reinterpret_cast<const char32_t*>(chars), size_t(count));
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.ids.find(key); it != t.ids.end()) return Cell::CLUSTER_BASE + it->second;
    // At the limit a new cluster keeps only its base character, while clusters already interned
    // still resolve to their ids.
    if (t.clusters.size() >= MAX_CLUSTERS) return chars[0];
    auto id = uint32_t(t.clusters.size());
    t.clusters.emplace_back(key);
    // The key must view the deque's copy, not the caller's buffer, which may not outlive this
    // call.
    t.ids.emplace(std::u32string_view(t.clusters.back()), id);
    return Cell::CLUSTER_BASE + id;
}

uint32_t cluster_count() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return uint32_t(t.clusters.size());
}

uint32_t cell_char_with(uint32_t ch, uint32_t combining) {
    constexpr size_t MAX_CHARS = 6;  // as many as libvterm keeps in a cell
    std::u32string chars;
    if (ch < Cell::CLUSTER_BASE) {
        chars = char32_t(ch);
    } else {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        size_t id = ch - Cell::CLUSTER_BASE;
        // A value past the interned clusters is returned unchanged.
        if (id >= t.clusters.size()) return ch;
        chars = t.clusters[id];
    }
    // A cluster already holding six code points is full, so ch comes back as it is.
    if (chars.size() >= MAX_CHARS) return ch;
    chars += char32_t(combining);
    // Interns the longer sequence: a plain character plus one combining character becomes a new
    // two-code-point cluster.
    return cell_char(reinterpret_cast<const uint32_t*>(chars.data()), int(chars.size()));
}

void append_cell_chars(std::string& out, uint32_t ch) {
    if (ch < 0x80) {
        out.push_back(char(ch));
        return;
    }
    if (ch < Cell::CLUSTER_BASE) {
        append_utf8(out, char32_t(ch));
        return;
    }
    auto& t = table();
    std::lock_guard lock(t.mutex);
    size_t id = ch - Cell::CLUSTER_BASE;
    if (id >= t.clusters.size()) {
        out += "\xEF\xBF\xBD";
        return;
    }
    for (char32_t c : t.clusters[id]) append_utf8(out, c);
}

}  // namespace ruk::screen_detail

namespace ruk {

void Cell::append_text(std::string& out) const {
    // Width 0 marks the right half of a wide character, whose text its left half already gives, so
    // it adds nothing.
    if (width == 0) return;
    screen_detail::append_cell_chars(out, ch);
}

std::string Cell::text() const {
    std::string s;
    append_text(s);
    return s;
}

}  // namespace ruk
