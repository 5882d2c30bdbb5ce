// The files panel's flows in the web interface, run by node against a
// scripted shell (files_flow_probe.mjs).
#include "support/node_probe.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(FilesFlow, ImportsInChunksSavesAndRetriesARefusedLogDownloadOnce) {
    const auto run = run_interface_script("frontend/files_flow_probe.mjs", {"files.js", "attachments.js", "ipc.js"});
    EXPECT_TRUE(run.success) << run.output;
    EXPECT_NE(run.output.find("all checks passed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quon_lumora::testing
