// The prefix key: ctrl+b unless the user chose another, because ctrl+b is
// also a key of some agent programs and of an outer tmux. The choice is the
// RUK_PREFIX variable, else the one-word file "prefix" in the configuration
// directory (beside "notify" and "update"); "ctrl+a", "C-a" and "^A" all
// name the same key. Read anew whenever a client attaches, so a changed file
// counts from the next attach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ruk {

struct PrefixKey {
    uint8_t byte = 0x02;
    std::string name = "ctrl+b";  // as the help shows it
    bool operator==(const PrefixKey&) const = default;
};

// A control key with a letter, or with one of [ \ ] ^ _ .
Result<PrefixKey> parse_prefix_key(std::string_view text);

struct PrefixSetting {
    PrefixKey key;  // the default when the setting is unusable
    std::optional<std::string> error;  // why the setting was not used
};
PrefixSetting read_prefix_setting();

}  // namespace ruk
