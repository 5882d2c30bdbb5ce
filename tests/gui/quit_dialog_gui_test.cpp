// The program ends while a file dialog of the page's is still open, in the
// real window under Xvfb: the exit closes the dialog, so the save waiting on
// it answers that the dialog closed and the exit does not wait for it.
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(QuitDialogGui, AFileDialogOpenAtTheExitIsClosedAndItsCallAnswered) {
    TempDir home("ql-quit-dialog");
    HeadlessOptions options = gui_probe_options("quit_dialog_probe.js");
    options.home = home.path();
    options.unset = {"GTK_USE_PORTAL"};
    HeadlessApp app(options);
    ASSERT_TRUE(app.wait_stderr("Showing a file dialog", std::chrono::seconds(90))) << app.stderr_text();

    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30))) << app.stderr_text();
    // Had the dialog stayed, the save would still be running when the exit
    // ran out of patience, and been answered that the app quits.
    EXPECT_EQ(app.stderr_text().find("still running at the exit"), std::string::npos) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
