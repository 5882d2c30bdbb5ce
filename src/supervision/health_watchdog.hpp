// The health watchdog: one task per started or adopted backend that checks
// it over loopback HTTP every 15 s, tolerates its start-up (300 s grace,
// cut short by a healthy answer that is not warming), a backend that is
// still warming and slow answers of one last seen generating, and declares
// it dead when it never validates a port or stops answering: the terminal
// reason goes to diagnostics, a spawned backend is stopped, an adopted one
// forgotten, and the page gets "server-crashed".
//
// The decisions are a state machine (`HealthWatchdogMachine`) fed with what
// the loop observes: the record at each tick and the probe results. The
// loop (`run_health_watchdog`) only sleeps, reads, probes and carries out
// what the machine decides, so the rules are tested without waiting.
//
// The record's lock is held only for short reads, never across a probe or
// a sleep.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/framework/app.hpp"
#include "supervision/port_validation.hpp"
#include "supervision/stop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::supervision {

// The result of one watchdog probe. `inconclusive`: a failure that may only
// mean a busy backend (the plain check timed out, or an adopted backend
// answered healthy but its owner re-check failed for a reason other than an
// owner mismatch).
struct WatchdogHealth {
    bool healthy = false;
    bool warming = false;
    bool generating = false;
    bool inconclusive = false;

    bool operator==(const WatchdogHealth&) const = default;
};

// The watchdog's durations and thresholds; the defaults are the product's.
struct HealthWatchdogTimings {
    std::chrono::milliseconds interval{15000};
    std::chrono::milliseconds grace{300000};
    std::chrono::milliseconds probe_timeout{10000};
    std::chrono::milliseconds last_chance_timeout{30000};
    std::uint32_t failure_threshold = 3;
    std::uint32_t relaxed_failure_threshold = 12;
    // The stop of a spawned backend declared dead.
    StopTimings stop;
    // Whose owner file and desktop secret the adopted re-check reads; none:
    // this process's home.
    std::optional<ownership::desktop_backend_owner::OptionalHome> home;
};

// Probes `port` once. Not adopted: health rule A. Adopted: health rule A,
// then the owner-aware re-check against the record's snapshot (which must
// show this generation, adopted, an owner and this port).
WatchdogHealth check_watchdog_health(backend::BackendProcess& backend, std::uint64_t generation, std::uint16_t port,
                                     bool adopted, std::chrono::milliseconds timeout);
WatchdogHealth check_watchdog_health(backend::BackendProcess& backend, std::uint64_t generation, std::uint16_t port,
                                     bool adopted, std::chrono::milliseconds timeout,
                                     const std::optional<ownership::desktop_backend_owner::OptionalHome>& home);

// ---- the decisions ---------------------------------------------------------

enum class WatchedHandle { None, Spawned, Adopted };

// What a tick (or the in-flight re-check) finds in the record.
struct WatchdogObservation {
    bool shutdown = false;
    bool generation_current = true;
    WatchedHandle handle = WatchedHandle::None;
    std::optional<std::uint16_t> reported_port;
    // Since the watchdog started.
    std::chrono::milliseconds elapsed{0};
};

enum class WatchdogAction {
    Sleep,                      // back to the 15-second sleep
    Probe,                      // probe `port` with the normal time-out
    LastChanceProbe,            // probe `port` once more with the long time-out
    Recheck,                    // re-read the record before declaring anything
    ExitShutdown,               // "shutdown flag set"
    ExitGenerationChanged,      // another launch or adoption took over
    ExitBackendStopped,         // no handle held
    ExitChangedInFlight,        // the re-check found the backend changed
    DeclareAdoptedPortMissing,  // forget the adopted backend: "adopted_port_missing"
    DeclareMissingPort,         // stop the spawned backend: "missing_validated_port"
    DeclareUnresponsive,        // stop or forget: "unresponsive_health_check"
};

bool is_exit(WatchdogAction action);

struct WatchdogDecision {
    WatchdogAction action = WatchdogAction::Sleep;
    std::uint16_t port = 0;  // Probe, LastChanceProbe, Declare...
    bool adopted = false;    // the handle the decision is about
    bool counted = false;    // this step counted a failure
};

class HealthWatchdogMachine {
public:
    HealthWatchdogMachine(bool started, const HealthWatchdogTimings& timings);

    // After each sleep, with the record as read.
    WatchdogDecision on_tick(const WatchdogObservation& observation);
    // The answer to a Probe.
    WatchdogDecision on_probe(const WatchdogHealth& health);
    // The answer to a LastChanceProbe.
    WatchdogDecision on_last_chance(const WatchdogHealth& health);
    // After a Recheck, with the record as read again.
    WatchdogDecision on_recheck(const WatchdogObservation& observation);

    bool started() const { return started_; }
    bool last_seen_generating() const { return last_seen_generating_; }
    std::uint32_t failures() const { return failures_; }
    std::uint32_t threshold() const { return threshold_; }
    bool relaxed() const { return relaxed_; }
    bool past_grace() const { return past_grace_; }
    // Whether the latest healthy answer reported warming (for the log line).
    bool warming() const { return warming_; }
    // The latest last-chance answer rescued the backend.
    bool rescued() const { return rescued_; }

private:
    HealthWatchdogTimings timings_;
    bool started_;
    bool last_seen_generating_ = false;
    std::uint32_t failures_ = 0;
    std::uint32_t threshold_;
    bool relaxed_ = false;
    bool past_grace_ = false;
    bool warming_ = false;
    bool rescued_ = false;
    bool inconclusive_ = false;
    std::uint16_t port_ = 0;
    bool adopted_ = false;
};

// ---- the task --------------------------------------------------------------

struct HealthWatchdogInputs {
    std::shared_ptr<backend::BackendProcess> backend;
    std::shared_ptr<ShutdownFlag> shutdown;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics;  // may be null
    EventSink emit;                                                 // may be empty
    std::uint64_t generation = 0;
    // false after a start command, true after an adoption.
    bool started = false;
    HealthWatchdogTimings timings;
};

// The watchdog loop on the caller's thread, until it exits. Every exit
// releases the adopted-watchdog claim of its generation.
void run_health_watchdog(const HealthWatchdogInputs& inputs);

// Starts the watchdog on the runtime's blocking pool (its waits are long)
// with the application's shared state and events, and returns at once.
// The timings are the application's registered ones (supervision/timings.hpp).
Status spawn_health_watchdog(const platform::AppHandle& app, std::uint64_t generation, bool started);
Status spawn_health_watchdog(const platform::AppHandle& app, HealthWatchdogInputs inputs);

// Stops the backend the watchdog watched, and only that one: a spawned
// handle of `generation` is taken out and stopped as `stop_backend_inner`
// does with set-first; anything else held is left alone.
void stop_watched_backend(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                          diagnostics::DiagnosticsSnapshot* diagnostics, std::uint64_t generation,
                          const StopTimings& timings);

}  // namespace quon_lumora::supervision
