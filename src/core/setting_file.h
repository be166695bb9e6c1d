// The one-word setting files under the configuration directory ("notify",
// "update": no file means on, a file that says "off" means off; "prefix").
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace ruk {

// What the file says, white space around it left out; nothing when it is
// missing or cannot be read.
std::optional<std::string> read_setting_word(const std::string& path);

// True when the file exists and holds "off", white space around it allowed.
// A file that cannot be read counts as on.
bool setting_is_off(const std::string& path);

// On removes the file; off writes "off" into it, creating its directory.
Result<void> write_setting(const std::string& path, bool on);

}  // namespace ruk
