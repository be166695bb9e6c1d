// What the frontend owns: the attached client and everything about how it
// looks at the windows (the view, the prompt, the switcher, scrollback, the
// keys it is in the middle of typing).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "loop/client_terminal.h"
#include "picker/list.h"
#include "prefix_key.h"
#include "protocol/outbound_queue.h"
#include "remote/remote_state.h"
#include "update/upgrade.h"

namespace ruk {

// What the client was last sent, which the next frame is diffed against;
// owned by the composer.
struct FrameState;

// The attached terminal client.
struct Client {
    ConnId conn = 0;
    std::unique_ptr<protocol::OutboundQueue> queue;
    // The client's terminal, when it handed it over: the picture is written
    // to it directly. None: it goes through the connection as Output.
    std::unique_ptr<ClientTerminal> terminal;
    std::shared_ptr<FrameState> frame;  // none: the next frame draws everything
    // A mouse report that the end of the last input cut short; the next input
    // continues it, so the rest never reaches the window as typed text.
    std::vector<uint8_t> held_input;
};

// Bytes for the user's terminal: written to it when the server holds it,
// else sent for the client to write. False once they cannot reach it.
bool draw_on_client(Client& client, std::span<const uint8_t> bytes);

// The client's views besides the live window.
struct ScrollbackState {
    bool active = false;
    MachineId machine = 0;
    WindowId window = 0;
    size_t offset = 0;  // lines scrolled back; 0 is the live screen
    size_t max_offset = 0;  // history lines available
};

struct HelpState {
    bool open = false;
    size_t offset = 0;  // first help line shown
};

struct PromptState {
    enum class Kind { Rename, Command };
    Kind kind = Kind::Command;
    std::string input;
    View target;  // the window a rename prompt renames
    std::optional<std::string> hint;  // the command prompt's hint
};

// What the client asks of the rest of the server. The server sets these when
// it starts; one left empty is a part tested alone.
struct FrontendHooks {
    // A command typed at the prompt, run in the context of the viewed window.
    std::function<ReplyText(const std::vector<std::string>& words, std::optional<View> context)> command_entered;
};

struct FrontendState {
    // The attached terminal.
    std::optional<Client> client;
    TermSize size;
    bool focused = false;
    // The client's last input, attach or resize: someone is watching for the
    // screen to answer, so the loop draws without waiting out the frame.
    std::chrono::steady_clock::time_point last_interaction;
    // Since when every batch has carried a read's worth of window output or
    // more: a flood rather than an answer, drawn once a frame even while the
    // user types.
    std::optional<std::chrono::steady_clock::time_point> streaming_since;
    size_t batch_output = 0;  // bytes of window output in the batch so far
    // When the composer wants another frame although nothing happened (a
    // pane held back for a program's synchronized output).
    std::optional<std::chrono::steady_clock::time_point> redraw_at;
    // What the loop's batch so far has done. A batch that only typed into
    // the viewed window draws no frame: it would find nothing changed, and
    // the kernel's terminal worker that carries the key to the program and
    // its echo back would wait for it. The window's answer, or a short
    // wait, draws the next one. A batch that only typed into the viewed
    // window and fed its output (an echo) changed nothing the sidebar and
    // the status bar show, so its frame keeps them as they were composed.
    enum class Batch : uint8_t { Empty, Typing, ViewedOutput, Other };
    Batch batch = Batch::Empty;
    // The attached terminal's keyboard protocol flags as ruk last asked it
    // for them (the viewed program's), and whether it answered that it has
    // the protocol at all.
    uint32_t terminal_keyboard_flags = 0;
    bool terminal_has_keyboard_protocol = false;
    int terminal_modify_other_keys = 0;
    std::optional<View> view;
    std::vector<View> view_history;  // most recent first, at most 64, no duplicates
    PrefixKey prefix;  // read again at every attach
    bool prefix_pending = false;
    ScrollbackState scrollback;
    size_t sidebar_scroll = 0;  // agents scrolled past when they do not all fit
    HelpState help;
    std::optional<PromptState> prompt;
    std::optional<SwitcherState> switcher;
    // Sees every byte string typed into the viewed window, before it goes
    // there; tests watch the window's input through it.
    std::function<void(View, std::span<const uint8_t>)> input_tap;
    FrontendHooks hooks;
};

struct LocalWindowsState;
struct LoopCore;

// The records the frontend reads: the loop's, the local windows, the remote
// machines and its own.
struct ConstFrontendParts {
    const LoopCore& core;
    const LocalWindowsState& local;
    const RemoteState& remote;
    const FrontendState& frontend;

    operator ConstRemoteParts() const { return {core, local, remote, frontend.view}; }
};

// The same records, for changing; the server converts to either.
struct FrontendParts {
    LoopCore& core;
    LocalWindowsState& local;
    RemoteState& remote;
    FrontendState& frontend;

    operator ConstFrontendParts() const { return {core, local, remote, frontend}; }
    operator RemoteParts() const { return {core, local, remote, frontend.view}; }
    operator ConstRemoteParts() const { return {core, local, remote, frontend.view}; }
};

}  // namespace ruk
