// The GTK shell under Xvfb, on a desktop that shows no tray icon: closing
// window "main" is the tray's confirmed quit, even with close-to-tray on
// (there would be no way back to a hidden window): a refused question keeps
// the window, and with nothing busy the close stops the backend and exits.
// Ctrl+Q in the window reaches the same quit. (The tray as a desktop sees
// it: gtk_tray*_gui_test.cpp; a hidden start: hidden_start_gui_test.cpp.)
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/live_fake.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

// A backend an earlier run left behind, which the page's launch check
// adopts: the quit's clean-up then has a child to stop.
struct AdoptedBackend {
    testing::TempDir home;
    std::optional<testing::live_fake::OwnedFake> earlier;
    std::string failure;

    AdoptedBackend() {
        auto fake = testing::fake_backend::install_fake_backend(home.path());
        if (!fake) {
            failure = fake.error();
            return;
        }
        fake->write_desktop_secret("gui-shell-secret");
        auto started = testing::live_fake::start_owned_fake(*fake, 1);
        if (!started) {
            failure = started.error();
            return;
        }
        earlier.emplace(std::move(*started));
        earlier->state.metadata.app_pid = testing::live_fake::dead_pid();
        earlier->state.metadata.port = earlier->server.port();
        if (!earlier->state.write()) failure = "could not write the backend's record";
    }

    // The program's log says it stopped this backend, which is gone with
    // its record.
    void expect_stopped(HeadlessApp& app) {
        EXPECT_NE(app.stderr_text().find(fmt::format("Stopping adopted desktop-owned backend on exact port {} (pid {})",
                                                     earlier->server.port(), earlier->server.pid())),
                  std::string::npos)
            << app.stderr_text();
        auto stopped = earlier->server.child().wait_for(std::chrono::seconds(10));
        ASSERT_TRUE(stopped && *stopped) << "the adopted backend still runs";
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json"));
    }
};

std::pair<int, int> centre_of(const Json& report) {
    return {report["position"]["x"].get<int>() + report["size"]["width"].get<int>() / 2,
            report["position"]["y"].get<int>() + report["size"]["height"].get<int>() / 2};
}

TEST(ShellGui, ClosingWithoutATrayIconIsTheConfirmedQuit) {
    AdoptedBackend backend;
    ASSERT_TRUE(backend.failure.empty()) << backend.failure;
    auto options = gui_probe_options("shell_probe.js");
    options.home = backend.home.path();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_SHELL_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
    // The interface shows the setting, and the preference is kept and
    // answered, as on Linux.
    EXPECT_EQ(report["setting_shown"], true);
    EXPECT_EQ(report["setting_on"], false);
    // Beside it, what a close does where, as here, no tray icon shows.
    EXPECT_EQ(report["note"], "Where the desktop shows no tray icon, closing the window quits.");
    EXPECT_EQ(report["set"], true);
    EXPECT_EQ(report["get"], true);
    EXPECT_EQ(report["launched_hidden"], false);
    EXPECT_EQ(read_text(app.home() / ".config" / "ai.quon.lumora" / "close-to-tray-v1"), "true\n");
    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed disposition=OwnedReady", std::chrono::seconds(60)))
        << app.stderr_text();

    // The close asks as the tray's Quit does; keeping the run (the
    // dialog's default) keeps the program and its window.
    ASSERT_TRUE(app.wait_stderr("Asking \"Training in progress\" in a dialog", std::chrono::seconds(30)))
        << app.stderr_text();
    ASSERT_TRUE(type_on_display({{XK_Return}}, std::pair{20, 20})) << "no XTest";
    ASSERT_TRUE(eventually(
        [&] {
            return app.stderr_text().find("QUON_SHELL_AFTER_REFUSAL") != std::string::npos ||
                   !type_on_display({{XK_v}}, centre_of(report));
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300)))
        << app.stderr_text();
    auto after = page_report(app, "[webview] QUON_SHELL_AFTER_REFUSAL ", std::chrono::seconds(10));
    ASSERT_TRUE(after) << app.stderr_text();
    EXPECT_EQ((*after)["visible"], true);

    // With nothing busy the next close stops the backend and exits with 0.
    auto status = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0) << app.stderr_text();
    backend.expect_stopped(app);
}

TEST(ShellGui, CtrlQInTheWindowStopsTheBackendAndExits) {
    AdoptedBackend backend;
    ASSERT_TRUE(backend.failure.empty()) << backend.failure;
    auto options = gui_probe_options("hidden_start_probe.js");
    options.home = backend.home.path();
    HeadlessApp app(options);
    ASSERT_FALSE(probe_report(app, "[webview] QUON_HIDDEN_START_PROBE ", std::chrono::seconds(90)).is_null());
    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed disposition=OwnedReady", std::chrono::seconds(60)))
        << app.stderr_text();

    // Ctrl+Q in the window is the application menu's Quit: nothing is busy,
    // so the program stops its children and exits with status 0. Typed
    // again until the window has the keys.
    std::optional<posix::ExitStatus> status;
    ASSERT_TRUE(eventually(
        [&] {
            if (!type_on_display({{XK_Control_L, XK_q}}, std::pair{640, 512})) return true;
            return (status = app.wait_exit(std::chrono::milliseconds(300))).has_value();
        },
        std::chrono::seconds(60)))
        << app.stderr_text();
    ASSERT_TRUE(status) << "no XTest";
    EXPECT_EQ(status->code(), 0);
    backend.expect_stopped(app);
}

}  // namespace
}  // namespace quon_lumora::testing
