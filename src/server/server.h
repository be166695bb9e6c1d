// The whole state of the server, as the records its parts own. Only the
// event-loop thread touches it: every other thread turns what it sees into a
// ServerEvent on `core.events`.
#pragma once

#include "frontend/frontend_state.h"
#include "loop/loop_core.h"
#include "remote/remote_state.h"
#include "windows/windows_state.h"

namespace ruk {

struct Server {
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    LoopCore core;
    FrontendState frontend;
    LocalWindowsState local;
    RemoteState remote;
    AlertBook alerts;

    // What the remote part takes: the records it works on.
    operator RemoteParts() { return {core, local, remote, frontend.view}; }
    operator ConstRemoteParts() const { return {core, local, remote, frontend.view}; }
    // What the frontend takes.
    operator FrontendParts() { return {core, local, remote, frontend}; }
    operator ConstFrontendParts() const { return {core, local, remote, frontend}; }
};

}  // namespace ruk
