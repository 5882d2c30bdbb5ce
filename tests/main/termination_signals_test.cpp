// The signal watcher in this process, with its actions recorded: the first
// signal starts the clean-up and then asks for the exit; a second one ends
// at once, even while the clean-up still runs.
#include "main/internal/termination.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

namespace quon_lumora::main {
namespace {

using namespace std::chrono_literals;

// State shared between the test and the signal actions, guarded by `mutex`; each change is
// followed by a notify so that wait() looks again. The actions hold it through a shared_ptr, so it
// lives as long as any of them does.
struct Recorded {
    std::mutex mutex;
    std::condition_variable changed;
    bool cleanup_started = false;
    bool release_cleanup = false;
    std::optional<int> exit_status;
    std::optional<int> immediate_status;

    template <class F>
    bool wait(F done) {
        // `done` runs with the mutex held and must not lock it again. After 10 seconds without
        // success this returns false, so a lost signal fails the test instead of hanging it.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

TEST(TerminationSignals, SecondSignalEndsAtOnceWhileTheFirstCleanupRuns) {
    testing::capture_log();
    auto recorded = std::make_shared<Recorded>();
    SignalActions actions;
    actions.cleanup = [recorded] {
        std::unique_lock lock(recorded->mutex);
        recorded->cleanup_started = true;
        recorded->changed.notify_all();
        // Keeps the first clean-up running until the test releases it. Waiting gives up the mutex,
        // so the other actions can still record meanwhile.
        recorded->changed.wait(lock, [&] { return recorded->release_cleanup; });
    };
    actions.exit = [recorded](int status) {
        std::lock_guard lock(recorded->mutex);
        recorded->exit_status = status;
        recorded->changed.notify_all();
    };
    // Only records the status and returns, so the process survives and the first signal's path can
    // be followed to its end.
    actions.exit_immediately = [recorded](int status) {
        std::lock_guard lock(recorded->mutex);
        recorded->immediate_status = status;
        recorded->changed.notify_all();
    };
    ASSERT_TRUE(watch_termination_signals(actions));

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(recorded->wait([&] { return recorded->cleanup_started; }));
    EXPECT_EQ(testing::count_log_lines("INFO Received Unix termination signal SIGTERM (15)"), 1u);

    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(recorded->wait([&] { return recorded->immediate_status.has_value(); }));
    // 128 plus the signal number: SIGINT is 2, so 130; SIGTERM is 15, so 143 below.
    EXPECT_EQ(*recorded->immediate_status, 130);
    EXPECT_FALSE(recorded->exit_status);
    EXPECT_EQ(testing::count_log_lines("WARN Received SIGINT (2) while cleaning up, exiting immediately"), 1u);

    {
        std::lock_guard lock(recorded->mutex);
        // The held clean-up returns only after this, and the ordinary exit follows with the first
        // signal's status, not the second's.
        recorded->release_cleanup = true;
        recorded->changed.notify_all();
    }
    ASSERT_TRUE(recorded->wait([&] { return recorded->exit_status.has_value(); }));
    EXPECT_EQ(*recorded->exit_status, 143);
}

}  // namespace
}  // namespace quon_lumora::main
