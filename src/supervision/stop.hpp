// Stopping the backend. A child this run started is stopped through its
// process group (SIGTERM, polls, then SIGKILL); a backend adopted from an
// earlier run is asked to shut down over loopback HTTP on its exact port and
// is never signalled by pid. Every stop of the held backend goes through
// `stop_backend_inner`.
//
// The record's lock is held only to read and clear fields, never across a
// signal, request, sleep or wait.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::supervision {

inline constexpr std::string_view adopted_ownership_refusal_text =
    "Refusing to stop adopted backend because ownership could not be verified";
inline constexpr std::string_view adopted_shutdown_refusal_text =
    "Adopted backend did not stop via exact-port HTTP shutdown; refusing PID fallback without verified "
    "port-to-PID binding";

// The durations of a stop; the defaults are the product's.
struct StopTimings {
    // Spawned: polls after SIGTERM before SIGKILL.
    std::chrono::milliseconds poll_interval{100};
    int poll_count = 50;
    // Adopted: how long the port may stay open after the shutdown request.
    std::chrono::milliseconds port_close_wait{5000};
    std::chrono::milliseconds port_probe_timeout{150};
    std::chrono::milliseconds port_probe_interval{100};
    // How long to wait for the group to vanish after SIGKILL.
    std::chrono::milliseconds group_kill_wait{1000};
    // Where the desktop secret is read (none: the process's home).
    std::optional<ownership::desktop_backend_owner::OptionalHome> home;
};

// Ends whatever the record holds. With `set_first`, `shutdown` is set before
// the stop and put back when the stop fails; without, it is set once the
// backend has stopped.
Status stop_backend_inner(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                          diagnostics::DiagnosticsSnapshot* diagnostics, bool set_first);
Status stop_backend_inner(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                          diagnostics::DiagnosticsSnapshot* diagnostics, bool set_first, const StopTimings& timings);

// Stops a child and its process group; cannot fail. The owner file is
// removed once the child stopped, and only while it still names this child
// (a newer launch's file stays). Pass the record, unless the caller holds its
// lock, so that the removal cannot race a launch that writes the file under
// the record's lock.
void stop_spawned_backend(posix::Child child,
                          const std::optional<ownership::desktop_backend_owner::BackendOwnerState>& owner,
                          std::uint32_t pid, backend::BackendProcess* backend = nullptr);
void stop_spawned_backend(posix::Child child,
                          const std::optional<ownership::desktop_backend_owner::BackendOwnerState>& owner,
                          std::uint32_t pid, backend::BackendProcess* backend, const StopTimings& timings);

// Takes the spawned handle out of the record for a stop and lists it among
// the stops in progress; the caller holds the record's lock and has checked that a
// spawned handle is held.
backend::OwnedBackendHandle::Spawned take_spawned_for_stop(backend::BackendProcess& backend);
// Stops a child that `take_spawned_for_stop` took, then ends its entry and
// wakes a launch waiting for it. Takes the record's lock.
void stop_taken_spawned(backend::BackendProcess& backend, backend::OwnedBackendHandle::Spawned taken,
                        const StopTimings& timings);

// The way out of the process: the children whose stops are still at work
// would outlive it with their owner files, beyond any later run's reach.
// They have had SIGTERM, so each group is killed now; the stops end within
// moments, and what is left of one is finished here. Takes the record's
// lock.
void finish_stops_in_progress(backend::BackendProcess& backend, const StopTimings& timings = {});

// Removes the owner file at `owner.path` only while it still names the same
// backend (token and backend pid); a missing or different file is left.
// Takes the record's lock when one is given.
void remove_owner_file_if_unchanged(const ownership::desktop_backend_owner::BackendOwnerState& owner,
                                    backend::BackendProcess* backend = nullptr);

// The body of IPC "stop_server", run on the caller's thread.
Status stop_server(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                   diagnostics::DiagnosticsSnapshot* diagnostics);

// The diagnostics step of a stop: marks the backend session as
// intentionally stopped.
void record_intentional_stop(diagnostics::DiagnosticsSnapshot& diagnostics);

}  // namespace quon_lumora::supervision
