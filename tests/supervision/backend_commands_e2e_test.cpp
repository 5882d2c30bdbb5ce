// The record's command through the real dispatcher of the headless shell.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora {
namespace {

TEST(BackendCommands, NativePathLeasesAreNotUsableWithoutAStartedBackend) {
    testing::HeadlessApp app;
    auto answer = app.call("native_path_leases_usable");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], false);
    app.close_stdin();
    EXPECT_TRUE(app.wait_exit());
}

}  // namespace
}  // namespace quon_lumora
