#include "loop/client_terminal.h"

#include <cerrno>

#include "sys/sys.h"

namespace ruk {

namespace {

// As much as one read of a connection: a paste arrives in few events.
constexpr size_t KEYS_BLOCK = 65536;

EventChannel::Reader keys_reader(ConnId conn, Fd input) {
    auto owned = std::make_shared<Fd>(std::move(input));
    return [conn, owned](std::vector<ServerEvent>& out) {
        thread_local std::vector<uint8_t> buffer(KEYS_BLOCK);
        const ssize_t n = ::read(owned->get(), buffer.data(), buffer.size());
        if (n > 0) {
            out.push_back(event::Input{conn, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        // A terminal that hung up reads end of file or EIO.
        out.push_back(event::TerminalClosed{conn});
        return false;
    };
}

}  // namespace

void redraw_when_drained(protocol::OutboundQueue& queue, const EventSender& events) {
    queue.on_drained([weak = std::weak_ptr(events)] {
        if (auto channel = weak.lock()) channel->send(event::Redraw{});
    });
}

Result<std::unique_ptr<ClientTerminal>> ClientTerminal::take(const EventSender& events, ConnId conn, Fd input,
                                                             Fd output, std::span<const uint8_t> unwritten) {
    std::unique_ptr<ClientTerminal> terminal(new ClientTerminal());
    terminal->m_events = events;
    terminal->m_output = std::make_unique<protocol::OutboundQueue>(std::move(output), writable_waiter(events));
    redraw_when_drained(*terminal->m_output, events);
    terminal->m_input = input.get();
    terminal->m_reader = RUK_TRY(events->watch(terminal->m_input, keys_reader(conn, std::move(input))));
    if (!unwritten.empty()) terminal->send(unwritten);
    return terminal;
}

ClientTerminal::~ClientTerminal() {
    if (auto channel = m_events.lock(); channel && m_reader != 0) channel->forget(m_reader);
    // Nothing more reaches the terminal from here, also not from a write
    // that was waiting for room: the client restores it next.
    if (m_output) m_output->shutdown();
}

bool ClientTerminal::send(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return !m_output->dead();
    return m_output->send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace ruk
