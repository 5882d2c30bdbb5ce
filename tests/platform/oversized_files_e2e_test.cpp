// The headless program started on a home whose small files are all 2 GiB
// sparse giants: it comes up, takes each for a malformed file of its kind
// (with the warning that kind has), answers at once, and never holds one in
// memory.
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// A file that reports `size` bytes and holds none on disk.
void make_sparse_giant(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, off_t{2} << 30), 0) << path;
    ::close(fd);
}

// The most memory the process has held at once, in KiB.
std::uint64_t peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM for pid " << pid;
    return 0;
}

TEST(OversizedFiles, AHomeOfGiantsStartsAndAnswersAsIfEachFileWereMalformed) {
    TempDir home("ql-giant-home");
    const fs::path config = home.path() / ".config" / "ai.quon.lumora";
    const fs::path id = home.path() / ".morvane" / "lumora" / "share" / "lumora_install_id";
    // The login item is enabled, so its preference is read at start.
    write_text(home.path() / ".config" / "autostart" / "Vireth Lumora.desktop", "[Desktop Entry]\n");
    for (const fs::path& giant : {config / "close-to-tray-v1", config / "launch-at-login-v1",
                                  config / ".window-state.json", config / "app-layout-initialized-v1",
                                  config / ".webview-cache-cleared", config / "vireth-account.json", id}) {
        make_sparse_giant(giant);
    }
    HeadlessOptions options;
    options.home = home.path();
    HeadlessApp app(options);

    const std::string not_a_bool = ": provided string was not `true` or `false`";
    EXPECT_TRUE(app.wait_stderr("Ignoring invalid close-to-tray preference " + (config / "close-to-tray-v1").string() +
                                not_a_bool))
        << app.stderr_text();
    EXPECT_TRUE(app.wait_stderr("Ignoring invalid launch-at-login preference " +
                                (config / "launch-at-login-v1").string() + not_a_bool))
        << app.stderr_text();
    EXPECT_TRUE(app.wait_stderr("Desktop backend ownership id unavailable: the desktop ownership id at " + id.string() +
                                " is not 64 lowercase hex characters; delete that file and reopen Vireth Lumora"))
        << app.stderr_text();

    // Neither the marker nor the saved window state is readable.
    EXPECT_EQ(app.call("has_initialized_app_window_layout")["ok"], false);
    EXPECT_EQ(app.call("vireth_account_status")["ok"]["signed_in"], false);
    // An invalid preference beside an enabled login item becomes "true".
    EXPECT_EQ(read_text(config / "launch-at-login-v1"), "true\n");
    // The cache of another version's marker is cleared and this version noted.
    EXPECT_EQ(read_text(config / ".webview-cache-cleared"), "2026.9.18");

    // A giant read whole would have taken gigabytes.
    EXPECT_LT(peak_memory_kib(app.pid()), std::uint64_t{512} * 1024);
}

}  // namespace
}  // namespace quon_lumora::testing
