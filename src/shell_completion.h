// What the shells' completion scripts offer after `ruk`: command words, the
// words of each command, and the names of windows and agents, which only the
// running server knows. The scripts call `ruk __complete WORD...` with the
// words typed after "ruk", the last being the one to complete (maybe empty).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

// `commands` are the command words; `server_names` asks the server for the
// names of windows and agents (none without a server). Only candidates that
// start with the word being completed are returned, in a stable order.
std::vector<std::string> completion_candidates(std::span<const std::string> words,
                                               std::span<const std::string_view> commands,
                                               const std::function<std::vector<std::string>()>& server_names);

}  // namespace ruk
