// What the backend-setup screen says for a reason code or a system error,
// run by node (setup_texts_probe.mjs): the folder or setting at fault and
// the next step, never a damaged install where nothing is installed.
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(SetupTexts, EveryReasonAUserCanCauseNamesItsFolderOrSettingAndTheNextStep) {
    const auto run = run_interface_script("frontend/setup_texts_probe.mjs", {"setup_texts.js"});
    EXPECT_TRUE(run.success) << run.output;
    EXPECT_NE(run.output.find("all checks passed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
