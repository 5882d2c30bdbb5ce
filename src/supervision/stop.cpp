/*
 * Stops the backend this application holds, by signals to the process group if it was spawned and
 * by an HTTP request to its port if it was adopted. The record is read and changed under its
 * mutex, while the slow waiting happens outside it on a taken handle or a copy. A spawned backend
 * leaves the record at once and stays in the `stopping` list until its stop ends, which
 * `stop_finished` announces. An adopted one stays in the record until its port closes, so a
 * refused stop leaves it there. The owner file is removed only if it still names the backend being
 * stopped.
 */
#include "supervision/stop.hpp"

#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/state.hpp"
#include "ownership/control_client.hpp"

#include <csignal>
#include <cstdint>
#include <limits>
#include <thread>

namespace quon_lumora::supervision {

namespace owner = ownership::desktop_backend_owner;
using Clock = std::chrono::steady_clock;

void record_intentional_stop(diagnostics::DiagnosticsSnapshot& diagnostics) {
    diagnostics::record_backend_intentional_stop(diagnostics);
}

// Pass the record unless no launch can interfere. The function takes its mutex itself, and
// std::mutex is not recursive, so a caller that already holds it would deadlock.
void remove_owner_file_if_unchanged(const owner::BackendOwnerState& state, backend::BackendProcess* backend) {
    // Under the record's lock, a launch of this process cannot write its new
    // owner file between the check and the removal.
    std::unique_lock<std::mutex> lock;
    if (backend != nullptr) lock = std::unique_lock(backend->mutex);
    auto current = owner::read_metadata(state.path);
    if (!current || !*current) return;  // gone, or unreadable: nothing of ours to remove
    const auto& on_disk = **current;
    // Token and pid must both match. If the stopped backend had pid 4100 and the file now says
    // 4200, a newer backend wrote it and the file stays.
    if (on_disk.token != state.metadata.token || on_disk.backend_pid != state.metadata.backend_pid) return;
    owner::remove_metadata_file(state.path);
}

namespace {

void remove_owner_if_present(const std::optional<owner::BackendOwnerState>& state, backend::BackendProcess* backend) {
    if (state) remove_owner_file_if_unchanged(*state, backend);
}

// After SIGKILL to the group: the members are gone within moments; wait a
// bounded while so the port and files they held are released.
void wait_for_group_gone(pid_t pgid, const StopTimings& timings) {
    const auto deadline = Clock::now() + timings.group_kill_wait;
    auto pause = std::chrono::milliseconds(1);
    // The loop ends at the deadline even if members remain, and callers are not told which
    // happened. The pauses run 1, 2, 4, 8, 16 and then 20 ms, so a quick end is noticed quickly
    // without a busy loop.
    while (posix::process_group_has_live_members(pgid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// The leader has exited: members of its group that got SIGTERM with it have
// what is left of the poll budget to end, then the group is killed. The
// group id cannot be handed to a new process while any member lives.
void end_remaining_group_members(pid_t pgid, int polls_left, const StopTimings& timings) {
    for (int i = 0; i < polls_left; ++i) {
        if (!posix::process_group_has_live_members(pgid)) return;
        std::this_thread::sleep_for(timings.poll_interval);
    }
    // One more look after the last sleep, which also serves as the sole look when no polls are
    // left. Without it a group that ended during that sleep would be reported and killed.
    if (!posix::process_group_has_live_members(pgid)) return;
    log::warn("Backend process group still has running members after the leader exited, killing group (pid {})", pgid);
    ::killpg(pgid, SIGKILL);
    wait_for_group_gone(pgid, timings);
}

// A copy of the adopted handle with the record's generation, so that the network calls run without
// the record's lock.
struct AdoptedCopy {
    backend::OwnedBackendHandle::Adopted handle;
    std::uint64_t record_generation = 0;
};

// No signal is sent here: the backend is asked over HTTP and its closed port is taken as the end.
// Must be called without the record's mutex, which is locked further down.
Status stop_adopted_backend(backend::BackendProcess& backend, const AdoptedCopy& adopted, const StopTimings& timings) {
    const auto& held = adopted.handle;
    const std::uint16_t port = held.port;
    log::info("Stopping adopted desktop-owned backend on exact port {} (pid {})", port, held.pid);

    const owner::OptionalHome home = timings.home ? *timings.home : diagnostics::home_dir();
    std::string_view failure;
    // Ownership is proved before the shutdown request goes out; otherwise a different server that
    // has since taken the port would be told to stop.
    if (!owner::verifies_exact_port_blocking(held.owner, port)) {
        failure = adopted_ownership_refusal_text;
    } else if (auto shutdown = owner::exact_port_http_shutdown_blocking(port, home); !shutdown) {
        log::warn("{} exact-port HTTP shutdown failed on port {}: {}", "Adopted backend", port, shutdown.error());
        failure = adopted_shutdown_refusal_text;
    } else {
        log::info("{} exact-port HTTP shutdown requested on port {}", "Adopted backend", port);
        const auto deadline = Clock::now() + timings.port_close_wait;
        while (Clock::now() < deadline) {
            if (!owner::loopback_port_open(port, timings.port_probe_timeout)) {
                // This comes before the lock below because it takes the same mutex itself;
                // swapping the two lines would deadlock.
                remove_owner_file_if_unchanged(held.owner, &backend);
                std::lock_guard lock(backend.mutex);
                if (backend.handle) {
                    const auto* current = backend.handle->as_adopted();
                    // The record may have changed while the lock was free. It is cleared only if
                    // it still holds the backend that was copied; a newer one keeps its handle,
                    // port, log and watchdog generation.
                    if (current != nullptr && current->same_backend(held)) {
                        backend.handle.reset();
                        backend.reported_port.reset();
                        backend.backend_log.reset();
                        backend.adopted_watchdog_generation.reset();
                    }
                }
                return {};
            }
            std::this_thread::sleep_for(timings.port_probe_interval);
        }
        // The request was accepted but the port stayed open for the whole wait, which gets the
        // same text as a request that failed.
        failure = adopted_shutdown_refusal_text;
    }

    // Last look: a backend that went away on its own needs no stop.
    if (!owner::loopback_port_open(port, timings.port_probe_timeout)) {
        backend::clear_adopted_backend_if_current(backend, adopted.record_generation, port,
                                                  "adopted port disappeared during stop");
        return {};
    }
    return fail(std::string(failure));
}

}  // namespace

void stop_spawned_backend(posix::Child child, const std::optional<owner::BackendOwnerState>& state, std::uint32_t pid,
                          backend::BackendProcess* backend) {
    stop_spawned_backend(std::move(child), state, pid, backend, StopTimings{});
}

// Takes the child over, sends SIGTERM to its group, polls for the leader's exit and falls back to
// SIGKILL. The pid must be that of the group's leader, because it doubles as the group id. With a
// record passed, its mutex must be free.
void stop_spawned_backend(posix::Child child, const std::optional<owner::BackendOwnerState>& state, std::uint32_t pid,
                          backend::BackendProcess* backend, const StopTimings& timings) {
    log::info("Stopping spawned backend process group (pid {})", pid);

    // Beyond the signed range the cast below would go negative. A pid of 4294967295 would become
    // -1, and its negation would send SIGTERM to process 1. Such a child is killed through its own
    // handle, without a group signal.
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        log::warn("PID {} exceeds i32 range, using direct kill", pid);
        may_fail(child.signal(SIGKILL), "a child that has already ended needs no signal");
        may_fail(child.wait(), "a child that cannot be waited for is not ours to reap any more");
        remove_owner_if_present(state, backend);
        return;
    }

    const auto pgid = static_cast<pid_t>(pid);
    (void)::kill(-pgid, SIGTERM);

    for (int poll = 0; poll < timings.poll_count; ++poll) {
        auto exited = child.try_wait();
        if (!exited) {
            log::warn("Error polling {} process: {}", "Backend", exited.error());
            // A failed poll says nothing about whether the child still runs, so the code goes
            // straight to the forced kill.
            break;
        }
        if (*exited) {
            log::info("{} exited with status: {}", "Backend", (*exited)->to_string());
            // The remaining members share the leader's budget. With a poll count of 50 and the
            // leader gone at poll 10, ten sleeps are used up and 40 remain, so the total stays at
            // 50.
            end_remaining_group_members(pgid, timings.poll_count - poll, timings);
            remove_owner_if_present(state, backend);
            return;
        }
        std::this_thread::sleep_for(timings.poll_interval);
    }

    log::warn("Backend did not exit gracefully, force killing group (pid {})", pid);
    (void)::killpg(pgid, SIGKILL);
    // Collects the leader, which the group kill does not do. The owner file goes last, after the
    // bounded wait for the rest of the group.
    may_fail(child.wait(), "a child that cannot be waited for is not ours to reap any more");
    wait_for_group_gone(pgid, timings);
    remove_owner_if_present(state, backend);
    log::info("Backend process group forcefully stopped");
}

// The caller must hold the record's mutex and have checked that the handle is a spawned one; an
// empty or adopted handle would be dereferenced here unchecked. Moving the handle out and listing
// the stop under one lock leaves no moment in which the backend appears in neither place.
backend::OwnedBackendHandle::Spawned take_spawned_for_stop(backend::BackendProcess& backend) {
    backend::OwnedBackendHandle::Spawned taken = std::move(*backend.handle->as_spawned());
    backend::StoppingBackend stopping{taken.pid, taken.reported_port, taken.owner};
    // A backend stopped before it reported a port is listed with the port it was asked to use, if
    // owner state exists.
    if (!stopping.port && taken.owner) stopping.port = taken.owner->metadata.requested_port;
    backend.stopping.push_back(std::move(stopping));
    backend.handle.reset();
    backend.reported_port.reset();
    backend.backend_log.reset();
    backend.adopted_watchdog_generation.reset();
    return taken;
}

void stop_taken_spawned(backend::BackendProcess& backend, backend::OwnedBackendHandle::Spawned taken,
                        const StopTimings& timings) {
    // The entry goes on every way out, so no launch waits for a stop that is over.
    struct EndEntry {
        backend::BackendProcess& backend;
        // The pid is held by value, so the destructor does not depend on the handle that is moved
        // away below.
        std::uint32_t pid;
        ~EndEntry() {
            {
                // The inner braces release the mutex before the notification, so a woken waiter
                // does not run straight into a held lock. If finish_stops_in_progress has already
                // erased the entry, nothing matches and that does no harm.
                std::lock_guard lock(backend.mutex);
                std::erase_if(backend.stopping, [this](const auto& s) { return s.pid == pid; });
            }
            backend.stop_finished.notify_all();
        }
    } end_entry{backend, taken.pid};
    // The guard object above is destroyed after this call returns, so the entry stays listed until
    // the owner file has been dealt with.
    stop_spawned_backend(std::move(taken.child), taken.owner, taken.pid, &backend, timings);
}

void finish_stops_in_progress(backend::BackendProcess& backend, const StopTimings& timings) {
    std::vector<backend::StoppingBackend> left;
    {
        std::lock_guard lock(backend.mutex);
        // A copy is taken so that the signals below are sent without holding the lock that the
        // running stops need in order to finish.
        left = backend.stopping;
    }
    if (left.empty()) return;
    for (const auto& stopping : left) {
        log::warn("Backend still stopping at exit, force killing group (pid {})", stopping.pid);
        (void)::killpg(static_cast<pid_t>(stopping.pid), SIGKILL);
    }
    // Their stops see the exit at their next poll, remove the owner files
    // and end; one that does not within the bound is finished here.
    const auto bound = timings.group_kill_wait + 2 * timings.poll_interval;
    {
        std::unique_lock lock(backend.mutex);
        // The wait gives up the mutex while it sleeps, which lets the other stops erase their
        // entries. With a group wait of 2000 ms and a poll interval of 100 ms the bound is 2200
        // ms, and an empty list ends it sooner.
        backend.stop_finished.wait_for(lock, bound, [&] { return backend.stopping.empty(); });
        // Read again because some stops may have ended in the meantime; what is still listed gets
        // the steps its own stop did not reach.
        left = backend.stopping;
    }
    for (const auto& stopping : left) {
        wait_for_group_gone(static_cast<pid_t>(stopping.pid), timings);
        remove_owner_if_present(stopping.owner, &backend);
        {
            std::lock_guard lock(backend.mutex);
            std::erase_if(backend.stopping, [&](const auto& s) { return s.pid == stopping.pid; });
        }
        backend.stop_finished.notify_all();
    }
}

Status stop_backend_inner(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                          diagnostics::DiagnosticsSnapshot* diagnostics, bool set_first) {
    return stop_backend_inner(backend, shutdown, diagnostics, set_first, StopTimings{});
}

// With `set_first` the shutdown flag is raised before the stop and put back if it fails; without
// it the flag is raised only after success. Must be called without the record's mutex.
Status stop_backend_inner(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                          diagnostics::DiagnosticsSnapshot* diagnostics, bool set_first, const StopTimings& timings) {
    const bool earlier = shutdown.value.load(std::memory_order_acquire);
    if (set_first) shutdown.value.store(true, std::memory_order_release);
    if (diagnostics != nullptr) record_intentional_stop(*diagnostics);

    std::optional<backend::OwnedBackendHandle::Spawned> spawned;
    std::optional<AdoptedCopy> adopted;
    {
        std::lock_guard lock(backend.mutex);
        // Set even when no backend is held, and not taken back here when the stop fails.
        backend.stop_requested = true;
        if (backend.handle) {
            if (backend.handle->as_spawned() != nullptr) {
                spawned = take_spawned_for_stop(backend);
            } else {
                // The adopted handle is copied, not moved: its stop can be refused, and the record
                // must then still hold it.
                adopted = AdoptedCopy{*backend.handle->as_adopted(), backend.generation};
            }
        }
    }

    // The default value is success, so a stop with no backend held succeeds. A spawned stop
    // reports no failure either, which leaves the adopted path as the one that can fail.
    Status result;
    if (spawned) {
        stop_taken_spawned(backend, std::move(*spawned), timings);
    } else if (adopted) {
        result = stop_adopted_backend(backend, *adopted, timings);
    }

    if (result && !set_first) shutdown.value.store(true, std::memory_order_release);
    // Restores the value read at the start, not plain false. If an earlier stop had already raised
    // the flag, a refusal now leaves it raised.
    if (!result && set_first) shutdown.value.store(earlier, std::memory_order_release);
    return result;
}

Status stop_server(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                   diagnostics::DiagnosticsSnapshot* diagnostics) {
    log::info("stop_server command called");
    return stop_backend_inner(backend, shutdown, diagnostics, true);
}

}  // namespace quon_lumora::supervision
