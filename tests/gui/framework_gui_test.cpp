// The framework's commands in the GTK program under Xvfb: the updater's
// answers with the shipped settings, a page tray on the StatusNotifierItem, the
// window's resize, move, focus and blur events reaching the page, and a
// real popup menu whose choice, made with the keyboard, reaches the page
// as "tauri://menu".
#include "support/headless_driver.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

TEST(FrameworkGui, UpdaterTrayWindowEventsAndAPopupMenu) {
    HeadlessApp app(gui_probe_options("framework_probe.js"));
    ASSERT_TRUE(app.wait_stderr("QUON_FRAMEWORK_MENU_UP", std::chrono::seconds(90)))
        << "the menu never popped up; log:\n"
        << app.stderr_text();
    ASSERT_TRUE(type_on_display({{XK_Down}, {XK_Down}, {XK_Return}})) << "no XTest";
    const Json report = probe_report(app, "[webview] QUON_FRAMEWORK_PROBE ", std::chrono::seconds(30));
    ASSERT_FALSE(report.is_null());

    EXPECT_EQ(report["updater"]["check"], (Json{{"err", "Updater does not have any endpoints set."}}));
    for (const char* command : {"download", "install", "download_and_install"}) {
        EXPECT_EQ(report["updater"][command], (Json{{"err", "resource id 1 is invalid"}})) << command;
    }

    EXPECT_EQ(report["tray_errors"], Json::array());
    EXPECT_EQ(report["tray_found"], true);
    EXPECT_EQ(report["tray_removed"], (Json{{"ok", nullptr}}));

    // Xvfb has a scale of 1: the physical sizes are the logical ones.
    EXPECT_EQ(report["resized"], (Json{{"width", 800}, {"height", 600}}));
    EXPECT_EQ(report["inner_size"], report["resized"]);
    EXPECT_EQ(report["moved"], (Json{{"x", 40}, {"y", 50}}));
    EXPECT_GE(report["focus_events"].get<int>(), 1);
    EXPECT_GE(report["blur_events"].get<int>(), 1);

    EXPECT_EQ(report["popup"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(report["chosen"], (Json{{"id", "second"}}));

    // Nothing of it brought the program down: it still answers a
    // termination signal with its own clean-up.
    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
