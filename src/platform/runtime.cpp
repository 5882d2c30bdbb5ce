/*
 * Runs queued tasks on detached threads. Both pools share worker_loop: the fixed one waits for
 * work without limit, while the blocking one gains threads on demand and loses them after an idle
 * spell. Each pool's mutex guards its queue and its idle count, and that count decides whether a
 * blocking task wakes a thread or starts one. The threads hold a plain pointer to the Runtime, so
 * it must outlive them.
 */
#include "platform/runtime.hpp"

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
        // pthread_setname_np refuses a longer name outright instead of cutting it.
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
    // The new thread owns this once pthread_create succeeds, and run_thread frees it; on failure
    // it is deleted below.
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

std::size_t Runtime::default_worker_count() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
        std::thread([this] { worker_loop(workers_, false); }).detach();
    }
}

void Runtime::spawn(Task task) {
    {
        std::lock_guard lock(workers_.mutex);
        workers_.queue.push_back(std::move(task));
    }
    workers_.ready.notify_one();
}

void Runtime::spawn_blocking_detached(Task task) {
    bool start_thread = false;
    {
        std::lock_guard lock(blocking_.mutex);
        blocking_.queue.push_back(std::move(task));
        // Compares with the whole queue, because a thread already notified still counts as idle
        // until it gets the mutex. With one idle thread and one task still queued, a second task
        // makes 1 < 2 and starts a thread.
        start_thread = blocking_.idle < blocking_.queue.size();
    }
    if (start_thread) {
        std::thread([this] { worker_loop(blocking_, true); }).detach();
    } else {
        blocking_.ready.notify_one();
    }
}

void Runtime::worker_loop(Pool& pool, bool grows) {
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        bool have_work = true;
        if (grows) {
            have_work = pool.ready.wait_for(lock, blocking_idle_limit, [&] { return !pool.queue.empty(); });
        } else {
            pool.ready.wait(lock, [&] { return !pool.queue.empty(); });
        }
        --pool.idle;
        // The wait timed out with the queue empty and the mutex is still held, so no task can slip
        // in between this check and the count just lowered.
        if (!have_work) return;
        Task task = std::move(pool.queue.front());
        pool.queue.pop_front();
        // The task runs unlocked, so it can itself queue work on this pool and other threads can
        // take tasks meanwhile.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace quon_lumora::platform
