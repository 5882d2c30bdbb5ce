// A set-up hook that fails ends the GTK program as it ends the headless one:
// the exit steps run (the window state is saved) and the failure is the
// report on standard error, with the start-up failure status.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(SetupFailureGui, EndsTheLoopRunsTheExitStepsAndReportsTheFailure) {
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.env["QUON_LUMORA_TEST_SETUP_FAILURE"] = "the tray could not be created";
    HeadlessApp app(options);
    auto status = app.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 101) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("error while running the application set-up: the tray could not be created\n"),
              std::string::npos)
        << app.stderr_text();
    EXPECT_TRUE(std::filesystem::exists(app.home() / ".config" / "ai.quon.lumora" / ".window-state.json"))
        << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
