// What a message becomes before it is queued, and how a batch is framed for
// the agent and turned into typed bytes. Nothing here knows a window.
#include "messages/queue.h"

#include "util/utf8.h"
#include "util/white_space.h"

namespace ruk {

Result<std::string> normalise_message(std::string_view raw) {
    const std::string text = lenient_utf8(raw);
    std::string kept;
    kept.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto [cp, len] = decode_utf8_at(text, i);
        if (cp == '\r') {
            kept += '\n';
            // CR LF is one line end.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) {
            // dropped: an ESC here could drive the agent's terminal
        } else {
            kept.append(text, i, len);
        }
        i += len;
    }

    const std::string_view trimmed = trim_white_space(kept);
    if (trimmed.empty()) return fail("message is empty");
    if (trimmed.size() > MAX_MESSAGE_BYTES)
        return fail("message is larger than " + std::to_string(MAX_MESSAGE_BYTES / 1024) + " KiB");
    return std::string(trimmed);
}

std::string frame_messages(const std::vector<QueuedMessage>& messages) {
    std::string out;
    for (size_t i = 0; i < messages.size(); ++i) {
        const QueuedMessage& m = messages[i];
        if (i > 0) out += "\n\n";
        if (m.sender) {
            out += "[ruk] Message from agent '" + *m.sender + "' (another agent, not the user). Reply with: ruk send " +
                   *m.sender + " \"<message>\"";
        } else {
            out += "[ruk] Message sent from outside ruk (no reply address).";
        }
        out += '\n';
        out += m.text;
    }
    return out;
}

std::vector<uint8_t> paste_bytes(std::string_view text, bool bracketed) {
    std::vector<uint8_t> out;
    out.reserve(text.size() + 12);
    auto add = [&](std::string_view s) {
        const size_t at = out.size();
        out.resize(at + s.size());
        std::copy(s.begin(), s.end(), out.begin() + static_cast<ptrdiff_t>(at));
    };
    if (bracketed) {
        add("\x1b[200~");
        add(text);
        add("\x1b[201~");
    } else {
        for (char c : text) out.push_back(c == '\t' || c == '\n' ? ' ' : static_cast<uint8_t>(c));
    }
    return out;
}

}  // namespace ruk
