// The backend-setup screen's flows in the web interface, run by node against
// a scripted shell (setup_flow_probe.mjs).
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(SetupFlow, SaysHowTheBackendEndedAndInstallsPackagesOrNamesTheCommand) {
    const auto run = run_interface_script(
        "frontend/setup_flow_probe.mjs",
        {"setup.js", "setup_texts.js", "install.js", "installer_lines.js", "ipc.js", "report.js"});
    EXPECT_TRUE(run.success) << run.output;
    EXPECT_NE(run.output.find("all checks passed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
