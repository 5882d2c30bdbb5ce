// The GTK program loses its display while it supervises a backend: the X
// server it runs on (one of the test's own) ends. The program stops the
// backend with the same clean-up a quit runs, says so in its log, and
// exits; nothing of the backend's is left behind.
#include "support/headless_driver.hpp"
#include "support/live_fake.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace quon_lumora::testing {
namespace {

// An X server of the test's own; its display number once it is ready.
struct OwnXServer {
    posix::Child child;
    std::string display;

    OwnXServer() {
        posix::SpawnOptions options;
        options.program = "Xvfb";
        options.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        options.stdout_mode = posix::Stdio::Pipe;
        options.stderr_mode = posix::Stdio::Null;
        auto started = posix::spawn(options);
        if (!started) return;
        child = std::move(*started);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{child.stdout_pipe.get(), POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(child.stdout_pipe.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (auto end = text.find('\n'); end != std::string::npos) display = ":" + text.substr(0, end);
    }
    ~OwnXServer() { end(); }
    void end() {
        if (child.pid() > 0 && !child.status()) {
            (void)child.signal(SIGTERM);
            (void)child.wait();
        }
    }
};

TEST(DisplayLossGui, TheEndOfTheDisplayStopsTheBackendBeforeTheProgramExits) {
    // A backend an earlier run left behind, which the page's launch check
    // adopts: the program then supervises it.
    test::fake_backend::ScopedTempDir home;
    auto fake = test::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    fake->write_desktop_secret("gui-display-secret");
    auto earlier = test::live_fake::start_owned_fake(*fake, 1);
    ASSERT_TRUE(earlier) << earlier.error();
    earlier->state.metadata.app_pid = test::live_fake::dead_pid();
    earlier->state.metadata.port = earlier->server.port();
    ASSERT_TRUE(earlier->state.write());
    const auto record = home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";
    ASSERT_TRUE(std::filesystem::exists(record));

    OwnXServer x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.home = home.path();
    options.env["DISPLAY"] = x.display;
    HeadlessApp app(options);
    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed disposition=OwnedReady", std::chrono::seconds(90)))
        << app.stderr_text();

    x.end();
    auto status = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 1) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("The display went away"), std::string::npos) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find(fmt::format("Stopping adopted desktop-owned backend on exact port {} (pid {})",
                                                 earlier->server.port(), earlier->server.pid())),
              std::string::npos)
        << app.stderr_text();
    auto stopped = earlier->server.child().wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(stopped && *stopped) << "the backend still runs";
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace quon_lumora::testing
