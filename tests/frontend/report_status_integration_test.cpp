// The status line under the setup screen's buttons, run by node against a
// scripted shell (report_status_probe.mjs).
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(ReportStatus, AStatusLineEndsWithTheNextStateChange) {
    const auto run = run_interface_script("frontend/report_status_probe.mjs", {"report.js", "ipc.js"});
    EXPECT_TRUE(run.success) << run.output;
    EXPECT_NE(run.output.find("all checks passed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
