// The keys of the two prompts in the status bar: renaming the viewed window
// and running a command for it. What is typed stays as typed until enter; a
// refused rename keeps the prompt open with the reason.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "frontend/escapes.h"
#include "frontend/frontend_state.h"
#include "frontend/prompt_completion.h"
#include "frontend/view_keys.h"
#include "loop/status.h"
#include "remote/references.h"
#include "remote/remote.h"
#include "util/utf8.h"
#include "util/white_space.h"
#include "util/words.h"
#include "windows/registry.h"

namespace ruk {

namespace {

Result<void> rename_target(FrontendParts server, View target, const std::string& name) {
    if (target.machine == 0)
        return name.empty() ? reset_window_name(server.local, target.window)
                            : rename_local_window(server.local, target.window, name);
    if (!name.empty()) RUK_TRY(validate_window_name(name));
    const Machine* m = find_machine(server.remote, target.machine);
    if (!m) return fail("machine is gone");
    const std::string offline = machine_display_name(server, target.machine) + " is offline";
    if (!m->connected) return fail(offline);
    const auto wanted = name.empty() ? std::nullopt : std::optional<std::string>(name);
    if (!request_rename_window(server, target.machine, target.window, wanted)) return fail(offline);
    return {};
}

void run_command_prompt(FrontendParts server, std::string_view input) {
    const auto split = split_words(input);
    const std::vector<std::string> words(split.begin(), split.end());
    if (words.empty()) return;
    // The others need a terminal of their own (new, kill-server) or only
    // print (agents, hosts, version).
    const auto allowed = prompt_commands();
    if (std::find(allowed.begin(), allowed.end(), words[0]) == allowed.end()) {
        std::string names;
        for (auto name : allowed) names += (names.empty() ? "" : ", ") + std::string(name);
        set_status_message(server.core, "no command '" + words[0] + "' here (try: " + names + ")");
        return;
    }
    if (!server.frontend.hooks.command_entered) return;
    const auto reply = server.frontend.hooks.command_entered(words, server.frontend.view);
    std::string line = reply.text.substr(0, reply.text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) set_status_message(server.core, std::move(line));
}

void run_prompt(FrontendParts server) {
    if (server.frontend.prompt->kind == PromptState::Kind::Rename) {
        // A refused name leaves the prompt open with what was typed and why,
        // so it can be mended instead of typed again.
        if (auto done = rename_target(server, server.frontend.prompt->target,
                                      std::string(trim_white_space(server.frontend.prompt->input)));
            !done) {
            server.frontend.prompt->hint = done.error().message;
            return;
        }
        server.frontend.prompt.reset();
        return;
    }
    const std::string input = std::move(server.frontend.prompt->input);
    server.frontend.prompt.reset();
    run_command_prompt(server, lenient_utf8(input));
}

// The last character, not only its last byte.
void erase_last_character(std::string& text) {
    while (!text.empty() && (static_cast<uint8_t>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
}

void complete_prompt(FrontendParts server) {
    auto completion = complete_command_line(server.frontend.prompt->input,
                                            window_names_for_completion(server, viewed_machine(server)));
    server.frontend.prompt->input = std::move(completion.input);
    server.frontend.prompt->hint = std::move(completion.hint);
}

}  // namespace

size_t prompt_key(FrontendParts server, Bytes rest) {
    PromptState& prompt = *server.frontend.prompt;
    prompt.hint.reset();
    const uint8_t byte = rest[0];
    if (byte == ESC) {
        if (const size_t length = key_sequence_length(rest)) return length;  // a key we have no use for
        server.frontend.prompt.reset();
        return 1;
    }
    switch (byte) {
        case 0x03: server.frontend.prompt.reset(); break;
        case 0x08:
        case 0x7f: erase_last_character(prompt.input); break;
        case 0x15: prompt.input.clear(); break;
        case '\t':
            if (prompt.kind == PromptState::Kind::Command) complete_prompt(server);
            break;
        case '\r':
        case '\n': run_prompt(server); break;
        default:
            // Every character is kept, "é" as well: what cannot be a name is
            // refused on enter with the reason, never dropped while typing.
            // (The bytes of a character may come in two inputs.)
            if (byte >= 0x20) prompt.input += static_cast<char>(byte);
    }
    return 1;
}

}  // namespace ruk
