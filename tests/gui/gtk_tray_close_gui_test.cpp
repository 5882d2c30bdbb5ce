// Closing window "main" where the desktop's tray (a fake watcher on a
// private session bus) shows the icon: the close hides the window while
// close-to-tray is on, the icon brings it back, and once the setting is off
// the close quits. A start by the login item stays hidden there.
#include "gui/fake_tray.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;
using namespace fake_tray;

// With the desktop showing the icon, a close hides the window while
// close-to-tray is on (the icon brings it back) and quits once it is off.
TEST(GtkTrayCloseGui, ClosingHidesOnlyWhileCloseToTrayIsOn) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = on_tray_bus(bus, gui_probe_options("close_to_tray_probe.js"));
    HeadlessApp app(options);
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();

    auto hidden = page_report(app, "[webview] QUON_CLOSE_TO_TRAY_HIDDEN ", 90s);
    ASSERT_TRUE(hidden) << app.stderr_text();
    EXPECT_EQ(*hidden, (Json{{"set", true}, {"hidden", true}}));
    activate(tray);
    auto quitting = page_report(app, "[webview] QUON_CLOSE_TO_TRAY_QUITTING ", 30s);
    ASSERT_TRUE(quitting) << app.stderr_text();
    EXPECT_EQ((*quitting)["unset"], false);
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0) << app.stderr_text();
    EXPECT_EQ(read_text(app.home() / ".config" / "ai.quon.lumora" / "close-to-tray-v1"), "false\n");
    EXPECT_EQ(app.stderr_text().find("QUON_CLOSE_TO_TRAY_FAILURE"), std::string::npos) << app.stderr_text();
}

// A start by the login item where the desktop shows the icon stays hidden
// until the icon is clicked.
TEST(GtkTrayCloseGui, AHiddenStartWithATrayIconStaysHidden) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = on_tray_bus(bus, gui_probe_options("hidden_start_probe.js"));
    options.args = {"--hidden"};
    HeadlessApp app(options);
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("The desktop shows the tray icon; the hidden window stays hidden", 30s))
        << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("QUON_HIDDEN_START_PROBE"), std::string::npos) << app.stderr_text();
    activate(tray);
    const Json report = probe_report(app, "[webview] QUON_HIDDEN_START_PROBE ", 60s);
    EXPECT_EQ(report, (Json{{"launched_hidden", true}, {"shown", true}}));
    EXPECT_EQ(app.stderr_text().find("showing the hidden window"), std::string::npos) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
