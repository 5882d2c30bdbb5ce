// The runtime's pools: waits never starve new work, exceptions end a task and
// not the process, and a program that keeps a runtime to the end exits.
#include "platform/framework/runtime.hpp"
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <csignal>

namespace quon_lumora::platform {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait on until the test opens it. Tasks hold it by a
// shared pointer and the test waits for every one to have left, so no task
// touches it after the test has ended.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    int left = 0;

    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        ++left;
        changed.notify_all();
    }
    bool wait_for_waiters(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return waiting >= count; });
    }
    bool release_and_wait_for_leavers(int count) {
        std::unique_lock lock(mutex);
        open = true;
        changed.notify_all();
        return changed.wait_for(lock, 20s, [&] { return left >= count; });
    }
};

TEST(Runtime, WaitingTasksNeverHoldBackNewWork) {
    Runtime runtime(2);
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 64; ++i) runtime.spawn_blocking_detached([gate] { gate->wait(); });
    ASSERT_TRUE(gate->wait_for_waiters(64));
    auto answer = runtime.spawn_blocking([] { return 42; });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 42);
    // The fixed workers are free as well.
    std::promise<bool> ran;
    runtime.spawn([&] { ran.set_value(true); });
    auto ran_future = ran.get_future();
    ASSERT_EQ(ran_future.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(gate->release_and_wait_for_leavers(64));
}

// The threads of this process that carry `name`.
int threads_named(const std::string& name) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// A runtime nobody gives work has no fixed workers; work starts them, all
// of them at once when it comes at once, and never more than the pool's
// size, the rest of the work waiting its turn.
TEST(Runtime, TheFixedPoolStartsItsWorkersAsWorkComes) {
    // An earlier test's workers end once their runtime has gone.
    ASSERT_TRUE(testing::eventually([] { return threads_named("runtime-worker") == 0; }));
    Runtime runtime(3);
    EXPECT_EQ(threads_named("runtime-worker"), 0);
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 3; ++i) runtime.spawn([gate] { gate->wait(); });
    ASSERT_TRUE(gate->wait_for_waiters(3));
    std::promise<void> fourth;
    runtime.spawn([&] { fourth.set_value(); });
    EXPECT_EQ(threads_named("runtime-worker"), 3);
    EXPECT_TRUE(gate->release_and_wait_for_leavers(3));
    EXPECT_EQ(fourth.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(threads_named("runtime-worker"), 3);
}

TEST(Runtime, BlockOnInsideTheBlockingPoolRunsInPlace) {
    Runtime runtime(1);
    auto nested = runtime.spawn_blocking([&] {
        const auto outer = std::this_thread::get_id();
        return runtime.block_on([&] { return Runtime::on_blocking_pool() && std::this_thread::get_id() == outer; });
    });
    ASSERT_EQ(nested.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(nested.get());
    EXPECT_FALSE(Runtime::on_blocking_pool());
}

TEST(Runtime, AnExceptionEndsItsTaskAndReachesTheCaller) {
    Runtime runtime(1);
    auto failed = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    ASSERT_EQ(failed.wait_for(20s), std::future_status::ready);
    try {
        failed.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk on fire");
    }
    EXPECT_EQ(describe_task_failure(std::make_exception_ptr(std::runtime_error("x"))), "x");
    EXPECT_EQ(describe_task_failure(std::make_exception_ptr(7)), "unknown exception");
    // Detached tasks that throw leave both pools working.
    runtime.spawn([] { throw std::logic_error("worker"); });
    runtime.spawn_blocking_detached([] { throw 3; });
    std::promise<void> after;
    runtime.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(runtime.spawn_blocking([] { return 1; }).get(), 1);
}

// The body of the child below: a function-static runtime with idle workers,
// idle blocking threads and one task still running when the process ends.
TEST(Runtime, ChildKeepsARuntimeToTheEnd) {
    if (std::getenv("QUON_LUMORA_RUNTIME_EXIT_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of the test below";
    static Runtime runtime(4);
    for (int i = 0; i < 8; ++i) runtime.spawn_blocking([i] { return i; }).get();
    // Kept alive: only the runtime's own end of life is under test.
    static Gate& never = *new Gate;
    runtime.spawn_blocking_detached([] { never.wait(); });
    ASSERT_TRUE(never.wait_for_waiters(1));
}

TEST(Runtime, AProgramThatKeepsARuntimeExits) {
    posix::SpawnOptions options;
    options.program = std::filesystem::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=Runtime.ChildKeepsARuntimeToTheEnd"};
    auto env = posix::Environment::current();
    env.set("QUON_LUMORA_RUNTIME_EXIT_CHILD", "1");
    options.env = env;
    options.stdout_mode = posix::Stdio::Null;
    options.stderr_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status) << status.error();
    if (!*status) {
        // Only cleanup: the test has failed already.
        may_fail(child->signal(SIGKILL), "only cleanup of a test that has failed already");
        may_fail(child->wait(), "only cleanup of a test that has failed already");
        FAIL() << "the program did not exit";
    }
    EXPECT_EQ((*status)->code(), 0) << (*status)->to_string();
}

}  // namespace
}  // namespace quon_lumora::platform
