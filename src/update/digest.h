// The SHA-256 of a download. libcrypto is opened the first time a digest is
// asked for rather than linked: loading it costs every start of ruk (each
// one-shot command, each attach, each `ruk send` from an agent) about 3 ms,
// and only an update ever needs it.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace ruk {

// 64 lowercase hexadecimal digits; an error when libcrypto cannot be used.
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace ruk
