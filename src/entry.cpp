// Dispatch on the first argument. Matching is exact: no prefixes, no
// abbreviations. Every failure that reaches here is printed once, as
// "ruk: {message}", with exit status 1; an unknown command prints the whole
// usage and exits 2.
#include "entry.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "bridge.h"
#include "client/client.h"
#include "client/connect.h"
#include "command_client.h"
#include "commands/command_table.h"
#include "prefix_key.h"
#include "screen/screen.h"
#include "server/lifecycle.h"
#include "shell_completion.h"
#include "texts.h"
#include "update/update_command.h"
#include "util/print.h"

namespace ruk {

namespace {

using Args = std::span<const std::string>;  // without the program name

int print_failure(const Error& error) {
    std::fprintf(stderr, "ruk: %s\n", error.message.c_str());
    return 1;
}

int exit_status(const Result<void>& result) { return result ? 0 : print_failure(result.error()); }

int run_help(Args) {
    print_out(usage_text() + "\n\n" + keys_text(read_prefix_setting().key.name) + "\n");
    return 0;
}

int run_build(Args) {
    print_out(std::to_string(BUILD_NUMBER) + " 0 0\n");
    return 0;
}

int run_command(Args args) {
    // Words that cannot make the command get its usage before any server is
    // looked for, so a mistake never reads as "no server running".
    if (auto wrong = usage_error(args)) {
        std::fprintf(stderr, "ruk: %s\n", wrong->c_str());
        return 2;
    }
    auto outcome = run_server_command(std::vector<std::string>(args.begin(), args.end()));
    if (!outcome) return print_failure(outcome.error());
    return *outcome == Outcome::Success ? 0 : 1;
}

int run_kill(Args) { return exit_status(kill_server()); }

int run_server(Args args) {
    // What the windows' programs learn when they ask which terminal they run in.
    TerminalFacts facts;
    facts.version = "ruk " + std::string(RELEASE);
    set_terminal_facts(std::move(facts));
    return exit_status(serve(std::vector<std::string>(args.begin() + 1, args.end())));
}

int run_version_line(Args) {
    print_out(version_line() + "\n");
    return 0;
}

int run_version(Args) {
    report_versions();
    return 0;
}

int run_update(Args args) {
    return exit_status(run_update_command(std::vector<std::string>(args.begin() + 1, args.end())));
}

int run_bridge_command(Args) { return run_bridge(); }

int run_complete(Args args) {
    std::vector<std::string_view> commands;
    for (const auto& command : COMMANDS)
        if (offered(command)) commands.push_back(command.name);
    auto names = [] {
        std::vector<std::string> out;
        const auto text = ask_server_quietly({std::string(command_entry(CommandId::Names).name)});
        if (!text) return out;
        for (size_t at = 0; at < text->size();) {
            const size_t end = std::min(text->find('\n', at), text->size());
            if (end > at) out.push_back(text->substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    for (const auto& candidate : completion_candidates(args.subspan(1), commands, names))
        print_out(candidate + "\n");
    return 0;
}

using Handler = int (*)(Args args);  // gets the whole argument list, command word first

// What runs in this process for each command; the server's commands are sent
// to it whole.
Handler handler(CommandId id) {
    switch (id) {
        case CommandId::Help: return run_help;
        case CommandId::VersionLine: return run_version_line;
        case CommandId::KillServer: return run_kill;
        case CommandId::Version: return run_version;
        case CommandId::Update: return run_update;
        case CommandId::Bridge: return run_bridge_command;
        case CommandId::Server: return run_server;
        case CommandId::Build: return run_build;
        case CommandId::Complete: return run_complete;
        case CommandId::Agents:
        case CommandId::Name:
        case CommandId::Rename:
        case CommandId::SwapWindow:
        case CommandId::Send:
        case CommandId::New:
        case CommandId::Connect:
        case CommandId::Disconnect:
        case CommandId::Hosts:
        case CommandId::Notify: return run_command;
        case CommandId::Names: break;  // asked by __complete, never typed
    }
    return nullptr;
}

}  // namespace

bool dispatches(CommandId id) { return handler(id) != nullptr; }

int run_entry(const std::vector<std::string>& args) {
    // A client whose server or terminal goes away must see a write error, not die.
    ::signal(SIGPIPE, SIG_IGN);
    if (args.empty()) return exit_status(attach());
    const CommandEntry* command = find_command(args[0]);
    const Handler run = command ? handler(command->id) : nullptr;
    if (run) return run(Args(args));
    print_err("ruk: unknown command '" + args[0] + "'\n\n" + usage_text() + "\n\n" +
              keys_text(read_prefix_setting().key.name) + "\n");
    return 2;
}

int run_entry(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return run_entry(args);
}

}  // namespace ruk
