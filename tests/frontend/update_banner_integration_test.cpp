// The update banner's flow in the web interface, run by node against a
// scripted shell (update_flow_probe.mjs).
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(UpdateBanner, StepsInOrderWithTheirFailureBranches) {
    const auto run = run_interface_script("frontend/update_flow_probe.mjs", {"update.js", "ipc.js"});
    EXPECT_TRUE(run.success) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
