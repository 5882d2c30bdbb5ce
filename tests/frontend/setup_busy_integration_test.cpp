// The backend-setup flow in the web interface while another process changes
// the install, run by node against a scripted shell (setup_busy_probe.mjs).
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(SetupBusyInstall, SaysSoAndChecksAgainUntilTheInstallIsFree) {
    const auto run = run_interface_script(
        "frontend/setup_busy_probe.mjs",
        {"setup.js", "setup_texts.js", "install.js", "installer_lines.js", "ipc.js", "report.js"});
    EXPECT_TRUE(run.success) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
