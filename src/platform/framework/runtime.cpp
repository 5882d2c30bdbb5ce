#include "platform/framework/runtime.hpp"

#include "base/log.hpp"
#include "platform/posix/process.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace quon_lumora::platform {

namespace {

// Idle blocking threads end after this long without work.
constexpr auto blocking_idle_limit = std::chrono::seconds(10);

struct ThreadStart {
    std::string name;
    Task body;
};

void* run_thread(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    if (!start->name.empty()) {
        std::string short_name = start->name.substr(0, 15);
        pthread_setname_np(pthread_self(), short_name.c_str());
    }
    start->body();
    return nullptr;
}

}  // namespace

Status start_named_thread(const std::string& name, Task body, std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(posix::errno_text(rc));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
            pthread_attr_destroy(&attr);
            return fail(posix::errno_text(rc));
        }
    }
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &run_thread, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return fail(posix::errno_text(rc));
    }
    return {};
}

std::string describe_task_failure(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "unknown exception";
}

namespace {

thread_local bool in_blocking_pool = false;

}  // namespace

bool Runtime::on_blocking_pool() { return in_blocking_pool; }

std::size_t Runtime::default_worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

Runtime::Runtime(std::size_t workers) : state_(std::make_shared<State>()) { state_->workers.limit = workers; }

Runtime::~Runtime() {
    for (Pool* pool : {&state_->workers, &state_->blocking}) {
        {
            std::lock_guard lock(pool->mutex);
            pool->stopping = true;
        }
        pool->ready.notify_all();
    }
}

void Runtime::spawn(Task task) {
    Pool& pool = state_->workers;
    {
        std::lock_guard lock(pool.mutex);
        // A task that finds no worker idle starts one while the pool is
        // short of its size; the new thread waits for the lock held here,
        // then takes the first task. Once all are there, the task waits its
        // turn as with workers started at once.
        if (pool.idle <= pool.queue.size() && pool.threads < pool.limit) {
            auto started = start_named_thread("runtime-worker",
                                              [state = state_] { worker_loop(state, state->workers, false); });
            if (started) {
                ++pool.threads;
            } else {
                log::warn("Runtime: could not start a worker: {}", started.error());
            }
        }
        pool.queue.push_back(std::move(task));
    }
    pool.ready.notify_one();
}

Status Runtime::try_spawn_blocking(Task task) {
    Pool& pool = state_->blocking;
    std::unique_lock lock(pool.mutex);
    if (pool.idle <= pool.queue.size()) {
        // The new thread waits for the lock held here, then takes the task.
        QL_TRY(start_named_thread("runtime-blocking", [state = state_] { worker_loop(state, state->blocking, true); }));
    }
    pool.queue.push_back(std::move(task));
    lock.unlock();
    pool.ready.notify_one();
    return {};
}

void Runtime::spawn_blocking_detached(Task task) {
    if (auto started = try_spawn_blocking(std::move(task)); !started) {
        log::error("Runtime: could not start blocking work: {}", started.error());
    }
}

void Runtime::worker_loop(std::shared_ptr<State> state, Pool& pool, bool grows) {
    in_blocking_pool = grows;
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        const auto has_work = [&] { return pool.stopping || !pool.queue.empty(); };
        bool woken = true;
        if (grows) {
            woken = pool.ready.wait_for(lock, blocking_idle_limit, has_work);
        } else {
            pool.ready.wait(lock, has_work);
        }
        --pool.idle;
        if (!woken || pool.stopping) break;
        Task task = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            log::error("Runtime: a task failed: {}", describe_task_failure(std::current_exception()));
        }
        // The task's captures end here, outside the pool's lock.
        task = nullptr;
        lock.lock();
    }
    lock.unlock();
    // Dropping the last reference may end the pools; never under their lock.
    state.reset();
}

}  // namespace quon_lumora::platform
