// What the attached terminal sends besides plain keys: its answers to what
// ruk asks it at attach (its colours, whether it has the keyboard protocol),
// and keys in the encoded forms that a program may ask for (the keyboard
// protocol's ESC [ code ; mods u and xterm's modifyOtherKeys
// ESC [ 27 ; mods ; code ~). Encoded keys are read back as the bytes a
// plain terminal sends, for ruk's own keys and for programs that did not ask
// for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/frontend_state.h"

namespace ruk {

// Sent to the terminal at attach: the keyboard protocol's flags, the default
// colours and the first 16 palette entries.
extern const std::string_view TERMINAL_QUERIES;

struct EncodedKey {
    size_t used = 0;
    bool release = false;  // a key's release, which plain terminals never send
    std::string legacy;  // the bytes a plain terminal sends for it; empty: none
};
std::optional<EncodedKey> read_encoded_key(std::span<const uint8_t> bytes);

// The length of a terminal answer at the front of `bytes` (an OSC string, or
// ESC [ ? flags u), after acting on it; 0 when there is none. An answer that
// the input cuts short sets `unfinished`.
size_t take_terminal_answer(FrontendParts server, std::span<const uint8_t> bytes, bool& unfinished);

}  // namespace ruk
