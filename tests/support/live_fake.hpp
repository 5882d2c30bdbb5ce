// A running fake backend server for tests that talk to it over loopback:
// started from the fake tool in a test HOME as a process-group leader with
// the owner variables of a pending owner, on a port the system chose.
#pragma once

#include "base/result.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/process.hpp"
#include "support/deadlines.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quon_lumora::testing::live_fake {

// Kills the group and reaps the leader when it goes away, unless the test
// took the child out (`release`).
class RunningFake {
public:
    RunningFake(posix::Child child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
    RunningFake(RunningFake&&) = default;
    RunningFake& operator=(RunningFake&&) = default;
    ~RunningFake();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    posix::Child& child() { return child_; }
    posix::Child release() { return std::move(child_); }

private:
    posix::Child child_;
    std::uint16_t port_ = 0;
};

// Starts `lumora --api-only -H 127.0.0.1 -p 0` and waits for its
// "TAURI_PORT=" line. Without an owner the server reports no owner block.
Result<RunningFake> start_fake_server(const fake_backend::FakeBackend& fake,
                                      const std::optional<ownership::desktop_backend_owner::PendingBackendOwner>& owner,
                                      std::chrono::milliseconds limit = quon_lumora::testing::WAIT_DEADLINE);

// The fake tool installed once in its own test HOME, for a whole suite.
struct InstalledFake {
    std::unique_ptr<TempDir> dir;
    fake_backend::FakeBackend fake;
};
Result<std::unique_ptr<InstalledFake>> install_for_suite(const std::string& prefix);

// A suite whose tests share one fake tool installed by `install_for_suite`:
// its SetUpTestSuite calls `install_suite_fake`, each test's SetUp
// `reset_suite_fake` (an empty scenario, the desktop secret "the-secret").
class SuiteFakeTest : public ::testing::Test {
protected:
    static void install_suite_fake(const std::string& prefix);
    static void TearDownTestSuite();
    static void reset_suite_fake();

    static inline std::unique_ptr<InstalledFake> installed_;
    static inline fake_backend::FakeBackend* fake_ = nullptr;
};

// A running fake whose owner file names it, as a launch of this home leaves
// it: owner identity claimed, server started with it, owner activated.
struct OwnedFake {
    RunningFake server;
    ownership::desktop_backend_owner::BackendOwnerState state;
};
Result<OwnedFake> start_owned_fake(const fake_backend::FakeBackend& fake, std::uint64_t generation);

// Waits until nothing accepts connections on the port, or the time is up.
bool wait_port_closed(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The pid of a process that has ended and been reaped.
std::uint32_t dead_pid();

}  // namespace quon_lumora::testing::live_fake
