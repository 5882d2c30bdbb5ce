// The installer's marker lines as the web interface's log shows them, run
// by node (installer_lines_probe.mjs).
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(InstallerLines, MarkersGiveWayToTheirWords) {
    const auto run = run_interface_script("frontend/installer_lines_probe.mjs", {"installer_lines.js"});
    EXPECT_TRUE(run.success) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
