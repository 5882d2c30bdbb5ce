/*
 * Watches one backend generation from a thread of its own until the backend goes away or is
 * declared dead. Each round sleeps, reads the record under its lock, probes the port without the
 * lock, and reads the record again before acting on a failure. The machine keeps the failure
 * count, threshold and grace state between rounds, and on_tick must run first in a round because
 * it sets the port, handle kind and grace flag that the later steps use. The loop turns each
 * decision into a log line, a diagnostics reason, a stop or a clearing, and the crash event.
 */
#include "supervision/health_watchdog.hpp"

#include "base/log.hpp"
#include "diagnostics/state.hpp"
#include "ownership/probe.hpp"
#include "supervision/timings.hpp"

#include <mutex>
#include <thread>

namespace quon_lumora::supervision {

namespace owner = ownership::desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using platform::Json;

// ---- the probe ---------------------------------------------------------------

WatchdogHealth check_watchdog_health(backend::BackendProcess& backend, std::uint64_t generation, std::uint16_t port,
                                     bool adopted, std::chrono::milliseconds timeout) {
    return check_watchdog_health(backend, generation, port, adopted, timeout, std::nullopt);
}

WatchdogHealth check_watchdog_health(backend::BackendProcess& backend, std::uint64_t generation, std::uint16_t port,
                                     bool adopted, std::chrono::milliseconds timeout,
                                     const std::optional<owner::OptionalHome>& home) {
    // For a spawned backend the plain answer is the whole result. A time-out counts as
    // inconclusive, another error as a plain failure.
    if (!adopted) {
        auto probe = check_health_inner(port, timeout);
        if (!probe) return {false, false, false, probe.error().timed_out};
        return {probe->healthy, probe->warming, probe->generating, false};
    }

    auto snapshot = backend::owned_backend_snapshot(backend);
    // The snapshot can fail or be empty; both give the all-false result, a conclusive failure that
    // gets no relaxed threshold.
    if (!snapshot || !*snapshot) return {};
    const backend::OwnedBackendSnapshot& held = **snapshot;
    // The record may have changed since the tick that asked for this probe, and the owner check
    // must not run against another backend's owner data.
    if (!held.adopted || !held.owner || held.generation != generation || held.port != port) return {};

    auto probe = check_health_inner(port, timeout);
    if (!probe) return {false, false, false, probe.error().timed_out};

    owner::ProbeOptions options;
    options.timeout = timeout;
    options.login_with_secret = false;
    options.home = home;
    auto verdict = owner::probe_owned_backend_state_with_timeout(*held.owner, port, options);
    if (verdict.kind == owner::OwnedBackendProbe::Kind::Verified) {
        // The owner check alone decides healthy here; the plain answer adds only whether it is
        // warming or generating.
        return {true, probe->warming, probe->generating, false};
    }
    if (verdict.kind == owner::OwnedBackendProbe::Kind::NotVerified &&
        verdict.reason == "owned_backend_owner_mismatch") {
        return {};
    }
    // The owner check failed for another reason. The result is inconclusive only if the plain
    // check was healthy, and generating is kept so that a last-chance probe can still rescue the
    // backend.
    return {false, false, probe->generating, probe->healthy};
}

// ---- the decisions -------------------------------------------------------------

bool is_exit(WatchdogAction action) {
    // The default returns false, so a new action that ends the loop must be listed here by hand.
    switch (action) {
        case WatchdogAction::ExitShutdown:
        case WatchdogAction::ExitGenerationChanged:
        case WatchdogAction::ExitBackendStopped:
        case WatchdogAction::ExitChangedInFlight:
        case WatchdogAction::DeclareAdoptedPortMissing:
        case WatchdogAction::DeclareMissingPort:
        case WatchdogAction::DeclareUnresponsive: return true;
        default: return false;
    }
}

HealthWatchdogMachine::HealthWatchdogMachine(bool started, const HealthWatchdogTimings& timings)
    : timings_(timings), started_(started), threshold_(timings.failure_threshold) {}

// The order of the checks matters: a shutdown, a newer generation or an empty record ends the
// watch before a missing port can count as a failure.
WatchdogDecision HealthWatchdogMachine::on_tick(const WatchdogObservation& seen) {
    rescued_ = false;
    if (seen.shutdown) return {WatchdogAction::ExitShutdown};
    if (!seen.generation_current) return {WatchdogAction::ExitGenerationChanged};
    if (seen.handle == WatchedHandle::None) return {WatchdogAction::ExitBackendStopped};
    // Elapsed time runs from the watchdog's start and is not reset. A warming answer sets started_
    // to false again, but that shields later failures only until the original grace has run out.
    past_grace_ = started_ || seen.elapsed >= timings_.grace;
    adopted_ = seen.handle == WatchedHandle::Adopted;

    if (!seen.reported_port) {
        // An adopted backend without a port is declared at once, with no grace and no count.
        if (adopted_) return {WatchdogAction::DeclareAdoptedPortMissing, 0, true};
        if (!past_grace_) return {WatchdogAction::Sleep};
        // Shares its counter with failed probes: two failed probes and then a missing port make 3.
        // With the defaults and no port from the start, failures count from about 300 s, at 15 s
        // steps, so the backend is declared at about 330 s.
        ++failures_;
        // Drops a relaxed threshold left by an earlier probe: with 5 failures counted towards 12,
        // a missing port makes 6 against 3 and declares at once.
        threshold_ = timings_.failure_threshold;
        relaxed_ = false;
        if (failures_ >= threshold_) return {WatchdogAction::DeclareMissingPort, 0, false, true};
        return {WatchdogAction::Sleep, 0, false, true};
    }
    port_ = *seen.reported_port;
    return {WatchdogAction::Probe, port_, adopted_};
}

WatchdogDecision HealthWatchdogMachine::on_probe(const WatchdogHealth& health) {
    if (health.healthy) {
        warming_ = health.warming;
        // Ends the grace on the first healthy answer that is not warming, and restores it while
        // the backend reports warming.
        started_ = !health.warming;
        last_seen_generating_ = health.generating;
        failures_ = 0;
        return {WatchdogAction::Sleep, port_, adopted_};
    }
    // Failures within the grace are not counted and leave the last generating state as it was.
    if (!past_grace_) return {WatchdogAction::Sleep, port_, adopted_};
    // Needs both a generating backend at the last healthy answer and an inconclusive failure now,
    // and is worked out anew each time. After five time-outs under threshold 12, a refused
    // connection makes 6 against 3, which is enough to declare.
    relaxed_ = last_seen_generating_ && health.inconclusive;
    threshold_ = relaxed_ ? timings_.relaxed_failure_threshold : timings_.failure_threshold;
    ++failures_;
    inconclusive_ = health.inconclusive;
    if (inconclusive_ && failures_ >= threshold_) return {WatchdogAction::LastChanceProbe, port_, adopted_, true};
    // Also returned below the threshold; on_recheck then turns it into a sleep, unless the backend
    // has changed.
    return {WatchdogAction::Recheck, port_, adopted_, true};
}

WatchdogDecision HealthWatchdogMachine::on_last_chance(const WatchdogHealth& health) {
    // A last-chance probe that itself times out carries generating as false, so it rescues
    // nothing. The inconclusive case with generating set comes from the owner check of an adopted
    // backend.
    if (health.generating && (health.healthy || health.inconclusive)) {
        if (health.healthy) started_ = !health.warming;
        last_seen_generating_ = true;
        // A rescue clears the count, so a full new series of failures is needed before the next
        // declaration.
        failures_ = 0;
        rescued_ = true;
        return {WatchdogAction::Sleep, port_, adopted_};
    }
    return {WatchdogAction::Recheck, port_, adopted_};
}

WatchdogDecision HealthWatchdogMachine::on_recheck(const WatchdogObservation& seen) {
    // A probe can take seconds, and the backend may be stopped or replaced meanwhile. Its failure
    // must then not be charged to the new state, so this test comes before the threshold.
    if (seen.shutdown || !seen.generation_current || seen.handle == WatchedHandle::None) {
        return {WatchdogAction::ExitChangedInFlight, port_, adopted_};
    }
    if (failures_ < threshold_) return {WatchdogAction::Sleep, port_, adopted_};
    return {WatchdogAction::DeclareUnresponsive, port_, adopted_};
}

// ---- the task ----------------------------------------------------------------

namespace {

WatchdogObservation observe(const HealthWatchdogInputs& in, Clock::time_point started) {
    WatchdogObservation seen;
    seen.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    backend::BackendProcess& backend = *in.backend;
    {
        // Generation, handle and port are read under one lock, so they describe the same moment.
        std::lock_guard lock(backend.mutex);
        seen.generation_current = backend.generation == in.generation;
        if (backend.handle)
            seen.handle = backend.handle->is_adopted() ? WatchedHandle::Adopted : WatchedHandle::Spawned;
        seen.reported_port = backend.reported_port;
    }
    // The acquire load pairs with the release store in stop_watched_backend. Without a flag,
    // shutdown reads as false.
    seen.shutdown = in.shutdown && in.shutdown->value.load(std::memory_order_acquire);
    return seen;
}

void emit_crashed(const HealthWatchdogInputs& in) {
    if (in.emit) in.emit("server-crashed", Json(nullptr));
}

void record_reason(const HealthWatchdogInputs& in, std::string_view reason) {
    if (in.diagnostics) diagnostics::record_backend_watchdog(*in.diagnostics, in.generation, reason);
}

void stop_or_forget(const HealthWatchdogInputs& in, const WatchdogDecision& decision) {
    if (decision.adopted) {
        log::error("Health watchdog: adopted backend unresponsive, clearing state and declaring dead");
        backend::clear_adopted_backend_if_current(*in.backend, in.generation, decision.port,
                                                  "watchdog health check failures");
    } else {
        log::error("Health watchdog: backend unresponsive, killing and declaring dead");
        // The stop needs a flag to set; without a shared one it sets this local, which no other
        // code sees.
        ShutdownFlag fallback;
        stop_watched_backend(*in.backend, in.shutdown ? *in.shutdown : fallback, in.diagnostics.get(), in.generation,
                             in.timings.stop);
    }
}

void watchdog_loop(const HealthWatchdogInputs& in) {
    const auto started = Clock::now();
    HealthWatchdogMachine machine(in.started, in.timings);
    while (true) {
        // Sleeping first puts the first check one interval after the start, and a shutdown is
        // noticed only when the current sleep ends.
        std::this_thread::sleep_for(in.timings.interval);
        WatchdogDecision decision = machine.on_tick(observe(in, started));
        switch (decision.action) {
            case WatchdogAction::ExitShutdown: log::info("Health watchdog: shutdown flag set, exiting"); return;
            case WatchdogAction::ExitGenerationChanged:
                log::info("Health watchdog: backend generation changed, exiting");
                return;
            case WatchdogAction::ExitBackendStopped: log::info("Health watchdog: backend stopped, exiting"); return;
            case WatchdogAction::DeclareAdoptedPortMissing:
                record_reason(in, "adopted_port_missing");
                log::error("Health watchdog: adopted backend lost its port, declaring dead");
                backend::clear_adopted_backend_if_current(*in.backend, in.generation, std::nullopt,
                                                          "watchdog adopted port missing");
                emit_crashed(in);
                return;
            case WatchdogAction::DeclareMissingPort: {
                log::warn("Health watchdog: missing validated port failure {}/{}", machine.failures(),
                          machine.threshold());
                // The reason is recorded before the stop, because the stop itself records an
                // intentional stop in the same diagnostics.
                record_reason(in, "missing_validated_port");
                log::error("Health watchdog: backend never reported a validated port, killing and declaring dead");
                ShutdownFlag fallback;
                stop_watched_backend(*in.backend, in.shutdown ? *in.shutdown : fallback, in.diagnostics.get(),
                                     in.generation, in.timings.stop);
                emit_crashed(in);
                return;
            }
            case WatchdogAction::Sleep:
                // Two kinds of sleep arrive from on_tick: a counted missing port after the grace,
                // and an uncounted one within it.
                if (decision.counted) {
                    log::warn("Health watchdog: missing validated port failure {}/{}", machine.failures(),
                              machine.threshold());
                } else {
                    log::info("Health watchdog: backend has not reported a validated port yet");
                }
                continue;
            case WatchdogAction::Probe: break;
            default: continue;
        }

        const std::uint16_t port = decision.port;
        WatchdogHealth health = check_watchdog_health(*in.backend, in.generation, port, decision.adopted,
                                                      in.timings.probe_timeout, in.timings.home);
        decision = machine.on_probe(health);
        // Tests the health and not the action, because a failure within the grace also gives
        // Sleep.
        if (health.healthy) {
            if (health.warming) {
                log::info(
                    "Health watchdog: backend on port {} is alive but still warming up, holding the startup grace "
                    "period",
                    port);
            }
            continue;
        }
        if (decision.action == WatchdogAction::Sleep) {
            log::info("Health watchdog: startup health check failed on port {} before grace period elapsed", port);
            continue;
        }
        log::warn("Health watchdog: failure {}/{} on port {}{}", machine.failures(), machine.threshold(), port,
                  machine.relaxed() ? " (backend last seen generating, probe timed out)" : "");

        if (decision.action == WatchdogAction::LastChanceProbe) {
            WatchdogHealth last = check_watchdog_health(*in.backend, in.generation, port, decision.adopted,
                                                        in.timings.last_chance_timeout, in.timings.home);
            decision = machine.on_last_chance(last);
            if (decision.action == WatchdogAction::Sleep) {
                log::warn(
                    "Health watchdog: backend on port {} answered the last-chance probe and is still generating, not "
                    "declaring it dead",
                    port);
                continue;
            }
        }

        // Each counted failure not rescued above passes through here, so even a first one ends the
        // watch if the backend has changed.
        decision = machine.on_recheck(observe(in, started));
        if (decision.action == WatchdogAction::ExitChangedInFlight) {
            log::info(
                "Health watchdog: backend changed while the health probe was in flight, exiting without declaring it "
                "dead");
            return;
        }
        if (decision.action != WatchdogAction::DeclareUnresponsive) continue;
        record_reason(in, "unresponsive_health_check");
        stop_or_forget(in, decision);
        emit_crashed(in);
        return;
    }
}

}  // namespace

void run_health_watchdog(const HealthWatchdogInputs& in) {
    watchdog_loop(in);
    // Runs after the loop has returned by whichever exit, so no exit needs its own release.
    backend::clear_adopted_watchdog_if_current(*in.backend, in.generation);
}

Status spawn_health_watchdog(const platform::AppHandle& app, std::uint64_t generation, bool started) {
    HealthWatchdogInputs inputs;
    inputs.backend = app.state<backend::BackendProcess>();
    inputs.shutdown = app.state<ShutdownFlag>();
    inputs.diagnostics = app.try_state<diagnostics::DiagnosticsSnapshot>();
    inputs.generation = generation;
    inputs.started = started;
    inputs.timings = supervision_timings(app).watchdog;
    return spawn_health_watchdog(app, std::move(inputs));
}

Status spawn_health_watchdog(const platform::AppHandle& app, HealthWatchdogInputs inputs) {
    // The lambda holds its own copy of the application handle, because the thread outlives this
    // call. It must be set before the inputs are moved into the thread.
    if (!inputs.emit) {
        inputs.emit = [app](std::string_view event, const Json& payload) { app.emit(event, payload); };
    }
    auto status = platform::start_named_thread("health-watchdog",
                                               [inputs = std::move(inputs)] { run_health_watchdog(inputs); });
    if (!status) log::error("Could not start the health watchdog: {}", status.error());
    return status;
}

// Checks and takes the handle under one lock, so no other backend can slip in between. The early
// returns come before the flag is set, so a stale watchdog or an adopted handle leaves shutdown
// untouched.
void stop_watched_backend(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                          diagnostics::DiagnosticsSnapshot* diagnostics, std::uint64_t generation,
                          const StopTimings& timings) {
    std::optional<backend::OwnedBackendHandle::Spawned> taken;
    {
        std::lock_guard lock(backend.mutex);
        if (backend.generation != generation || !backend.handle) return;
        if (backend.handle->as_spawned() == nullptr) return;
        // Set under the lock: a later launch clears it again before it
        // raises the generation, so a newer backend's watchdogs keep going.
        shutdown.value.store(true, std::memory_order_release);
        if (diagnostics != nullptr) diagnostics::record_backend_intentional_stop(*diagnostics);
        backend.stop_requested = true;
        taken = take_spawned_for_stop(backend);
    }
    // Runs after the lock is released, since ending a process can take time and others need the
    // record meanwhile.
    stop_taken_spawned(backend, std::move(*taken), timings);
}

}  // namespace quon_lumora::supervision
