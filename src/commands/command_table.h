// Every command of `ruk` in one table: its words, its usage line, its entry in
// the usage text, where it runs and whether the prompt may run it. The command
// line's dispatch, the server, the prompt, both completions and the usage text
// read this table; the handlers are attached by id where they live (the entry
// for what runs in the command's own process, the server for the rest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

enum class CommandId : uint8_t {
    Agents,
    Name,
    Rename,
    SwapWindow,
    Send,
    New,
    Connect,
    Disconnect,
    Hosts,
    Notify,
    Version,
    Update,
    KillServer,
    Help,
    VersionLine,
    Bridge,
    Server,
    Build,
    Complete,
    Names,
};

enum class RunsIn : uint8_t {
    Client,  // in the process the user started
    Server,  // sent to the running server, which answers
    Both,  // the process reports, and asks the server for its part
};

inline constexpr size_t ANY_WORDS = std::numeric_limits<size_t>::max();

// What an argument is, for completion.
struct CommandArg {
    enum class Kind : uint8_t { Free, Window, Choice };
    Kind kind = Kind::Free;
    std::span<const std::string_view> choices = {};
    bool repeats = false;  // every later argument is of this kind too
};

struct CommandEntry {
    CommandId id;
    std::string_view name;
    std::span<const std::string_view> aliases;
    RunsIn runs_in;
    // The words the server takes, the command word included; the command
    // line checks them too before it looks for a server.
    size_t min_words, max_words;
    std::string_view usage;  // after "usage: ruk "
    // Its entry in the usage text: the synopsis, then the help lines, the
    // first of which may be empty to put the synopsis on a line of its own.
    // No synopsis: not listed.
    std::string_view synopsis;
    std::span<const std::string_view> help;
    // Its place in the prompt's list of commands; 0 when the prompt may not
    // run it (it needs a terminal of its own, or only prints).
    uint8_t prompt_place;
    std::span<const CommandArg> args;
    // Options offered after the first argument; each but "--" takes a value,
    // and "--" ends them.
    std::span<const std::string_view> options;
};

inline constexpr std::string_view NEW_USAGE = "new RUNTIME [--name NAME] [--on HOST] [-- AGENT-ARGS...]";
inline constexpr std::string_view NOTIFY_USAGE = "notify [on|off|test]";

namespace command_table_detail {

using Arg = CommandArg;
using Kind = CommandArg::Kind;

inline constexpr std::string_view HELP_ALIASES[] = {"-h", "--help"};
inline constexpr std::string_view VERSION_LINE_ALIASES[] = {"-V"};
inline constexpr std::string_view RUNTIMES[] = {"claude", "codex", "opencode", "pi", "grok"};
inline constexpr std::string_view NOTIFY_CHOICES[] = {"on", "off", "test"};
inline constexpr std::string_view UPDATE_CHOICES[] = {"check", "on", "off"};
inline constexpr std::string_view NEW_OPTIONS[] = {"--name", "--on", "--"};

inline constexpr Arg WINDOW_THEN_FREE[] = {{Kind::Window}, {Kind::Free, {}, true}};
inline constexpr Arg WINDOWS[] = {{Kind::Window, {}, true}};
inline constexpr Arg NOTIFY_ARGS[] = {{Kind::Choice, NOTIFY_CHOICES}};
inline constexpr Arg UPDATE_ARGS[] = {{Kind::Choice, UPDATE_CHOICES}};
inline constexpr Arg NEW_ARGS[] = {{Kind::Choice, RUNTIMES}};

inline constexpr std::string_view AGENTS_HELP[] = {"list running agents: name, window, state, project"};
inline constexpr std::string_view NAME_HELP[] = {"show or set the name of the window this command runs in"};
inline constexpr std::string_view RENAME_HELP[] = {"rename a window (OLD is a name or window number)"};
inline constexpr std::string_view SWAP_HELP[] = {
    "",
    "swap two windows' numbers, or move a window to a free number; OTHER",
    "defaults to the window this runs in. A window is a number or a name,",
    "either may be followed by @HOST; both must be on the same machine",
};
inline constexpr std::string_view SEND_HELP[] = {"message an agent; queued until it is idle (MSG of - reads stdin)"};
inline constexpr std::string_view NEW_HELP[] = {
    "",
    "start an agent (claude, codex, opencode, pi, grok) in a new window, in",
    "this directory; --on starts it on a connected machine (HOST may be",
    "its short name, e.g. brenk-01). Prints the agent's name.",
};
inline constexpr std::string_view CONNECT_HELP[] = {
    "show another machine's windows here, over ssh; CMD is how",
    "to run ruk there (default: ruk). Saved and reconnected automatically.",
};
inline constexpr std::string_view DISCONNECT_HELP[] = {"stop showing a machine"};
inline constexpr std::string_view HOSTS_HELP[] = {"list connected machines"};
inline constexpr std::string_view NOTIFY_HELP[] = {
    "desktop notifications when an agent needs input or is done",
    "(on by default; test sends one to see how they look)",
};
inline constexpr std::string_view VERSION_HELP[] = {
    "show the version of ruk and of the running server; running a newer",
    "ruk than the server upgrades it in place, keeping every window",
};
inline constexpr std::string_view UPDATE_HELP[] = {
    "",
    "install the latest release (the running server switches to it,",
    "keeping every window); check only reports; on/off controls the",
    "server's own checks, which announce new releases in the status bar",
};
inline constexpr std::string_view KILL_HELP[] = {"kill the session and every shell in it"};

}  // namespace command_table_detail

