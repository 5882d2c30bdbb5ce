// Plain child processes a test starts and must not leave behind.
#pragma once

#include "platform/posix/process.hpp"

#include <cstdint>
#include <filesystem>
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

// Waits, 10 s at most, until /proc shows `pid` running `program` (the exec
// has happened, so what is judged by the executable names it).
bool wait_exec(std::uint32_t pid, const std::filesystem::path& program);

}  // namespace quon_lumora::testing
