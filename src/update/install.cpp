/*
 * Downloads a release beside the running executable and installs it over that executable. The
 * download goes to a temporary file named after the process id in the same directory. It must
 * match the manifest's size and SHA-256, and it must report the promised build when run with
 * "__build" within a time limit. Only then does it take the old file's permission bits, and
 * install_release moves the old executable to "ruk.old" and the download into place. Each step
 * returns the first failure. install_download removes the temporary file whenever
 * verify_and_install fails, whichever step it failed at.
 */
#include "update/install.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "sys/sys.h"
#include "texts.h"
#include "update/capture.h"
#include "update/curl.h"
#include "update/digest.h"
#include "update/upgrade.h"
#include "util/sanitize.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace ruk {

namespace {

// A real build answers in milliseconds; a busy machine is given plenty more.
constexpr std::chrono::milliseconds BUILD_ANSWER_LIMIT{10000};

std::string system_text(int code) { return std::strerror(code); }

// Only ASCII letters change, so a digest written in upper case in the manifest compares equal to
// sha256_hex's lowercase output.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first white-space-separated word of what the program printed.
std::string first_word(std::string_view output) {
    // The scan stops at the first white-space character after any leading white space, so "  412
    // extra\n" gives "412".
    const std::string text = lenient_utf8(output);
    std::string_view rest = trim_start_white_space(text);
    size_t end = 0;
    while (end < rest.size()) {
        const Decoded d = decode_utf8_at(rest, end);
        if (is_white_space(d.cp)) break;
        end += d.length;
    }
    return std::string(rest.substr(0, end));
}

}  // namespace

Result<BuildAnswer> ask_build(const std::string& path, std::chrono::milliseconds limit) {
    auto ran = RUK_TRY(run_captured({path, "__build"}, ErrorOutput::Discard, limit));
    // A first word that parse_decimal_u64 cannot read becomes a missing build, not an error. An
    // error comes only from run_captured, for example when the program cannot start or outlives
    // the limit.
    return BuildAnswer{parse_decimal_u64(first_word(ran.out)), ran.success};
}

namespace {

// The downloaded program must run and name the build the manifest promised.
Result<void> check_reported_build(const std::string& path, uint64_t build) {
    // curl writes a plain file; it needs to be executable to be asked.
    if (auto made = sys::set_file_mode(path, 0755); !made)
        return fail("the downloaded ruk doesn't run: " + system_text(made.error().code), made.error().code);
    // A download that hangs must not hang the update with it.
    auto ran = ask_build(path, BUILD_ANSWER_LIMIT);
    if (!ran) {
        const Error& e = ran.error();
        // When the error carries an errno, its system text is shown instead of the error's own
        // message.
        return fail("the downloaded ruk doesn't run: " + (e.code ? system_text(e.code) : e.message), e.code);
    }
    const auto reported = ran->build;
    const std::string says = ", the manifest says " + std::to_string(build);
    if (!reported) return fail("the downloaded ruk reports build ?" + says);
    // A matching number from a program that exited with failure is refused too, and the refusal
    // then quotes the reported number.
    if (*reported != build || !ran->success)
        return fail("the downloaded ruk reports build " + std::to_string(*reported) + says);
    return {};
}

// Permissions only: a set-user-id bit is never carried over to a download.
Result<void> take_mode(const std::string& executable, const std::string& download) {
    // If the old executable's mode cannot be read, the download keeps the 0755 set before it was
    // run.
    const auto info = sys::file_info(executable);
    if (!info) return {};
    // The 0777 mask keeps only the permission bits, so set-user-id, set-group-id and sticky bits
    // are dropped.
    if (auto set = sys::set_file_mode(download, info->mode & 0777); !set)
        return fail("can't replace " + executable + ": " + system_text(set.error().code), set.error().code);
    return {};
}

Result<Installed> verify_and_install(const std::string& executable, const std::string& directory,
                                     const std::string& temporary, const Download& download, uint64_t build) {
    const Asset& asset = download.asset;
    const std::string name = sanitize_text(asset.name);
    if (auto fetched = run_curl({"-o", temporary, download.address}); !fetched)
        return fail("can't download " + download.address + ": " + fetched.error().message, fetched.error().code);
    auto content = sys::read_file(temporary);
    if (!content) return fail("can't read the download: " + system_text(content.error().code), content.error().code);
    // Checking the length is cheap and is done before hashing. A truncated download of, say, 1000
    // bytes against a promised 4096 fails here.
    if (content->size() != asset.size)
        return fail(name + " is " + std::to_string(content->size()) + " bytes, the manifest says " +
                    std::to_string(asset.size));
    if (RUK_TRY(sha256_hex(*content)) != lower_ascii(asset.sha256))
        return fail(name + " doesn't match its SHA-256 in the manifest; not installed");
    content->clear();
    RUK_TRY(check_reported_build(temporary, build));
    // version_line is taken from the running process, so it describes the program being replaced.
    Installed installed{join_path(directory, "ruk.old"), version_line()};
    RUK_TRY(take_mode(executable, temporary));
    // Nothing at the executable's path has changed before this call; take_mode only touched the
    // temporary file.
    RUK_TRY(install_release(executable, installed.kept, temporary));
    return installed;
}

}  // namespace

