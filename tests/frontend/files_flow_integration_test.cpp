// The files panel's flows in the web interface, run by node against a
// scripted shell (files_flow_probe.mjs).
#include "platform/posix/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

TEST(FilesFlow, ImportsInChunksSavesAndRetriesARefusedLogDownloadOnce) {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    TempDir dir("ql-files-flow");
    const fs::path source(QUON_LUMORA_SOURCE_DIR);
    // The interface's modules are plain ES modules; node needs to be told.
    for (const char* name : {"files.js", "attachments.js", "ipc.js"}) fs::copy_file(source / "frontend/assets" / name, dir / name);
    fs::copy_file(source / "tests/frontend/files_flow_probe.mjs", dir / "files_flow_probe.mjs");
    write_text(dir / "package.json", R"({"type":"module"})");

    posix::SpawnOptions options;
    options.program = "/usr/bin/node";
    options.args = {(dir / "files_flow_probe.mjs").string()};
    options.stderr_mode = posix::Stdio::Pipe;
    auto child = posix::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto out = posix::read_until(child->stdout_pipe.get(), deadline, 1 << 20);
    auto err = posix::read_until(child->stderr_pipe.get(), deadline, 1 << 20);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << out.data << err.data;
    EXPECT_NE(out.data.find("all checks passed"), std::string::npos) << out.data << err.data;
}

}  // namespace
}  // namespace quon_lumora::testing
