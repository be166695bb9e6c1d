// Directories, the socket path and the PATH lookup, with the environment
// set per case.
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ruk {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A non-empty XDG_CONFIG_HOME wins, then APPDATA if it is set at all, then HOME/.config. With none
// of them the result is the relative "ruk".
TEST(ConfigDir, FollowsTheVariablesInOrder) {
    struct Case {
        std::optional<std::string> xdg, appdata, home;
        std::string want;
    };
    // An empty XDG_CONFIG_HOME is skipped, but an empty APPDATA still counts as set, so HOME is
    // never reached and the base is empty. When APPDATA is unset, HOME/.config is used.
    const Case cases[] = {
        {"/x", "/a", "/h", "/x/ruk"},
        {"", "/a", "/h", "/a/ruk"},
        {std::nullopt, "", "/h", "ruk"},  // an empty APPDATA is an empty base
        {"", std::nullopt, "/h", "/h/.config/ruk"},
        {std::nullopt, std::nullopt, std::nullopt, "ruk"},
    };
    for (const auto& c : cases) {
        // A nullopt value unsets the variable for the scope of the iteration.
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg), a("APPDATA", c.appdata), h("HOME", c.home);
        EXPECT_EQ(config_dir(), c.want) << c.want;
    }
}

// An empty XDG_RUNTIME_DIR is skipped in favour of LOCALAPPDATA, and the ruk directory is created
// beneath it with mode 0700.
TEST(RuntimeDir, UsesTheFirstNonEmptyVariableAndCreatesIt) {
    TempDir tmp;
    {
        ScopedEnv x("XDG_RUNTIME_DIR", ""), l("LOCALAPPDATA", tmp / "local");
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_EQ(*dir, tmp / "local/ruk");
        struct stat st {};
        ASSERT_EQ(::stat(dir->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // Without either variable: a private directory of our own under TMPDIR.
        ScopedEnv x("XDG_RUNTIME_DIR", std::nullopt), l("LOCALAPPDATA", std::nullopt), t("TMPDIR", tmp.path());
        // With neither variable set, the directory is named after the effective uid under TMPDIR,
        // so users sharing TMPDIR get separate directories.
        auto dir = runtime_dir();
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_EQ(*dir, tmp / ("ruk-" + std::to_string(::geteuid())));
    }
}

// Refuses four cases in turn: a regular file, a directory open to group or others, a symbolic link
// (even one leading to a 0700 directory), and a directory owned by another uid.
TEST(RuntimeDir, RefusesWhatIsNotAPrivateDirectoryOfOurs) {
    TempDir tmp;
    ScopedEnv x("XDG_RUNTIME_DIR", tmp.path());
    const std::string dir = tmp / "ruk";

    test::write_file(dir, "not a directory");
    auto got = runtime_dir();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, dir + " is not a directory");
    ::unlink(dir.c_str());

    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    got = runtime_dir();
    ASSERT_FALSE(got);
    // The message gives the mode in octal and the exact chmod command that would fix it.
    EXPECT_EQ(got.error().message, dir + " is open to other users (mode 0755); run: chmod 700 " + dir);
    struct stat st {};
    ::stat(dir.c_str(), &st);
    // The directory's mode is left as it was, and the user is asked to change it.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "never repaired silently";
    ::rmdir(dir.c_str());

    ::mkdir((tmp / "elsewhere").c_str(), 0700);
    // The link target is a private 0700 directory, so the link itself is what gets refused.
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), dir.c_str()), 0);
    got = runtime_dir();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("is a symbolic link"), std::string::npos) << got.error().message;
    ::unlink(dir.c_str());

    // Only root can chown a directory to another uid, so this case runs only as root.
    if (::geteuid() == 0) {
        ::mkdir(dir.c_str(), 0700);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        got = runtime_dir();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message,
                  dir + " belongs to another user (uid 65534); set XDG_RUNTIME_DIR to a directory of your own");
    }
}

// A Unix socket path has 108 bytes of room, including the terminating NUL, so 107 bytes fit and
// 108 do not.
TEST(SocketPath, AcceptsOneHundredSevenBytesAndRefusesOneHundredEight) {
    TempDir tmp;
    // "/ruk/default.sock" is 17 bytes; pad the base so the path is exactly n bytes.
    for (size_t n : {size_t{107}, size_t{108}}) {
        std::string base = tmp.path() + "/";
        // Padding by n - 17 - base.size() makes the base n - 17 bytes long. For a base of
        // "/tmp/x/" (7 bytes) and n = 107 that is 83 'd's, giving a base of 90 bytes plus 17.
        base += std::string(n - 17 - base.size(), 'd');
        ScopedEnv x("XDG_RUNTIME_DIR", base);
        auto path = socket_path();
        if (n == 107) {
            ASSERT_TRUE(path) << path.error().message;
            EXPECT_EQ(path->size(), 107u);
        } else {
            ASSERT_FALSE(path);
            // The message quotes the whole over-long path and says which variable to change.
            EXPECT_EQ(path.error().message,
                      base + "/ruk/default.sock is too long for a socket; set XDG_RUNTIME_DIR to a shorter directory");
        }
    }
}

// Walks PATH in order, skipping a directory that does not exist and a directory that merely bears
// the name, and returns the first regular file. When PATH is unset nothing is found.
TEST(FindOnPath, SkipsDirectoriesAndMissingEntries) {
    TempDir tmp;
    ::mkdir((tmp / "a").c_str(), 0700);
    ::mkdir((tmp / "a/tool").c_str(), 0700);  // a directory of that name comes first
    ::mkdir((tmp / "b").c_str(), 0700);
    test::write_file(tmp / "b/tool", "");
    ScopedEnv p("PATH", tmp / "missing" + ":" + tmp / "a" + ":" + tmp / "b");
    EXPECT_EQ(find_on_path("tool"), tmp / "b/tool");
    EXPECT_EQ(find_on_path("nothing"), std::nullopt);
    ScopedEnv none("PATH", std::nullopt);
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace ruk
