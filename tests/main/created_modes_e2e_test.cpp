// Under umask 000 every folder and file the shell creates in the user's home
// has the mode it means, never one that another local user could write or
// (for private files) read: folders 0700, the desktop's autostart folder
// 0755, files 0600 or 0644.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <map>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// Restores the test's own umask when it ends.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// The mode of every entry below `root`, by its path relative to it.
std::map<std::string, mode_t> modes_below(const fs::path& root) {
    std::map<std::string, mode_t> modes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        modes[fs::relative(entry.path(), root).string()] = info.st_mode;
    }
    return modes;
}

TEST(CreatedModes, NoUmaskWidensWhatTheShellCreates) {
    TempDir home;
    {
        const ScopedUmask open_umask(0);
        HeadlessOptions options;
        options.home = home.path();
        HeadlessApp app(options);
        // The login item, the preferences and the markers beside it.
        ASSERT_EQ(app.call("set_launch_at_login", Json{{"enabled", true}})["ok"], true);
        ASSERT_EQ(app.call("mark_app_window_layout_initialized")["ok"], nullptr);
        // A line in the shell's log.
        (void)app.call("no_such_command_at_all");
        app.close_stdin();
        ASSERT_TRUE(app.wait_exit(30s));
    }

    const auto modes = modes_below(home.path());
    // What the run must have made, so that the walk below has its subjects.
    for (const char* made :
         {".config", ".config/autostart", ".config/autostart/Vireth Lumora.desktop", ".config/ai.quon.lumora",
          ".config/ai.quon.lumora/launch-at-login-v1", ".config/ai.quon.lumora/.webview-cache-lock", ".morvane",
          ".morvane/lumora", ".morvane/lumora/tauri.log"}) {
        EXPECT_TRUE(modes.contains(made)) << made;
    }
    for (const auto& [path, mode] : modes) {
        const mode_t bits = mode & 07777;
        if (S_ISDIR(mode)) {
            const mode_t wanted = path == ".config/autostart" ? 0755 : 0700;
            EXPECT_EQ(bits, wanted) << fmt::format("{} is a folder of mode {:o}", path, bits);
        } else if (S_ISREG(mode)) {
            EXPECT_TRUE(bits == 0600 || bits == 0644) << fmt::format("{} is a file of mode {:o}", path, bits);
            // Only the entry the desktop reads may be read by others.
            if (bits == 0644) {
                EXPECT_EQ(path, ".config/autostart/Vireth Lumora.desktop");
            }
        } else {
            ADD_FAILURE() << fmt::format("{} is neither a folder nor a file (mode {:o})", path, mode);
        }
    }
}

}  // namespace
}  // namespace quon_lumora::testing
