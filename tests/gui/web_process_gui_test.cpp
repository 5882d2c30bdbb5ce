// The page's web process ends under Xvfb (the test kills WebKitWebProcess):
// the shell logs it with its reason and loads the interface again, and
// after the third end within a minute it shows its error page instead of
// loading again and again. The keyboard is on that page's Reload.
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

using web_process_kill::kill_web_process;

TEST(WebProcessGui, TheInterfaceComesBackAndAfterThreeEndsTheErrorPageShows) {
    HeadlessApp app(gui_probe_options("web_process_probe.js"));
    const std::string loaded = "QUON_WEB_PROCESS_PAGE_LOADED";
    const std::string reloading = "The web process of window main ended (it crashed); loading the page again";
    ASSERT_TRUE(app.wait_stderr(loaded, std::chrono::seconds(90))) << app.stderr_text();

    for (std::size_t end = 1; end <= 2; ++end) {
        ASSERT_TRUE(kill_web_process(app.pid())) << "no web process; log:\n" << app.stderr_text();
        ASSERT_TRUE(eventually([&] { return count_of(app.stderr_text(), reloading) == end; }, std::chrono::seconds(30)))
            << app.stderr_text();
        ASSERT_TRUE(
            eventually([&] { return count_of(app.stderr_text(), loaded) == end + 1; }, std::chrono::seconds(60)))
            << "the interface did not load again; log:\n"
            << app.stderr_text();
    }

    ASSERT_TRUE(kill_web_process(app.pid())) << app.stderr_text();
    EXPECT_TRUE(
        app.wait_stderr("The web process of window main ended (it crashed), 3 times within a minute; "
                        "showing the error page",
                        std::chrono::seconds(30)))
        << app.stderr_text();
    EXPECT_EQ(count_of(app.stderr_text(), reloading), 2u) << app.stderr_text();
    // The error page is a document of the shell's own, which the policy lets in.
    EXPECT_EQ(app.stderr_text().find("Refused navigation"), std::string::npos) << app.stderr_text();

    // Return, with no click first, presses the page's one button: the
    // interface loads again. Typed again until the window has the keys.
    ASSERT_TRUE(eventually(
        [&] {
            return count_of(app.stderr_text(), loaded) == 4 || !type_on_display({{XK_Return}}, std::pair{640, 512});
        },
        std::chrono::seconds(60)))
        << app.stderr_text();
    EXPECT_EQ(count_of(app.stderr_text(), loaded), 4u) << "no XTest, or Return did not reload; log:\n"
                                                       << app.stderr_text();

    // The program itself lives on and ends as usual.
    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
