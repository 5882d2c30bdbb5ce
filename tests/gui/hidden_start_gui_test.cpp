// A start by the login item ("--hidden") on a desktop that shows no tray
// icon: nothing could bring the window back, so it is shown after a short
// wait for a tray. (Where the desktop shows the icon:
// gtk_tray_close_gui_test.cpp.)
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(HiddenStartGui, AHiddenStartWithoutATrayIconShowsTheWindow) {
    auto options = gui_probe_options("hidden_start_probe.js");
    options.args = {"--hidden"};
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_HIDDEN_START_PROBE ", std::chrono::seconds(120));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["launched_hidden"], true);
    EXPECT_EQ(report["shown"], true);
    EXPECT_NE(app.stderr_text().find("The desktop shows no tray icon; showing the hidden window"), std::string::npos)
        << app.stderr_text();
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30))) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
