// Matching works on lower-cased UTF-8 and finds each word as a plain
// substring; positions are byte positions in the lower-cased text, which stay
// on character boundaries because both sides are valid UTF-8.
#include "picker/matching.h"

#include <algorithm>
#include <tuple>
#include <utf8proc.h>

#include "util/utf8.h"
#include "util/white_space.h"
#include "util/words.h"

namespace ruk {

namespace {

// The character that ends just before byte `at` (which is on a boundary).
char32_t char_before(std::string_view text, size_t at) {
    // Steps back from the byte before `at` over continuation bytes (10xxxxxx) to the lead byte of
    // the previous character, then decodes from there. `at` must be above 0; field_score only
    // calls it with p > 0.
    size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return decode_utf8_at(text, start).cp;
}

// Scores the first occurrence of `word` in `field`, where lower is better: 0 for a name equal to
// the word, 1 for a name starting with it, 2 at the field's start or after a character that is not
// a letter or digit, 3 inside a word. Only the first occurrence counts: "sh" in "bash-sh" is found
// at 2 after 'a' and scores 3, although the later "-sh" would score 2.
std::optional<unsigned> field_score(std::string_view field, std::string_view word, bool is_name) {
    const size_t p = field.find(word);
    if (p == std::string_view::npos) return std::nullopt;
    if (is_name) {
        if (word == field) return 0;
        if (p == 0) return 1;
    }
    return p > 0 && is_letter_or_digit(char_before(field, p)) ? 3 : 2;
}

// A missing score never replaces anything, and a score equal to the best does not replace it
// either.
void keep_better(std::optional<unsigned>& best, std::optional<unsigned> score) {
    if (score && (!best || *score < *best)) best = score;
}

// Folds each searchable field once per entry, so every query word compares against lower-cased
// text. Optional fields that are absent add nothing to `others`.
struct Fields {
    std::string name, host, host_alt;
    std::vector<std::string> others;  // runtime, project, branch

    explicit Fields(const SwitcherEntry& e)
        : name(fold_case(e.name)), host(fold_case(e.host)), host_alt(fold_case(e.host_alt)) {
        if (e.runtime) others.push_back(fold_case(runtime_name(*e.runtime)));
        if (e.project) others.push_back(fold_case(*e.project));
        if (e.branch) others.push_back(fold_case(*e.branch));
    }

    // A word may be in either of the machine's two names; the better score is taken.
    std::optional<unsigned> host_score(std::string_view word) const {
        std::optional<unsigned> best = field_score(host, word, false);
        keep_better(best, field_score(host_alt, word, false));
        return best;
    }

    // Only the name can score 0 or 1. Every other field gives at best 2, so a word found in any
    // one field is enough.
    std::optional<unsigned> word_score(std::string_view word) const {
        std::optional<unsigned> best = field_score(name, word, true);
        keep_better(best, host_score(word));
        for (const auto& f : others) keep_better(best, field_score(f, word, false));
        return best;
    }
};

}  // namespace

// Lower-cases one code point at a time. A character's byte length can change, so positions in the
// folded text are not positions in the original.
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Decoded d = decode_utf8_at(text, i);
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
        i += d.length;
    }
    return out;
}

// Every word must match somewhere, or the whole entry fails, and the score is the sum over the
// words. A query with no words matches everything with 0. For "sh@lap" against name "sh" and host
// "laptop": "lap" is at 0 in the host, giving 2, and "sh" equals the name, giving 0, for a total
// of 2. Only the first '@' splits a word. "sh@" has an empty host part, which is found at 0 and
// adds 2.
std::optional<unsigned> match_entry(const SwitcherEntry& entry, std::string_view query) {
    const std::string lowered = fold_case(query);
    const auto words = split_words(lowered);
    if (words.empty()) return 0u;
    const Fields fields(entry);
    unsigned total = 0;
    for (std::string_view word : words) {
        const size_t at = word.find('@');
        if (at != std::string_view::npos) {
            // "name@host": the host part must be in one of the machine's names.
            const auto host = fields.host_score(word.substr(at + 1));
            if (!host) return std::nullopt;
            total += *host;
            word = word.substr(0, at);
            if (word.empty()) continue;
        }
        const auto score = fields.word_score(word);
        if (!score) return std::nullopt;
        total += *score;
    }
    return total;
}

// Keeps list order and does not sort by score.
std::vector<size_t> matching(const std::vector<SwitcherEntry>& entries, std::string_view query) {
    std::vector<size_t> out;
    for (size_t i = 0; i < entries.size(); ++i)
        if (match_entry(entries[i], query)) out.push_back(i);
    return out;
}

// Returns a position among the matching entries, in the order that matching() gives them, not an
// index into `entries`; it is 0 when nothing matches. Ties on score go first to an entry that is
// not the viewed window, because false sorts before true, then to the lower rank, then to the
// earlier entry. With two entries scoring 2, the viewed one (rank 0) loses to the one with rank 2.
size_t best_match(const std::vector<SwitcherEntry>& entries, std::string_view query) {
    std::optional<std::tuple<unsigned, bool, size_t, size_t>> best;
    size_t best_position = 0, position = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto score = match_entry(entries[i], query);
        if (!score) continue;
        const bool viewed = entries[i].rank == 0 && !entries[i].is_machine();
        const auto key = std::make_tuple(*score, viewed, entries[i].rank, i);
        if (!best || key < *best) {
            best = key;
            best_position = position;
        }
        ++position;
    }
    return best_position;
}

std::vector<bool> matched_characters(std::string_view text, std::string_view query) {
    // The lower-cased text with the byte offset of each character in it.
    std::string lowered;
    // For each original character, the byte offset where its lower-cased form starts in `lowered`,
    // so a byte range found there maps back to characters.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < text.size();) {
        const Decoded d = decode_utf8_at(text, i);
        offsets.push_back(lowered.size());
        append_utf8(lowered, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
        i += d.length;
    }
    // One mark per character of `text`, not per byte, which is how add_underlined walks it.
    std::vector<bool> marks(offsets.size(), false);
    const std::string folded_query = fold_case(query);
    for (std::string_view word : split_words(folded_query, "@")) {
        const size_t p = lowered.find(word);
        // A word that is not found marks nothing and does not clear the marks of the other words.
        // Only the first occurrence of a word is marked.
        if (p == std::string::npos) continue;
        // A character is marked when its folded form starts inside the found range. For "Shell"
        // and "he", p is 1, and the characters at offsets 1 and 2 are marked.
        for (size_t c = 0; c < offsets.size(); ++c)
            if (offsets[c] >= p && offsets[c] < p + word.size()) marks[c] = true;
    }
    return marks;
}

}  // namespace ruk
