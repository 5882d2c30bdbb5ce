/*
 * Copies a script and the modules it imports into a temporary folder, runs node on the copy and
 * returns its exit result with the combined output.
 */
#include "support/node_probe.hpp"

#include "platform/posix/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>

namespace quon_lumora::testing {

namespace fs = std::filesystem;

NodeRun run_interface_script(const std::string& script, const std::vector<std::string>& modules) {
    TempDir dir("ql-node");
    const fs::path source(QUON_LUMORA_SOURCE_DIR);
    // The interface's modules are plain ES modules; node needs to be told.
    for (const auto& name : modules) fs::copy_file(source / "frontend/assets" / name, dir / name);
    const fs::path copied = dir / fs::path(script).filename();
    fs::copy_file(source / "tests" / script, copied);
    write_text(dir / "package.json", R"({"type":"module"})");

    posix::SpawnOptions options;
    options.program = "node";
    options.args = {copied.string()};
    options.stderr_mode = posix::Stdio::Pipe;
    auto child = posix::spawn(options);
    if (!child) return {false, child.error()};
    // Both reads share this one deadline, so together they get 60 seconds and not 60 each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto out = posix::read_until(child->stdout_pipe.get(), deadline, 1 << 20);
    auto err = posix::read_until(child->stderr_pipe.get(), deadline, 1 << 20);
    auto status = child->wait();
    // A failed wait counts as no success; the output is returned either way, so a failing test can
    // show it.
    return {status && status->success(), out.data + err.data};
}

}  // namespace quon_lumora::testing
