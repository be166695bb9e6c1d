/*
 * Splits text into views of its words, cutting at Unicode white space or at listed ASCII bytes,
 * and joins strings back with a separator; the views point into the caller's text, so they must
 * not outlive it.
 */
#include "util/words.h"

#include "util/utf8.h"
#include "util/white_space.h"

namespace ruk {

std::vector<std::string_view> split_words(std::string_view text, std::string_view also_at) {
    std::vector<std::string_view> words;
    size_t start = 0, at = 0;
    while (at < text.size()) {
        const Decoded d = decode_utf8_at(text, at);
        if (is_white_space(d.cp) || (d.cp < 0x80 && also_at.find(static_cast<char>(d.cp)) != std::string_view::npos)) {
            if (at > start) words.push_back(text.substr(start, at - start));
            start = at + d.length;
        }
        at += d.length;
    }
    if (at > start) words.push_back(text.substr(start, at - start));
    return words;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // Comparing addresses with the first element puts the separator before every part except
        // the first.
        if (&part != parts.data()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace ruk
