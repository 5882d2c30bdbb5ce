// The microphone of the real window under Xvfb, with WebKit's stand-in
// capture devices: the interface's request after a reset asks the user once
// (the dialog answered by the automation switch), the answer holds for
// later requests and for the page's next web process until the next reset,
// a click's request after a reset asks again, and the camera, the screen
// and the microphone together with the camera are refused without asking.
// (Other pages and the dialog's default: microphone_dialog_gui_test.cpp.)
#include "gui/microphone_probe.hpp"
#include "gui/page_log.hpp"
#include "gui/web_process_kill.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <string>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

using page_log::nth_report;

using microphone_probe::asking;
using microphone_probe::marker;
const std::string own_page_reset = "no origin to reset in window URL lumora://localhost/index.html";

// Ends the page's web process and waits for the report of its next load.
Json report_after_crash(HeadlessApp& app, std::size_t index) {
    if (!web_process_kill::kill_web_process(app.pid())) {
        ADD_FAILURE() << "no web process; log:\n" << app.stderr_text();
        return nullptr;
    }
    return nth_report(app, marker, index);
}

TEST(MicrophoneGui, AllowedOnceItHoldsUntilTheNextReset) {
    HeadlessApp app(microphone_probe::options("allow"));
    EXPECT_EQ(nth_report(app, marker, 1), (Json{{"load", 1},
                                                {"reset", own_page_reset},
                                                {"first", "audio"},
                                                {"second", "audio"},
                                                {"video", "NotAllowedError"},
                                                {"both", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();

    // The voice settings' button: a reset, then the request, which asks
    // again in the same document.
    ASSERT_TRUE(type_on_display({{XK_space}})) << "no XTest";
    EXPECT_EQ(nth_report(app, marker, 2), (Json{{"load", 1}, {"clicked", "audio"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();

    // The page's next web process is not asked again: the answer holds.
    EXPECT_EQ(report_after_crash(app, 3), (Json{{"load", 2}, {"after_crash", "audio"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();
    // After the reset the user is asked again.
    EXPECT_EQ(report_after_crash(app, 4), (Json{{"load", 3}, {"after_reset", "audio"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 3u) << app.stderr_text();
}

TEST(MicrophoneGui, DeniedOnceItHoldsUntilAClickAfterAResetAsksAgain) {
    HeadlessApp app(microphone_probe::options("deny"));
    EXPECT_EQ(nth_report(app, marker, 1), (Json{{"load", 1},
                                                {"reset", own_page_reset},
                                                {"first", "NotAllowedError"},
                                                {"second", "NotAllowedError"},
                                                {"video", "NotAllowedError"},
                                                {"both", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();

    // The voice settings' button: a reset, then the request, which asks.
    ASSERT_TRUE(type_on_display({{XK_space}})) << "no XTest";
    EXPECT_EQ(nth_report(app, marker, 2), (Json{{"load", 1}, {"clicked", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();

    EXPECT_EQ(report_after_crash(app, 3), (Json{{"load", 2}, {"after_crash", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
