/*
 * Starts programs for the tests through posix::spawn and sees them to their end. A program is
 * either run whole, with its stdout collected by run_to_end, or left running for a RunningChild to
 * kill. run_without_display goes through run_to_end with `env` in front. wait_exec covers the gap
 * between a spawn and the moment the new process shows its own executable.
 */
#include "support/running_child.hpp"

#include "support/eventually.hpp"

#include "backend/process_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace quon_lumora::testing {

void RunningChild::reap() {
    // A child that has a status was already waited for, and its pid may belong to another process
    // by now, so it gets no signal.
    if (child.pid() > 0 && !child.status()) {
        (void)child.signal(SIGKILL);
        (void)child.wait();
    }
}

posix::Child spawn_quiet(const std::filesystem::path& program, std::vector<std::string> args) {
    posix::SpawnOptions options;
    options.program = program.string();
    options.args = std::move(args);
    options.stdout_mode = posix::Stdio::Null;
    options.stderr_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

ProgramOutcome run_to_end(const std::string& program, std::vector<std::string> args,
                          std::optional<std::filesystem::path> cwd, std::chrono::seconds limit) {
    posix::SpawnOptions spawn;
    spawn.program = program;
    spawn.args = std::move(args);
    if (cwd) spawn.cwd = *cwd;
    spawn.stderr_mode = posix::Stdio::Inherit;
    auto child = posix::spawn(spawn);
    if (!child) return {};
    // Reading comes before the wait, because a child that fills the pipe would block in its write
    // and never exit. The deadline is fixed once, so `limit` covers the whole read and not each
    // piece.
    auto output = posix::read_until(child->stdout_pipe.get(), std::chrono::steady_clock::now() + limit, 1 << 22);
    auto status = child->wait();
    return ProgramOutcome{status && status->code() ? *status->code() : -1, output.data};
}

bool wait_exec(std::uint32_t pid, const std::filesystem::path& program) {
    // Symbolic links are resolved because /proc names the real file. canonical throws when
    // `program` does not exist.
    const auto wanted = std::filesystem::canonical(program).string();
    return eventually([&] { return backend::process_identity::executable_path(pid) == wanted; });
}

std::vector<ProgramUnderTest> product_programs() {
    const std::filesystem::path product = std::filesystem::path(QUON_LUMORA_HEADLESS_BIN).parent_path() / "product";
    std::vector<ProgramUnderTest> all = {{product / "quon-lumora-headless", "quon-lumora-headless"}};
#ifdef QUON_LUMORA_GTK_BIN
    all.push_back({product / "quon-lumora", "quon-lumora"});
#endif
    return all;
}

ProgramOutcome run_without_display(const std::filesystem::path& program, const std::filesystem::path& home,
                                   std::vector<std::string> args) {
    // env takes its options first, then assignments, then the program, so `args` must come last:
    // {"--help"} gives `env -u DISPLAY ... HOME=<home> <program> --help`.
    std::vector<std::string> argv = {"-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-u",
                                     "XDG_RUNTIME_DIR",
                                     "-u",
                                     "XDG_CONFIG_HOME",
                                     "HOME=" + home.string(),
                                     program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_end("env", std::move(argv), std::nullopt, std::chrono::seconds(60));
}

}  // namespace quon_lumora::testing
