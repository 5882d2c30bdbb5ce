// Plain child processes a test starts and must not leave behind.
#pragma once

#include "platform/posix/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::testing {

// A child that is killed (SIGKILL) and reaped when it goes away, unless it
// has been reaped already.
struct RunningChild {
    posix::Child child;

    explicit RunningChild(posix::Child c) : child(std::move(c)) {}
    RunningChild(RunningChild&&) = default;
    ~RunningChild() { reap(); }

    void reap();
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
};

// Starts `program` with `args`, its output discarded; the test fails when
// it cannot.
posix::Child spawn_quiet(const std::filesystem::path& program, std::vector<std::string> args);

// Waits, 30 s at most, until /proc shows `pid` running `program` (the exec
// has happened, so what is judged by the executable names it).
bool wait_exec(std::uint32_t pid, const std::filesystem::path& program);

// What a program run to its end printed on stdout and its exit code; -1
// when it could not start or ended by a signal.
struct ProgramOutcome {
    int code = -1;
    std::string output;
};

// Runs `program` (looked up in PATH) with `args` to its end, in `cwd` when
// given; stderr goes to the test's own. Output past 4 MiB, or still coming
// after `limit`, is not read.
ProgramOutcome run_to_end(const std::string& program, std::vector<std::string> args,
                          std::optional<std::filesystem::path> cwd = std::nullopt,
                          std::chrono::seconds limit = std::chrono::seconds(240));

// The programs as the package has them (the test build's copies without its
// test switches), each with the name it answers to.
struct ProgramUnderTest {
    std::filesystem::path path;
    std::string name;
};
std::vector<ProgramUnderTest> product_programs();

// Runs `program` to its end with no display of any kind, no runtime or
// configuration folder given, and HOME in `home`.
ProgramOutcome run_without_display(const std::filesystem::path& program, const std::filesystem::path& home,
                                   std::vector<std::string> args);

}  // namespace quon_lumora::testing
