// The ssh child and its three pipes, all sources of the event channel read
// on the loop's thread. Its standard output is read like a window's terminal:
// one read of at most 64 KiB per readiness, cut into frames there. A far
// window that floods therefore waits in the pipe, not in the loop's queue,
// and keys, commands and the other windows keep their turn. Frames for it
// wait in a queue that the loop writes as the pipe takes them.
//
// At the end of the output the link waits (briefly) for the end of standard
// error before it reports the end: ssh writes why it failed and exits at
// once, and the loop must see that line, not a guess, when it picks the
// reason to show.
#include "remote/link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "sys/sys.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace ruk {

namespace {

constexpr size_t READ_BLOCK = 8192;
constexpr size_t OUTPUT_BLOCK = 65536;
// A line longer than this is cut: a far side that writes without line breaks
// must not grow the server without bound.
constexpr size_t MAX_ERROR_LINE = 4096;
constexpr auto STDERR_GRACE = std::chrono::seconds(2);

}  // namespace

// Touched on the loop's thread only.
struct RemoteLink::Shared {
    uint64_t link_id = 0;
    MachineId machine = 0;
    std::optional<std::string> last_error;
    std::string line;  // standard error's line so far
    bool stderr_done = false;
    bool output_done = false;
    bool reported = false;
    protocol::FrameAssembler frames;  // what came on standard output, cut into frames

    void report(std::vector<ServerEvent>& out) {
        if (reported) return;
        reported = true;
        out.push_back(event::RemoteClosed{link_id, machine});
    }
};

namespace {

void keep_line(RemoteLink::Shared& shared, std::string_view raw) {
    const std::string text = lenient_utf8(raw);
    const std::string line(trim_white_space(text));
    if (line.empty()) return;
    shared.last_error = line;
}

EventChannel::Reader error_reader(Fd err, std::shared_ptr<RemoteLink::Shared> shared) {
    auto fd = std::make_shared<Fd>(std::move(err));
    return [fd, shared](std::vector<ServerEvent>& made) {
        uint8_t buffer[READ_BLOCK];
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    keep_line(*shared, shared->line);
                    shared->line.clear();
                } else if (shared->line.size() < MAX_ERROR_LINE) {
                    shared->line.push_back(static_cast<char>(buffer[i]));
                }
            }
            return true;
        }
        keep_line(*shared, shared->line);
        shared->line.clear();
        shared->stderr_done = true;
        if (shared->output_done) shared->report(made);
        return false;
    };
}

// A far window's output comes in blocks of at most one read, but its full
// screen (the history and the screen redrawn when the view starts or the
// size changes) can be many times that. It reaches the loop in slices of one
// read's size, the first with the size, so that parsing it never holds the
// loop for long either; the parser goes on where the slice before ended.
void push_sliced(std::vector<ServerEvent>& made, uint64_t link_id, MachineId machine,
                 protocol::ServerMessage&& message) {
    auto* output = std::get_if<protocol::server::PeerOutput>(&message);
    if (!output || output->bytes.size() <= OUTPUT_BLOCK) {
        made.push_back(event::RemoteMessage{link_id, machine, std::move(message)});
        return;
    }
    const auto& bytes = output->bytes;
    for (size_t at = 0; at < bytes.size(); at += OUTPUT_BLOCK) {
        const size_t end = std::min(bytes.size(), at + OUTPUT_BLOCK);
        protocol::server::PeerOutput slice{output->window, at == 0 ? output->size : std::nullopt,
                                           protocol::Bytes(bytes.begin() + at, bytes.begin() + end)};
        made.push_back(event::RemoteMessage{link_id, machine, std::move(slice)});
    }
}

EventChannel::Reader frame_reader(Fd out, std::shared_ptr<RemoteLink::Shared> shared, uint64_t link_id,
                                  MachineId machine, EventSender events) {
    struct State {
        Fd out;
        std::vector<uint8_t> buffer;
    };
    auto state = std::make_shared<State>(State{std::move(out), std::vector<uint8_t>(OUTPUT_BLOCK)});
    // The channel owns this reader; its events must not keep the channel alive.
    std::weak_ptr<EventChannel> weak = events;
    return [state, shared, link_id, machine, weak](std::vector<ServerEvent>& made) {
        // Reports the end once standard error has said what it will, or
        // has been given long enough to.
        auto end = [&] {
            shared->output_done = true;
            if (shared->stderr_done) {
                shared->report(made);
            } else if (auto events = weak.lock()) {
                auto late = watch_timer(*events, STDERR_GRACE, std::chrono::nanoseconds(0),
                                        [shared](std::vector<ServerEvent>& out) {
                                            shared->report(out);
                                            return false;
                                        });
                if (!late) shared->report(made);
            }
            return false;
        };
        const ssize_t n = ::read(state->out.get(), state->buffer.data(), state->buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // A clean end, a read error, a cut frame and an undecodable frame all end the link.
        if (n <= 0) return end();
        shared->frames.push(std::span(state->buffer).first(static_cast<size_t>(n)));
        while (true) {
            auto frame = shared->frames.next();
            if (!frame) return end();
            if (!*frame) return true;
            auto message = protocol::decode_server_message(**frame);
            if (!message) return end();
            push_sliced(made, link_id, machine, std::move(*message));
        }
    };
}

}  // namespace

std::string ssh_program() {
    if (auto value = sys::env("RUK_SSH"); value && !value->empty() && lenient_utf8(*value) == *value) return *value;
    return "ssh";
}