// In the order of the usage text; unlisted commands at the end.
inline constexpr CommandEntry COMMANDS[] = {
    // clang-format off
    {CommandId::Agents, "agents", {}, RunsIn::Server, 1, 1, "agents",
     "agents", command_table_detail::AGENTS_HELP, 0, {}, {}},
    {CommandId::Name, "name", {}, RunsIn::Server, 1, 2, "name [NAME]",
     "name [NAME]", command_table_detail::NAME_HELP, 3, {}, {}},
    {CommandId::Rename, "rename", {}, RunsIn::Server, 3, 3, "rename OLD NEW",
     "rename OLD NEW", command_table_detail::RENAME_HELP, 2, command_table_detail::WINDOW_THEN_FREE, {}},
    {CommandId::SwapWindow, "swap-window", {}, RunsIn::Server, 2, 3,
     "swap-window WINDOW [OTHER]   (OTHER defaults to the current window)",
     "swap-window WINDOW [OTHER]", command_table_detail::SWAP_HELP, 1, command_table_detail::WINDOWS, {}},
    {CommandId::Send, "send", {}, RunsIn::Server, 3, ANY_WORDS,
     "send NAME MESSAGE...   (or: send NAME - to read it from stdin)",
     "send NAME MSG", command_table_detail::SEND_HELP, 4, command_table_detail::WINDOW_THEN_FREE, {}},
    {CommandId::New, "new", {}, RunsIn::Server, 2, ANY_WORDS, NEW_USAGE,
     "new RUNTIME [--name NAME] [--on HOST] [-- ARGS]", command_table_detail::NEW_HELP, 0,
     command_table_detail::NEW_ARGS, command_table_detail::NEW_OPTIONS},
    {CommandId::Connect, "connect", {}, RunsIn::Server, 2, ANY_WORDS, "connect HOST [REMOTE-RUK-COMMAND]",
     "connect HOST [CMD]", command_table_detail::CONNECT_HELP, 5, {}, {}},
    {CommandId::Disconnect, "disconnect", {}, RunsIn::Server, 2, 2, "disconnect HOST",
     "disconnect HOST", command_table_detail::DISCONNECT_HELP, 6, {}, {}},
    {CommandId::Hosts, "hosts", {}, RunsIn::Server, 1, 1, "hosts",
     "hosts", command_table_detail::HOSTS_HELP, 0, {}, {}},
    {CommandId::Notify, "notify", {}, RunsIn::Server, 1, 2, NOTIFY_USAGE,
     NOTIFY_USAGE, command_table_detail::NOTIFY_HELP, 7, command_table_detail::NOTIFY_ARGS, {}},
    // The command line reports this build and asks the server for its own.
    {CommandId::Version, "version", {}, RunsIn::Both, 1, 1, "version",
     "version", command_table_detail::VERSION_HELP, 0, {}, {}},
    {CommandId::Update, "update", {}, RunsIn::Client, 1, ANY_WORDS, "update [check|on|off]",
     "update [check|on|off]", command_table_detail::UPDATE_HELP, 0, command_table_detail::UPDATE_ARGS, {}},
    {CommandId::KillServer, "kill-server", {}, RunsIn::Client, 1, ANY_WORDS, "kill-server",
     "kill-server", command_table_detail::KILL_HELP, 0, {}, {}},
    {CommandId::Help, "help", command_table_detail::HELP_ALIASES, RunsIn::Client, 1, ANY_WORDS, "help",
     {}, {}, 0, {}, {}},
    {CommandId::VersionLine, "--version", command_table_detail::VERSION_LINE_ALIASES, RunsIn::Client, 1, ANY_WORDS,
     "--version", {}, {}, 0, {}, {}},
    {CommandId::Bridge, "bridge", {}, RunsIn::Client, 1, ANY_WORDS, "bridge", {}, {}, 0, {}, {}},
    {CommandId::Server, "__server", {}, RunsIn::Client, 1, ANY_WORDS, "__server", {}, {}, 0, {}, {}},
    {CommandId::Build, "__build", {}, RunsIn::Client, 1, ANY_WORDS, "__build", {}, {}, 0, {}, {}},
    {CommandId::Complete, "__complete", {}, RunsIn::Client, 1, ANY_WORDS, "__complete WORD...", {}, {}, 0, {}, {}},
    // The names of windows and agents, one a line, for the shells' completion.
    {CommandId::Names, "__names", {}, RunsIn::Server, 1, 1, "__names", {}, {}, 0, {}, {}},
    // clang-format on
};

// The command a word names (its name or an alias); exact, no prefixes.
const CommandEntry* find_command(std::string_view word);
// The command with this id.
const CommandEntry& command_entry(CommandId id);

// Whether the server answers the command.
bool served(const CommandEntry& command);
// Whether the shells' completion offers the command's word: internal
// commands ("__...") and option forms ("-h") are not offered.
bool offered(const CommandEntry& command);

// What the argument at `position` (1: the first after the command word) is;
// nothing past the command's arguments.
const CommandArg* argument_at(const CommandEntry& command, size_t position);

// "usage: ruk LINE" when the words do not fit a command that the server runs;
// nothing when they do, or when the command is not one the server runs.
std::optional<std::string> usage_error(std::span<const std::string> words);

// The commands that the prompt may run, in the prompt's order.
std::vector<std::string_view> prompt_commands();

// "usage: ruk [command]" and an entry for each listed command.
const std::string& usage_text();

}  // namespace ruk
