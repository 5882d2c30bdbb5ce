// A HOME whose small files are FIFOs (left by a broken tool, or planted):
// the headless program still sets itself up and answers the launch's
// first question. Every launch-time reader refuses what is not a regular
// file instead of waiting for a writer that never comes, and the log that
// is a FIFO is passed over (standard error only) instead of waiting for a
// reader.
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quon_lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Opens the other end of every FIFO, so a program that does wait on one is
// let go and the test ends.
void release(const std::vector<fs::path>& fifos) {
    for (const auto& fifo : fifos) {
        // A reader waits for a writer, a writer (the log) for a reader.
        for (const int mode : {O_WRONLY, O_RDONLY}) {
            const int fd = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
}

TEST(LaunchReadsFifos, TheSetupCompletesAndThePreflightAnswers) {
    TempDir home;
    auto installed = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(installed) << installed.error();
    const fs::path lumora = home.path() / ".morvane" / "lumora";
    const fs::path config = home.path() / ".config" / "ai.quon.lumora";
    const auto self = std::to_string(::getpid());
    const std::vector<fs::path> fifos = {
        lumora / ".update-prev" / "PENDING.json",
        lumora / "lumora.pid",
        lumora / ("lumora-8888-" + self + ".pid"),
        lumora / ("lumora-starting-" + self + ".marker"),
        lumora / "run" / "desktop_backend.json",
        lumora / "desktop_capability_cache.json",
        config / ".window-state.json",
        config / "app-layout-initialized-v1",
        config / "launch-at-login-v1",
        config / "close-to-tray-v1",
        config / ".webview-cache-cleared",
        lumora / "tauri.log",
    };
    for (const auto& fifo : fifos) make_fifo(fifo);

    testing::HeadlessOptions options;
    options.home = home.path();
    testing::HeadlessApp app(options);
    const int id = app.send("desktop_preflight");
    auto answer = app.wait_line(
        [id](const testing::Json& line) { return line.contains("id") && line["id"] == id && !line.contains("notice"); },
        60s);
    if (!answer) release(fifos);
    ASSERT_TRUE(answer) << "no answer within 60 s\n" << app.stderr_text();
    ASSERT_TRUE(answer->contains("ok")) << answer->dump() << "\n" << app.stderr_text();
    EXPECT_TRUE((*answer)["ok"].contains("disposition")) << answer->dump();
    // The owner file that cannot be read is named for what it is.
    EXPECT_TRUE(app.wait_stderr("read owner metadata: not a regular file", 10s)) << app.stderr_text();
    struct stat log_info {};
    ASSERT_EQ(::lstat((lumora / "tauri.log").c_str(), &log_info), 0);
    EXPECT_TRUE(S_ISFIFO(log_info.st_mode));
    app.close_stdin();
    auto exit = app.wait_exit(30s);
    if (!exit) release(fifos);
    EXPECT_TRUE(exit);
}

}  // namespace
}  // namespace quon_lumora