Result<Download> choose_download(const Manifest& manifest, const std::string& manifest_address) {
    auto it = manifest.assets.find(TARGET_NAME);
    if (it == manifest.assets.end())
        return fail("ruk " + sanitize_text(manifest.version) + " has no build for " + std::string(TARGET_NAME));
    return Download{it->second, asset_address(manifest_address, it->second.name)};
}

Result<std::string> installed_executable() {
    auto own = sys::own_executable();
    if (!own) return fail("can't tell where ruk is installed: " + system_text(own.error().code), own.error().code);
    // Resolving links means the real file is replaced, not a symbolic link that points to it.
    auto resolved = sys::real_path(*own);
    if (!resolved)
        return fail("can't tell where ruk is installed: " + system_text(resolved.error().code), resolved.error().code);
    return resolved;
}

Result<Installed> install_download(const std::string& executable, const Download& download, uint64_t build) {
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos || executable == "/") return fail("ruk has no parent directory");
    // "/usr/local/bin/ruk" gives "/usr/local/bin", and "/ruk", whose slash is at 0, gives "/".
    const std::string directory = slash == 0 ? "/" : executable.substr(0, slash);

    // Refused before anything is downloaded: the directory's own word on
    // whether we may create files in it.
    if (!sys::may_write_directory(directory))
        return fail("can't write to " + directory + "; install the update there yourself");

    // The name includes the process id, so two updates running at once do not share a temporary
    // file. Keeping it in the executable's directory keeps the later moves within that directory.
    const std::string temporary = join_path(directory, ".ruk-update-" + std::to_string(sys::own_pid()));
    auto installed = verify_and_install(executable, directory, temporary, download, build);
    // Failing to remove the file is ignored so that the original error is the one returned. On
    // success the file has already been moved to the executable's path.
    if (!installed) (void)sys::remove_file(temporary);
    return installed;
}

Result<void> install_release(const std::string& executable, const std::string& kept, const std::string& download) {
    // An older kept copy is removed first, so the previous executable can take its name.
    if (auto removed = sys::remove_file(kept); !removed)
        return fail("can't remove " + kept + " (is it running?): " + system_text(removed.error().code),
                    removed.error().code);
    if (auto kept_old = sys::replace_file(executable, kept); !kept_old)
        return fail("can't keep the old ruk as " + kept + ": " + system_text(kept_old.error().code),
                    kept_old.error().code);
    if (auto replaced = sys::replace_file(download, executable); !replaced) {
        (void)sys::replace_file(kept, executable);
        return fail("can't replace " + executable + ": " + system_text(replaced.error().code), replaced.error().code);
    }
    return {};
}

}  // namespace ruk
