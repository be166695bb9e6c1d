#include "agents/detect.h"

#include <algorithm>
#include <span>
#include <unordered_set>

namespace ruk {
namespace {

// A tree that changes while it is walked could in theory loop through a
// reused pid; the walk visits every process once and gives up past this.
constexpr size_t MAX_PROCESSES_PER_WINDOW = 4096;

bool ends_with_exe(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}

// Programs that run a JavaScript agent: the interpreters and the package
// runners. What comes before the script (options, a subcommand such as
// "deno run") is passed over.
constexpr std::string_view INTERPRETERS[] = {"node", "nodejs", "deno", "bun", "bunx", "npx"};
constexpr std::string_view SUBCOMMANDS[] = {"run", "x", "exec"};
// Options whose value is the next argument, not the script.
constexpr std::string_view OPTIONS_WITH_VALUE[] = {"-r", "--require", "--import", "--loader", "--experimental-loader",
                                                   "-p", "--package", "--cwd"};

// The npm packages of the agents, found as a path component or as a package
// name with a version ("opencode-ai@1.2").
struct Package {
    std::string_view name;
    Runtime runtime;
};
constexpr Package PACKAGES[] = {
    {"@anthropic-ai/claude-code", Runtime::Claude},
    {"@openai/codex", Runtime::Codex},
    {"opencode-ai", Runtime::Opencode},
    {"@mariozechner/pi-coding-agent", Runtime::Pi},
    {"@vibe-kit/grok-cli", Runtime::Grok},
};

bool names_package(std::string_view path, std::string_view package) {
    for (size_t at = path.find(package); at != std::string_view::npos; at = path.find(package, at + 1)) {
        const size_t end = at + package.size();
        if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/' || path[end] == '@'))
            return true;
    }
    return false;
}

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A script run by a JavaScript interpreter: a file of an agent's package
// (the .bin link or the real path behind it), or a script named after an
// agent.
std::optional<Runtime> runtime_of_script(std::string script) {
    for (char& c : script)
        if (c == '\\') c = '/';
    if (script.find("@anthropic-ai/claude-code") != std::string::npos) return Runtime::Claude;
    if (script.find("@openai/codex") != std::string::npos) return Runtime::Codex;
    if (script.find("/pi-coding-agent/") != std::string::npos) return Runtime::Pi;
    for (const Package& p : PACKAGES)
        if (names_package(script, p.name)) return p.runtime;
    std::string_view name = program_file_name(script);
    for (std::string_view ext : {".js", ".mjs", ".cjs"})
        if (name.ends_with(ext)) {
            name.remove_suffix(ext.size());
            break;
        }
    return runtime_of_name(name);
}

// The script (or package) that an interpreter's arguments name: the first
// argument that is neither an option, an option's value nor a subcommand.
std::optional<std::string_view> script_argument(std::span<const std::string> arguments) {
    bool subcommand_seen = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view a = arguments[i];
        if (a == "--")
            return i + 1 < arguments.size() ? std::optional<std::string_view>(arguments[i + 1]) : std::nullopt;
        if (a.starts_with('-') && a.size() > 1) {
            if (is_one_of(a, OPTIONS_WITH_VALUE)) ++i;
            continue;
        }
        if (!subcommand_seen && i == 1 && is_one_of(a, SUBCOMMANDS)) {
            subcommand_seen = true;
            continue;
        }
        return a;
    }
    return std::nullopt;
}

// The runtime of an executable's path (the system gives a binary that an
// update replaced by the path it had). An installer that keeps versions side
// by side runs ".../claude/versions/2.1.3".
std::optional<Runtime> runtime_of_executable(std::string_view path) {
    if (auto kind = runtime_of_name(program_file_name(path))) return kind;
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view dir = path.substr(0, slash);
    if (program_file_name(dir) != "versions") return std::nullopt;
    const size_t up = dir.find_last_of("/\\");
    if (up == std::string_view::npos) return std::nullopt;
    return runtime_of_name(program_file_name(dir.substr(0, up)));
}

}  // namespace

std::string_view program_file_name(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (ends_with_exe(name)) name.remove_suffix(4);
    return name;
}

std::optional<Runtime> examine(pid_t pid, const ProcessProbe& probe) {
    if (const auto executable = probe.executable(pid))
        if (auto kind = runtime_of_executable(*executable)) return kind;
    // The command line is read only when the executable did not decide.
    const auto command_line = probe.command_line(pid);
    if (!command_line || command_line->empty()) return std::nullopt;
    const std::string_view program = program_file_name((*command_line)[0]);
    if (auto kind = runtime_of_name(program)) return kind;
    if (!is_one_of(program, INTERPRETERS)) return std::nullopt;
    if (const auto script = script_argument(*command_line)) return runtime_of_script(std::string(*script));
    return std::nullopt;
}

std::optional<DetectedAgent> detect_agent(const ProcessTree& tree, pid_t root, pid_t foreground,
                                          const ProcessProbe& probe) {
    struct Match {
        pid_t pid;
        Runtime kind;
    };
    std::vector<Match> matches;
    std::vector<pid_t> stack{root};
    std::unordered_set<pid_t> seen;
    while (!stack.empty() && seen.size() < MAX_PROCESSES_PER_WINDOW) {
        const pid_t pid = stack.back();
        stack.pop_back();
        if (pid <= 0 || !seen.insert(pid).second) continue;
        if (auto kind = examine(pid, probe)) {
            matches.push_back({pid, *kind});
            continue;
        }
        const auto& children = tree.children(pid);
        // Pushed largest first, so the smallest id is taken next.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    if (matches.empty()) return std::nullopt;
    Match chosen = matches.front();
    for (const auto& m : matches)
        if (m.pid == foreground) {
            chosen = m;
            break;
        }
    return DetectedAgent{chosen.kind, chosen.pid, probe.cwd(chosen.pid)};
}

}  // namespace ruk
