// A start by the login item where the desktop shows the tray icon (a fake
// watcher on a private session bus), so nothing else shows the window: when
// the page's web process ends three times (the test kills WebKitWebProcess),
// the error page shows the window it is in, and its Reload takes the keys.
#include "gui/fake_tray.hpp"
#include "gui/page_log.hpp"
#include "gui/web_process_kill.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;
using namespace fake_tray;
using web_process_kill::kill_web_process;

TEST(GtkHiddenCrashGui, TheErrorPageShowsAWindowNeverShown) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = on_tray_bus(bus, gui_probe_options("hidden_crash_probe.js"));
    options.args = {"--hidden"};
    HeadlessApp app(options);
    const std::string loaded = "[webview] QUON_HIDDEN_CRASH_LOADED ";
    ASSERT_EQ(page_log::nth_report(app, loaded, 1), (Json{{"visible", false}})) << app.stderr_text();
    for (std::size_t end = 1; end <= 2; ++end) {
        ASSERT_TRUE(kill_web_process(app.pid())) << "no web process; log:\n" << app.stderr_text();
        ASSERT_EQ(page_log::nth_report(app, loaded, end + 1), (Json{{"visible", false}})) << app.stderr_text();
    }
    ASSERT_TRUE(kill_web_process(app.pid())) << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("times within a minute; showing the error page", 30s)) << app.stderr_text();
    // Return reaches the error page's Reload only in a shown window.
    ASSERT_TRUE(eventually(
        [&] {
            return count_of(app.stderr_text(), loaded) == 4 || !type_on_display({{XK_Return}}, std::pair{640, 512});
        },
        60s))
        << "the error page was not shown; log:\n"
        << app.stderr_text();
    EXPECT_EQ(page_log::nth_report(app, loaded, 4), (Json{{"visible", true}})) << app.stderr_text();
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(30s)) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
