// The asynchronous runtime: a fixed pool of workers for asynchronous command
// bodies and a growing pool for blocking work (file reads, child waits,
// blocking HTTP). A body that must wait moves the wait to the blocking pool,
// which starts a thread whenever none is idle, so such waits never starve.
#pragma once

#include "result.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace quon_lumora::platform {

using Task = std::function<void()>;

class Runtime {
public:
    explicit Runtime(std::size_t workers = default_worker_count());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Threads are detached: the process exits from inside its event loop,
    // and work that is still running then simply ends with the process.
    ~Runtime() = default;

    static std::size_t default_worker_count();

    // Runs `task` on a worker.
    void spawn(Task task);

    // Runs `task` on the blocking pool.
    void spawn_blocking_detached(Task task);

    template <class F>
    auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        spawn_blocking_detached([promise, f = std::forward<F>(f)]() mutable {
            if constexpr (std::is_void_v<R>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        });
        return future;
    }

    // Runs `f` on the blocking pool and waits for its value.
    template <class F>
    auto block_on(F&& f) -> std::invoke_result_t<F> {
        return spawn_blocking(std::forward<F>(f)).get();
    }

private:
    struct Pool {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Task> queue;
        std::size_t idle = 0;
    };

    void worker_loop(Pool& pool, bool grows);

    Pool workers_;
    Pool blocking_;
};

// Starts a detached thread with a name (cut to the 15 bytes Linux keeps).
// Fails with the system's text when no thread can be started, so that a
// caller can answer an error instead of ending the process.
Status start_named_thread(const std::string& name, Task body, std::size_t stack_bytes = 0);

}  // namespace quon_lumora::platform
