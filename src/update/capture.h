// Running a helper program to its end and keeping what it printed: curl for
// every download, and a downloaded ruk asked for its build. Nothing is given
// on standard input.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/result.h"

namespace ruk {

struct Captured {
    bool success = false;  // exited with status 0
    std::string out, err;  // err stays empty unless it was asked for
};

enum class ErrorOutput { Capture, Discard };

// Starts argv (argv[0] looked up on PATH) and reads its output until it ends.
// A program that cannot be started is an error whose code is the system's.
// With a limit, a program still running (or still holding its output open)
// when it passes is killed, and that is an error. So is a stop request, which
// kills the program at once.
Result<Captured> run_captured(const std::vector<std::string>& argv, ErrorOutput err,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt, std::stop_token stop = {});

}  // namespace ruk
