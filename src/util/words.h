// Words of a line of text: splitting at white space and joining with a
// separator. White space is the Unicode kind (util/white_space.h), so a
// no-break space typed between words separates them like a plain one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

// The words of the text, in order, without empty ones. The bytes in `also_at`
// (ASCII) separate words too and are dropped like white space.
std::vector<std::string_view> split_words(std::string_view text, std::string_view also_at = {});

std::string join(std::span<const std::string> parts, std::string_view separator);

}  // namespace ruk
