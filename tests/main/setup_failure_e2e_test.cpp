// A set-up hook that fails ends the headless program the way any end of its
// loop does: the exit steps run (the window state is saved), and the
// failure is the report, in the log and on standard error, with the
// start-up failure status.
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

TEST(SetupFailure, EndsTheLoopRunsTheExitStepsAndReportsTheFailure) {
    HeadlessOptions options;
    options.env["QUON_LUMORA_TEST_SETUP_FAILURE"] = "the tray could not be created";
    HeadlessApp app(options);
    auto status = app.wait_exit();
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 101) << app.stderr_text();

    const std::string report = "error while running the application set-up: the tray could not be created\n";
    EXPECT_NE(app.stderr_text().find(report), std::string::npos) << app.stderr_text();
    const std::string log = read_text(app.lumora_dir() / "tauri.log");
    EXPECT_NE(log.find("[ERROR] The application set-up failed: the tray could not be created\n"), std::string::npos)
        << log;
    // The window-state plug-in's exit step.
    EXPECT_TRUE(fs::exists(app.home() / ".config" / "ai.quon.lumora" / ".window-state.json")) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
