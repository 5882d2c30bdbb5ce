// The GTK shell under Xvfb: closing window "main" hides it while the
// process and its page keep running, and Ctrl+Q in the window reaches the
// confirmed quit. (The tray as a desktop sees it: gtk_tray_gui_test.cpp.)
#include "support/headless_driver.hpp"
#include "support/live_fake.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

TEST(ShellGui, ClosingHidesTheWindowAndTheProcessStays) {
    // A backend an earlier run left behind, which the page's launch check
    // adopts: the quit's clean-up then has a child to stop.
    test::fake_backend::ScopedTempDir home;
    auto fake = test::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    fake->write_desktop_secret("gui-shell-secret");
    auto earlier = test::live_fake::start_owned_fake(*fake, 1);
    ASSERT_TRUE(earlier) << earlier.error();
    earlier->state.metadata.app_pid = test::live_fake::dead_pid();
    earlier->state.metadata.port = earlier->server.port();
    ASSERT_TRUE(earlier->state.write());

    auto options = gui_probe_options("shell_probe.js");
    options.home = home.path();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_SHELL_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["hidden_after_close"], true);
    EXPECT_EQ(report["launched_hidden"], false);
    EXPECT_EQ(report["revealed"], true);

    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed disposition=OwnedReady", std::chrono::seconds(60)))
        << app.stderr_text();

    // Ctrl+Q in the window is the application menu's Quit: nothing is busy,
    // so the program stops its children and exits with status 0.
    const int x = report["position"]["x"].get<int>() + report["size"]["width"].get<int>() / 2;
    const int y = report["position"]["y"].get<int>() + report["size"]["height"].get<int>() / 2;
    ASSERT_TRUE(type_on_display({{XK_Control_L, XK_q}}, std::pair{x, y})) << "no XTest";
    auto status = app.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0);
    EXPECT_NE(app.stderr_text().find(fmt::format("Stopping adopted desktop-owned backend on exact port {} (pid {})",
                                                 earlier->server.port(), earlier->server.pid())),
              std::string::npos)
        << app.stderr_text();
    auto stopped = earlier->server.child().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(stopped && *stopped) << "the adopted backend still runs";
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json"));
}

}  // namespace
}  // namespace quon_lumora::testing
