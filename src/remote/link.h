// The live part of the connection to another machine: an ssh child whose
// standard input carries our frames to `ruk bridge` over there and whose
// standard output brings that server's frames back. Its standard error is
// kept for a reason to show when the link fails.
//
// Nothing here blocks the event loop: frames go out through a queue that the
// loop writes as the pipe takes them, what comes back is read in bounded slices on the loop's
// thread and turned into events stamped with the link's id (so that a late event of an older link of the
// same machine is recognised and ignored), and dropping a link kills ssh and
// leaves its pidfd to the loop, which reaps it once it has gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/events.h"
#include "protocol/messages.h"
#include "protocol/outbound_queue.h"
#include "util/fd.h"
#include "util/result.h"

namespace ruk {

// RUK_SSH when it is set to valid text, else "ssh".
std::string ssh_program();

// The arguments that follow the program: no terminal, never a password
// prompt, a silent connection given up after about 45 seconds; the remote
// command is one argument, "{command} bridge", for the remote user's shell.
std::vector<std::string> ssh_arguments(const std::string& host, const std::string& command);

class RemoteLink {
public:
    // Starts `program` with the arguments and watches its pipes. The error
    // carries the system's reason (errno) when the program cannot be run.
    static Result<std::unique_ptr<RemoteLink>> start(const std::string& program, const std::vector<std::string>& args,
                                                     uint64_t link_id, MachineId machine, EventSender events);
    // What a server taking over needs to go on with a link: ssh's pipes and
    // process, and what was read from it and not yet handled. The
    // descriptors stay this link's (until release()); adopt gets its own.
    struct Handover {
        int input = -1, output = -1, errors = -1;  // ssh's standard input, output and error
        int pidfd = -1;
        pid_t pid = 0;
        std::vector<uint8_t> unread;  // the start of a frame not yet whole
        std::string error_line;  // standard error's line so far
        std::optional<std::string> last_error;
    };
    // What handover() describes, once this link has given all it queued to
    // ssh (drain); nothing when the link is ending or still holds frames.
    std::optional<Handover> handover() const;
    // Waits until ssh has taken all that is queued for it, up to `deadline`.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Another server goes on with this link: stops reading it and closes this
    // process's copies of its descriptors, leaving ssh running.
    void release();
    // Goes on with a link that another server started and handed over
    // (`carried`'s descriptors are the other server's; these are ours).
    static Result<std::unique_ptr<RemoteLink>> adopt(const Handover& carried, Fd input, Fd output, Fd errors, Fd pidfd,
                                                     uint64_t link_id, MachineId machine, EventSender events);

    // Kills ssh without waiting for it and stops reading its output. Only
    // the loop's thread drops a link.
    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    uint64_t id() const { return m_id; }
    pid_t pid() const { return m_process.pid(); }

    // Queues a frame; false when it was refused (the queue is dead or would
    // pass its cap). The link itself ends only when its reader notices.
    bool send(const protocol::ClientMessage& message);

    // The last non-empty line ssh wrote to its standard error, trimmed.
    std::optional<std::string> last_error() const;

    struct Shared;

private:
    RemoteLink() = default;
    enum class Origin : uint8_t { Started, Adopted };
    static Result<std::unique_ptr<RemoteLink>> serve(sys::Process process, Fd input, Fd output, Fd errors,
                                                     uint64_t link_id, MachineId machine, EventSender events,
                                                     Origin origin);
    uint64_t m_id = 0;
    sys::Process m_process;
    std::unique_ptr<protocol::OutboundQueue> m_queue;
    std::shared_ptr<Shared> m_shared;
    EventSender m_events;
    uint64_t m_watch = 0;  // the standard output's key in the event channel
    uint64_t m_errors = 0;  // and the standard error's
    int m_output_fd = -1, m_errors_fd = -1;  // owned by their readers in the channel
};

}  // namespace ruk
