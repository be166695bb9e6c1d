// Frames of the local link. The reader checks the announced length before it
// allocates anything, and a payload's memory grows with what arrives, so a
// hostile or corrupt head costs nothing. FrameReader reads ahead into a fixed 64 KiB
// buffer so that a stream of small frames costs about one read per batch, but a
// payload larger than that buffer is read straight into the frame's own vector.
#include "protocol/frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sys/sys.h"

namespace ruk::protocol {

namespace {

constexpr size_t READ_AHEAD = 64 * 1024;

uint32_t head_length(const uint8_t* head) {
    return (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | uint32_t{head[4]};
}

// Reads until the span is full or the stream ends; the count actually read.
Result<size_t> read_up_to(int fd, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const size_t n = RUK_TRY(sys::read_some(fd, out.subspan(done)));
        if (n == 0) break;
        done += n;
    }
    return done;
}

Result<void> read_exact(int fd, std::span<uint8_t> out) {
    const size_t n = RUK_TRY(read_up_to(fd, out));
    if (n < out.size()) return fail("unexpected end of data");
    return {};
}

// Reads the rest of a payload whose first `have` bytes are in place. The
// vector grows with what arrives (doubling, from 1 MiB), so a head that
// announces 64 MiB and stops holds no more than what came.
Result<void> read_payload(int fd, std::vector<uint8_t>& payload, size_t have, size_t length) {
    constexpr size_t FIRST_STEP = size_t{1} << 20;
    while (have < length) {
        const size_t step = std::min(length, std::max(2 * have, FIRST_STEP));
        payload.resize(step);
        RUK_TRY(read_exact(fd, std::span(payload).subspan(have, step - have)));
        have = step;
    }
    return {};
}

}  // namespace

Result<size_t> FrameReader::fill(size_t at_least) {
    if (m_buffer.empty()) m_buffer.resize(READ_AHEAD);
    if (m_end - m_start >= at_least) return m_end - m_start;
    // Move what is left to the front so the read has the whole buffer.
    if (m_start > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    while (m_end < at_least) {
        const size_t n = RUK_TRY(sys::read_some(m_fd, std::span(m_buffer).subspan(m_end)));
        if (n == 0) break;
        m_end += n;
    }
    return m_end;
}

Result<std::optional<Frame>> FrameReader::next() {
    const size_t have = RUK_TRY(fill(FRAME_HEAD));
    if (have == 0) return std::nullopt;
    if (have < FRAME_HEAD) return fail("unexpected end of data");

    const uint8_t* head = m_buffer.data() + m_start;
    const uint32_t length = head_length(head);
    if (length > MAX_FRAME_PAYLOAD) return fail("frame too large");
    Frame frame{.tag = head[0], .payload = {}};
    m_start += FRAME_HEAD;

    if (length <= READ_AHEAD - FRAME_HEAD) {
        // Fits the buffer beside its head: read ahead as usual.
        const size_t got = RUK_TRY(fill(length));
        if (got < length) return fail("unexpected end of data");
        frame.payload.assign(m_buffer.begin() + m_start, m_buffer.begin() + m_start + length);
        m_start += length;
    } else {
        const size_t buffered = std::min<size_t>(m_end - m_start, length);
        frame.payload.assign(m_buffer.begin() + m_start, m_buffer.begin() + m_start + buffered);
        m_start += buffered;
        RUK_TRY(read_payload(m_fd, frame.payload, buffered, length));
    }
    if (m_start == m_end) m_start = m_end = 0;
    return frame;
}

void FrameAssembler::push(std::span<const uint8_t> bytes) {
    // What was taken is dropped before the buffer grows, so it holds at most
    // a head and one read.
    if (m_start > 0) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Frame>> FrameAssembler::next() {
    if (!m_in_frame) {
        if (m_bytes.size() - m_start < FRAME_HEAD) return std::nullopt;
        const uint8_t* head = m_bytes.data() + m_start;
        const uint32_t length = head_length(head);
        if (length > MAX_FRAME_PAYLOAD) return fail("frame too large");
        m_tag = head[0];
        m_length = length;
        m_in_frame = true;
        m_start += FRAME_HEAD;
    }
    const size_t wanted = m_length - m_payload.size();
    const size_t take = std::min(wanted, m_bytes.size() - m_start);
    if (take > 0) {
        const size_t need = m_payload.size() + take;
        if (need > m_payload.capacity())
            m_payload.reserve(std::min<size_t>(m_length, std::max({need, 2 * m_payload.capacity(), size_t{4096}})));
        const auto from = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start);
        m_payload.insert(m_payload.end(), from, from + static_cast<std::ptrdiff_t>(take));
        m_start += take;
    }
    if (m_start == m_bytes.size()) {
        // A connection that waits holds no read buffer.
        if (m_bytes.capacity() > 4096) std::vector<uint8_t>().swap(m_bytes);
        m_bytes.clear();
        m_start = 0;
    }
    if (m_payload.size() < m_length) return std::nullopt;
    m_in_frame = false;
    return Frame{.tag = m_tag, .payload = std::exchange(m_payload, {})};
}

std::vector<uint8_t> FrameAssembler::unread() const {
    const size_t rest = m_bytes.size() - m_start;
    std::vector<uint8_t> out(m_in_frame ? FRAME_HEAD + m_payload.size() + rest : rest);
    uint8_t* at = out.data();
    if (m_in_frame) {
        const uint8_t head[FRAME_HEAD] = {m_tag, uint8_t(m_length >> 24), uint8_t(m_length >> 16),
                                          uint8_t(m_length >> 8), uint8_t(m_length)};
        at = std::copy(std::begin(head), std::end(head), at);
        at = std::copy(m_payload.begin(), m_payload.end(), at);
    }
    std::copy(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start), m_bytes.end(), at);
    return out;
}

Result<std::optional<Frame>> read_frame(int fd) {
    uint8_t head[FRAME_HEAD];
    const size_t n = RUK_TRY(read_up_to(fd, head));
    if (n == 0) return std::nullopt;
    if (n < FRAME_HEAD) return fail("unexpected end of data");
    const uint32_t length = head_length(head);
    if (length > MAX_FRAME_PAYLOAD) return fail("frame too large");
    Frame frame{.tag = head[0], .payload = {}};
    RUK_TRY(read_payload(fd, frame.payload, 0, length));
    return frame;
}

std::vector<uint8_t> encode_frame(uint8_t tag, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(FRAME_HEAD + payload.size());
    const auto n = static_cast<uint32_t>(payload.size());
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<void> write_encoded(int fd, std::span<const uint8_t> frame) {
    // The other side would refuse it and close the link, and a length past
    // 4 GiB does not even fit the head: say so here and write nothing.
    if (frame.size() > FRAME_HEAD + MAX_FRAME_PAYLOAD) return fail("message too large to send (64 MiB at most)");
    return sys::send_all(fd, frame);
}

Result<void> write_frame(int fd, uint8_t tag, std::span<const uint8_t> payload) {
    return write_encoded(fd, encode_frame(tag, payload));
}

}  // namespace ruk::protocol