std::vector<std::string> ssh_arguments(const std::string& host, const std::string& command) {
    return {"-T", "-o", "BatchMode=yes",    "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
            "--", host, command + " bridge"};
}

Result<std::unique_ptr<RemoteLink>> RemoteLink::start(const std::string& program, const std::vector<std::string>& args,
                                                      uint64_t link_id, MachineId machine, EventSender events) {
    sys::ChildOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = options.out = options.err = sys::Stdio::Pipe;
    auto child = RUK_TRY(sys::spawn_process(options));

    auto process = sys::Process::watch(child.pid);
    if (!process) {
        // Nothing watches it yet: end it here.
        sys::terminate_process(child.pid);
        sys::wait_process(child.pid);
        return std::unexpected(std::move(process.error()));
    }
    return serve(std::move(*process), std::move(child.in), std::move(child.out), std::move(child.err), link_id, machine,
                 std::move(events), Origin::Started);
}

Result<std::unique_ptr<RemoteLink>> RemoteLink::adopt(const Handover& carried, Fd input, Fd output, Fd errors, Fd pidfd,
                                                      uint64_t link_id, MachineId machine, EventSender events) {
    auto process = sys::Process::adopt(carried.pid, std::move(pidfd));
    auto link = RUK_TRY(serve(std::move(process), std::move(input), std::move(output), std::move(errors), link_id,
                              machine, std::move(events), Origin::Adopted));
    link->m_shared->frames.push(carried.unread);
    link->m_shared->line = carried.error_line;
    link->m_shared->last_error = carried.last_error;
    return link;
}

Result<std::unique_ptr<RemoteLink>> RemoteLink::serve(sys::Process process, Fd input, Fd output, Fd errors,
                                                      uint64_t link_id, MachineId machine, EventSender events,
                                                      Origin origin) {
    std::unique_ptr<RemoteLink> link(new RemoteLink());
    link->m_id = link_id;
    link->m_process = std::move(process);
    link->m_shared = std::make_shared<Shared>();
    link->m_events = events;
    link->m_shared->link_id = link_id;
    link->m_shared->machine = machine;
    // A link handed over from another server stays that server's until it
    // is set up here: a failure lets go of it instead of ending ssh.
    const auto give_up = [&](Error error) {
        if (origin == Origin::Adopted) link->release();
        return std::unexpected(std::move(error));
    };
    // Our end of ssh's input never blocks: what does not fit waits in the
    // queue. Nor do reads of its output and error.
    for (const int fd : {input.get(), output.get(), errors.get()})
        if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return give_up(fail_errno("cannot set up the link's pipes").error());
    link->m_queue = std::make_unique<protocol::OutboundQueue>(std::move(input), writable_waiter(events));
    const int out = output.get();
    const int err = errors.get();
    auto errors_key = events->watch(err, error_reader(std::move(errors), link->m_shared));
    if (!errors_key) return give_up(errors_key.error());
    link->m_errors = *errors_key;
    link->m_errors_fd = err;
    auto output_key = events->watch(out, frame_reader(std::move(output), link->m_shared, link_id, machine, events));
    if (!output_key) return give_up(output_key.error());
    link->m_watch = *output_key;
    link->m_output_fd = out;
    return link;
}

std::optional<RemoteLink::Handover> RemoteLink::handover() const {
    const Shared& shared = *m_shared;
    // A link that is ending is not handed over: the new server starts
    // another, as it would have.
    if (shared.output_done || shared.stderr_done || shared.reported || !m_queue || !m_watch || !m_errors ||
        m_process.pid() <= 0 || !m_queue->drain(std::chrono::steady_clock::now()))
        return std::nullopt;
    return Handover{.input = m_queue->socket(),
                    .output = m_output_fd,
                    .errors = m_errors_fd,
                    .pidfd = m_process.fd(),
                    .pid = m_process.pid(),
                    .unread = shared.frames.unread(),
                    .error_line = shared.line,
                    .last_error = shared.last_error};
}

bool RemoteLink::drain(std::chrono::steady_clock::time_point deadline) { return !m_queue || m_queue->drain(deadline); }

void RemoteLink::release() {
    if (m_events && m_watch) m_events->forget(m_watch);
    if (m_events && m_errors) m_events->forget(m_errors);
    m_watch = m_errors = 0;
    m_output_fd = m_errors_fd = -1;
    // Nothing is queued (handover drained it): dropping the queue closes only
    // our copy of ssh's input.
    m_queue.reset();
    m_process = sys::Process();
}

RemoteLink::~RemoteLink() {
    // Its output is read no more: what comes late belongs to no link. (A
    // program that ssh left behind may hold the pipe open for long.)
    if (m_events && m_watch) m_events->forget(m_watch);
    if (m_events && m_errors) m_events->forget(m_errors);
    // The queue goes first: its writer then closes ssh's input once what is
    // queued has gone (or, once ssh is dead, fails and lets go).
    m_queue.reset();
    const pid_t pid = m_process.pid();
    if (pid <= 0) return;
    sys::terminate_process(pid);
    // Reaped on the loop once it has gone.
    if (m_events) {
        const int fd = m_process.fd();
        if (m_events->watch(fd, process_exit_reader(std::move(m_process), std::nullopt))) return;
    }
    sys::wait_process(pid);
}

bool RemoteLink::send(const protocol::ClientMessage& message) {
    if (!m_queue) return false;
    return m_queue->send(protocol::encode_client_message(message));
}

std::optional<std::string> RemoteLink::last_error() const { return m_shared->last_error; }

}  // namespace ruk
