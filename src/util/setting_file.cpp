/*
 * Stores an on/off setting as a file. A missing file means on, and "off" means off once white
 * space is trimmed. Any other content, or a file that cannot be read, also counts as on.
 */
#include "util/setting_file.h"

#include "sys/sys.h"
#include "util/white_space.h"

namespace ruk {

std::optional<std::string> read_setting_word(const std::string& path) {
    // The file holds one word; anything much longer is no setting anyway.
    auto content = sys::read_file(path, 4096);
    if (!content) return std::nullopt;
    return std::string(trim_white_space(*content));
}

bool setting_is_off(const std::string& path) { return read_setting_word(path) == "off"; }

Result<void> write_setting(const std::string& path, bool on) {
    if (on) return sys::remove_file(path);
    const size_t slash = path.rfind('/');
    // The parent directories are created first so that the atomic write has a directory to write
    // into.
    if (slash != std::string::npos && slash > 0) RUK_TRY(sys::create_directories(path.substr(0, slash)));
    return sys::write_file_atomic(path, "off\n");
}

}  // namespace ruk
