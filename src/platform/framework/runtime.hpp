// The asynchronous runtime: a fixed pool of workers for short computations
// and a growing pool for everything that waits (file reads, child waits,
// blocking HTTP, locks, asynchronous command bodies). The fixed pool starts
// a worker when a task finds none idle, up to its size, so a program that
// computes little never has them all; the blocking pool starts a thread
// whenever none is idle, so a wait never holds back other work; a fixed
// worker must never wait.
//
// End of life: the pools' state is shared with their threads. Destroying the
// runtime (a function-static one at exit, say) wakes the idle threads, which
// then end; a task that is still running keeps the state alive until it
// returns, and queued tasks that never started are dropped.
#pragma once

#include "base/result.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

namespace quon_lumora::platform {

using Task = std::function<void()>;

// The words for an exception that ended a task ("unknown exception" for one
// that is not a std::exception).
std::string describe_task_failure(const std::exception_ptr& failure);

class Runtime {
public:
    explicit Runtime(std::size_t workers = default_worker_count());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    static std::size_t default_worker_count();

    // Runs `task` on a worker. An exception it throws is logged and ends the
    // task, never the process.
    void spawn(Task task);

    // Runs `task` on the blocking pool; fails with the system's text when no
    // thread can be started for it (the task is then not queued).
    Status try_spawn_blocking(Task task);
    // The same, for callers that hand their own completion to the task; a
    // task that cannot start is logged and dropped.
    void spawn_blocking_detached(Task task);

    // `f` on the blocking pool; its value, or its exception, through the
    // future. A pool that cannot start a thread gives a future that holds
    // a std::system_error.
    template <class F>
    auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        auto started = try_spawn_blocking([promise, f = std::forward<F>(f)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise->set_value();
                } else {
                    promise->set_value(f());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (!started) {
            promise->set_exception(std::make_exception_ptr(
                std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), started.error())));
        }
        return future;
    }

    // Runs `f` on the blocking pool and waits for its value; on a thread of
    // the blocking pool it simply runs `f`, as waiting there is free.
    template <class F>
    auto block_on(F&& f) -> std::invoke_result_t<F> {
        if (on_blocking_pool()) return std::forward<F>(f)();
        return spawn_blocking(std::forward<F>(f)).get();
    }

    // Whether the calling thread belongs to a runtime's blocking pool.
    static bool on_blocking_pool();

private:
    struct Pool {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Task> queue;
        std::size_t idle = 0;
        // The fixed pool's threads started so far, and its size.
        std::size_t threads = 0;
        std::size_t limit = 0;
        bool stopping = false;
    };
    struct State {
        Pool workers;
        Pool blocking;
    };

    static void worker_loop(std::shared_ptr<State> state, Pool& pool, bool grows);

    std::shared_ptr<State> state_;
};

// Starts a detached thread with a name (cut to the 15 bytes Linux keeps).
// Fails with the system's text when no thread can be started, so that a
// caller can answer an error instead of ending the process.
Status start_named_thread(const std::string& name, Task body, std::size_t stack_bytes = 0);

}  // namespace quon_lumora::platform
