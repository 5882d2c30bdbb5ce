/*
 * Decides what a launch should report: probe results for the managed install, the ports and the
 * owner file are turned into one disposition with a reason, a port and a repair flag. The choose_
 * functions map probe results to that answer, while desktop_preflight_result_with_state runs the
 * probes, reads the backend record and takes one of three branches: nothing held, a backend with
 * an owner held, or a child without one. A branch may adopt a backend, clear it or fill in its
 * port, and can leave a follow-up. desktop_preflight records the outcome first and only then
 * claims and starts the watchdog.
 */
#include "ownership/preflight/preflight.hpp"

#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/state.hpp"
#include "ownership/preflight/pid_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quon_lumora::ownership::preflight {

namespace owner = ownership::desktop_backend_owner;
using managed::ManagedProbe;
using backend_answers::BackendProbe;
using Clock = std::chrono::steady_clock;
using Disposition = DesktopPreflightDisposition;

namespace {

DesktopPreflightResult make(Disposition disposition, std::optional<std::string> reason,
                            std::optional<std::uint16_t> port, bool can_auto_repair,
                            std::optional<std::filesystem::path> managed_bin) {
    // The fields are passed by position, so this order must match the order in which
    // DesktopPreflightResult takes them.
    return {disposition, std::move(reason), port, can_auto_repair, std::move(managed_bin)};
}

// A probe that gives no reason counts as not broken; only a reason that is_context_reason accepts
// makes this true.
bool managed_context_broken(const ManagedProbe& managed) {
    auto reason = managed.managed_reason();
    return reason && managed::is_context_reason(*reason);
}

// owned_stale may be repaired automatically unless the managed context
// itself is unusable: no repair can mend that.
// Nor while another process holds the runtime lock: an install or update is
// at work, and a repair would only collide with it.
bool owned_repair_rule(const ManagedProbe& managed) {
    return !managed_context_broken(managed) && !managed.runtime_lock_busy;
}

// The owner probe gets the sweep's candidate ports and home, so both look at the same places.
// login_with_secret is true for the launch probe of the owner file; for a held backend it is true
// only if that backend was adopted.
owner::ProbeOptions owner_probe_options(const PreflightOptions& options, bool login_with_secret) {
    owner::ProbeOptions out;
    out.timeout = options.probe_timeout;
    out.login_with_secret = login_with_secret;
    out.candidate_ports = options.sweep.ports;
    out.home = options.sweep.home;
    return out;
}

// A home set in the sweep options wins; diagnostics::home_dir() is asked only when none is set.
owner::OptionalHome probe_home(const PreflightOptions& options) {
    return options.sweep.home ? *options.sweep.home : diagnostics::home_dir();
}

// Port 8000 is logged as "Some(8000)", a missing port as "None".
std::string port_debug(const std::optional<std::uint16_t>& port) {
    return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

std::string_view disposition_variant_name(Disposition disposition) {
    switch (disposition) {
        case Disposition::NotInstalled: return "NotInstalled";
        case Disposition::ManagedReady: return "ManagedReady";
        case Disposition::ManagedStale: return "ManagedStale";
        case Disposition::OwnedReady: return "OwnedReady";
        case Disposition::OwnedStale: return "OwnedStale";
        case Disposition::AttachedReady: return "AttachedReady";
        case Disposition::ExternalConflict: return "ExternalConflict";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "NotInstalled";
}

nlohmann::ordered_json result_to_json(const DesktopPreflightResult& result) {
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["disposition"] = std::string(disposition_name(result.disposition));
    // An absent value is written as null instead of leaving the key out. Wrapping both arms gives
    // the conditional one common type.
    out["reason"] = result.reason ? nlohmann::ordered_json(*result.reason) : nlohmann::ordered_json(nullptr);
    out["port"] = result.port ? nlohmann::ordered_json(*result.port) : nlohmann::ordered_json(nullptr);
    out["can_auto_repair"] = result.can_auto_repair;
    out["managed_bin"] = result.managed_bin ? nlohmann::ordered_json(result.managed_bin->string())
                                            : nlohmann::ordered_json(nullptr);
    return out;
}

// ---- the decision functions ----------------------------------------------------------

DesktopPreflightResult choose_preflight(const ManagedProbe& managed, const BackendProbe& probe) {
    // The sweep outranks the install: a compatible backend is attached to, and a conflict
    // reported, even when the managed tool is missing or stale. Stale, Ambiguous and NoBackend
    // sweep results fall through to the managed probe.
    if (probe.kind == BackendProbe::Kind::Compatible)
        return make(Disposition::AttachedReady, std::nullopt, probe.port, false, managed.bin);
    if (probe.kind == BackendProbe::Kind::Conflict)
        return make(Disposition::ExternalConflict, probe.reason, probe.port, false, managed.bin);
    // A tool that is missing, or failed because it could not be run, while
    // another process changes the install: what is known is that change.
    if (managed.runtime_lock_held_elsewhere &&
        (managed.kind == ManagedProbe::Kind::Missing || managed.kind == ManagedProbe::Kind::Stale))
        return make(Disposition::ManagedStale, std::string(managed::reason_install_busy), std::nullopt, false,
                    managed.bin);
    // No port is reported from here on, because the answer now rests on the install and not on a
    // running backend.
    switch (managed.kind) {
        case ManagedProbe::Kind::Missing: return make(Disposition::NotInstalled, std::nullopt, std::nullopt, false, {});
        case ManagedProbe::Kind::Ready:
            return make(Disposition::ManagedReady, std::nullopt, std::nullopt, false, managed.bin);
        case ManagedProbe::Kind::Stale:
            // Repair is offered only if both tests pass. A context reason turns it off even with
            // the lock free, and a busy lock turns it off whatever the reason.
            return make(Disposition::ManagedStale, managed.reason, std::nullopt,
                        !managed::is_context_reason(managed.reason) && !managed.runtime_lock_busy, managed.bin);
        case ManagedProbe::Kind::Unavailable:
            // Unlike the stale case, no binary path is passed on, and repair is off for every
            // reason.
            return make(Disposition::ManagedStale, managed.reason, std::nullopt, false, std::nullopt);
    }
    return make(Disposition::NotInstalled, std::nullopt, std::nullopt, false, {});
}

std::string stale_reason(const ManagedProbe& managed, std::string_view reason) {
    if (managed_context_broken(managed)) {
        // The caller gets only the managed reason, so the backend's own reason survives in this
        // log line alone.
        log::info("Desktop preflight: stale backend ({}) reported as an unusable managed context", reason);
        return managed.reason;
    }
    return std::string(reason);
}

DesktopPreflightResult choose_owned_preflight(const ManagedProbe& managed,
                                              const owner::VerifiedOwnedBackend& verified) {
    // An empty stale_reason means the verified backend is usable as it is. A stale one still
    // reports its port, and owned_repair_rule decides about the repair.
    if (!verified.stale_reason) return make(Disposition::OwnedReady, std::nullopt, verified.port, false, managed.bin);
    return make(Disposition::OwnedStale, stale_reason(managed, *verified.stale_reason), verified.port,
                owned_repair_rule(managed), managed.bin);
}

DesktopPreflightResult choose_ownerless_spawned_preflight(const ManagedProbe& managed, const BackendProbe& probe,
                                                          bool port_known, std::uint16_t port) {
    // The probe counts only if it was made on the child's own port: with the child on 8000, a
    // result for 8001 says nothing about it. port is read only when port_known is true, so its
    // value does not matter otherwise.
    if (port_known && probe.port == port) {
        if (probe.kind == BackendProbe::Kind::Compatible)
            return make(Disposition::OwnedReady, std::nullopt, port, false, managed.bin);
        if (probe.kind == BackendProbe::Kind::Stale)
            return make(Disposition::OwnedStale, stale_reason(managed, probe.reason), port, owned_repair_rule(managed),
                        managed.bin);
    }
    // Also taken for a result on the right port that is neither compatible nor stale, so a child
    // that does not answer yet is reported as starting and not as broken.
    return choose_owned_transitional_preflight(managed, port_known ? std::optional<std::uint16_t>(port) : std::nullopt);
}

// A held backend that cannot be vouched for yet is reported as a conflict, which is neither ready
// nor repairable. The port stays empty while none is known.
DesktopPreflightResult choose_owned_transitional_preflight(const ManagedProbe& managed,
                                                           std::optional<std::uint16_t> port) {
    return make(Disposition::ExternalConflict, std::string(reason_owned_backend_starting), port, false, managed.bin);
}

DesktopPreflightResult choose_unmanageable_owned_preflight(const ManagedProbe& managed, std::uint16_t port,
                                                           std::string_view reason) {
    // The prefix already ends in a colon, so a reason "x" becomes
    // "desktop_owned_backend_unmanageable:x".
    return make(Disposition::ExternalConflict, fmt::format("{}{}", reason_owned_backend_unmanageable_prefix, reason),
                port, false, managed.bin);
}

DesktopPreflightResult choose_live_orphan_preflight(const DesktopPreflightResult& chosen,
                                                    const owner::LiveRecordedBackend& orphan,
                                                    std::string_view not_verified_reason) {
    // A conflict the sweep saw on the orphan's own port is this backend: its
    // remedy is decided below, as the launch decides it.
    const bool orphan_conflict = chosen.disposition == Disposition::ExternalConflict && chosen.port == orphan.port &&
                                 chosen.reason == backend_answers::reason_desktop_owned_backend_active;
    // With the orphan on port 8000, a conflict on 8001 is kept. One on 8000 is replaced only if
    // its reason is reason_desktop_owned_backend_active; with any other reason it is kept too.
    if (!orphan_conflict &&
        (chosen.disposition == Disposition::AttachedReady || chosen.disposition == Disposition::ExternalConflict))
        return chosen;
    // live_orphan_remedy takes a probe, so a NotVerified one is rebuilt from the reason.
    // QuitOtherApp selects the plain "active" reason; any other remedy gives the prefixed one,
    // which carries the cause.
    const bool shell_still_runs =
        owner::live_orphan_remedy(orphan, owner::OwnedBackendProbe::not_verified(std::string(not_verified_reason))) ==
        owner::OrphanRemedy::QuitOtherApp;
    std::string reason = shell_still_runs
                             ? std::string(backend_answers::reason_desktop_owned_backend_active)
                             : fmt::format("{}{}", reason_owned_backend_unmanageable_prefix, not_verified_reason);
    log::info("Desktop preflight: backend {} on port {} is recorded live but not held ({})", orphan.backend_pid,
              orphan.port, not_verified_reason);
    // Of the earlier answer only managed_bin survives; the port is now the orphan's and repair is
    // off.
    return make(Disposition::ExternalConflict, std::move(reason), orphan.port, false, chosen.managed_bin);
}

PidLookup recorded_pid_lookup() {
    // Nothing is captured: each call of the lookup asks for the port anew, so a stored lookup
    // holds no old pid.
    return [](std::uint16_t port) { return pid_records::live_backend_pid_on_port(port); };
}

std::optional<MutationBlocker> mutation_blocker_from_probe(const BackendProbe& probe,
                                                           const PidLookup& live_pid_on_port) {
    switch (probe.kind) {
        // A backend good enough to attach to still blocks a change to the install. A compatible
        // probe is built from a port alone, so the reason is supplied here.
        case BackendProbe::Kind::Compatible: return MutationBlocker{std::string(reason_same_root_external), probe.port};
        case BackendProbe::Kind::Conflict: return MutationBlocker{probe.reason, probe.port};
        case BackendProbe::Kind::Ambiguous: {
            // An ambiguous answer blocks only if a live pid of this install is recorded for that
            // port. An empty PidLookup counts as no pid, and the change may then proceed.
            if (auto pid = live_pid_on_port ? live_pid_on_port(probe.port) : std::nullopt) {
                log::info("Desktop preflight: mutation blocked by local backend {} on port {}", *pid, probe.port);
                return MutationBlocker{probe.reason, probe.port};
            }
            log::info(
                "Desktop preflight: mutation may proceed past port {} ({}): no live backend of this install is "
                "recorded there",
                probe.port, probe.reason);
            return std::nullopt;
        }
        case BackendProbe::Kind::NoBackend:
        // Stale is treated like NoBackend, so an outdated backend found by the sweep does not hold
        // up an install, update or repair.
        case BackendProbe::Kind::Stale: return std::nullopt;
    }
    return std::nullopt;
}

// The first finding ends the probe: no health answer gives NoBackend, and the first stale reason
// gives Stale. Both capability checks read the one health answer, so their order costs no further
// request.
BackendProbe probe_ownerless_spawned_backend(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto health = backend_answers::backend_health(port, timeout);
    if (!health) return BackendProbe::no_backend();
    if (auto reason = backend_answers::backend_capability_stale_reason(*health))
        return BackendProbe::stale(port, *reason);
    if (auto reason = backend_answers::backend_native_lease_stale_reason(*health))
        return BackendProbe::stale(port, *reason);
    // Asked last, so the login route is tried only for a backend whose health answer passed. It is
    // handed the full timeout again, so the whole probe may last longer than one timeout.
    if (auto reason = backend_answers::login_route_stale_reason(port, timeout))
        return BackendProbe::stale(port, *reason);
    return BackendProbe::compatible(port);
}

// ---- the probes together --------------------------------------------------------------

DesktopPreflightResult desktop_preflight_result(const PreflightOptions& options,
                                                const std::vector<std::uint16_t>& skip) {
    // options.managed is copied into the task, which therefore holds no reference to the caller's
    // options. The sweep is called on this thread meanwhile, and get() waits for the task before
    // the decision.
    auto managed_task = spawn_blocking_task(
        options.sweep.runtime, [timings = options.managed] { return managed::probe_managed_install(timings); });
    auto probe = backend_answers::probe_existing_backends(skip, options.sweep);
    auto managed = managed_task.get();
    return choose_preflight(managed, probe);
}

namespace {

// Nothing is held: the owner file's verified backend, when there is one, is
// adopted.
Result<PreflightDecision> decide_with_nothing_held(backend::BackendProcess& record, const PreflightOptions& options,
                                                   const ManagedProbe& managed, const BackendProbe& probe,
                                                   Result<owner::OwnedBackendProbe> owned) {
    PreflightDecision decision;
    // The error is logged and not returned: a failing owner probe costs the adoption, not the
    // whole preflight.
    if (!owned) {
        log::warn("Desktop-owned backend probe failed; continuing without adoption: {}", owned.error());
        decision.result = choose_preflight(managed, probe);
        return decision;
    }
    switch (owned->kind) {
        case owner::OwnedBackendProbe::Kind::Absent:
        case owner::OwnedBackendProbe::Kind::Discarded: decision.result = choose_preflight(managed, probe); break;
        case owner::OwnedBackendProbe::Kind::NotVerified:
            // This answer stands if the recorded backend is not live, or if this run is already
            // stopping it. Otherwise choose_live_orphan_preflight may replace it.
            decision.result = choose_preflight(managed, probe);
            // The launch refuses while this backend lives: say so.
            if (auto orphan = owner::live_recorded_backend(probe_home(options));
                orphan && !backend::is_being_stopped(record, orphan->backend_pid))
                decision.result = choose_live_orphan_preflight(decision.result, *orphan, owned->reason);
            break;
        case owner::OwnedBackendProbe::Kind::Unmanageable:
            decision.result = choose_unmanageable_owned_preflight(managed, owned->port, owned->reason);
            break;
        case owner::OwnedBackendProbe::Kind::Verified: {
            auto verified = std::move(*owned->verified);
            // The port and the decision are taken first, because verified is moved into the
            // adoption below and must not be read after that.
            const auto port = verified.port;
            decision.result = choose_owned_preflight(managed, verified);
            // Adoption is attempted for a stale backend too, not only for a ready one. If it
            // fails, its error is returned in place of the decision.
            QL_TRY_ASSIGN(auto adopted, backend::adopt_verified_backend(record, std::move(verified)));
            // A stale backend gets no follow-up, so no watchdog is claimed for it here.
            if (decision.result.disposition == Disposition::OwnedReady) {
                decision.follow_up.generation = adopted.generation;
                // installed separates a new adoption, which also needs a diagnostics session on
                // its port, from one where only the watchdog is left to claim.
                if (adopted.installed) {
                    decision.follow_up.kind = AdoptionFollowUp::Kind::NewAdoption;
                    decision.follow_up.port = port;
                } else {
                    decision.follow_up.kind = AdoptionFollowUp::Kind::WatchdogClaim;
                }
            }
            break;
        }
    }
    return decision;
}

// A backend with an owner file is held: the held owner is probed again.
PreflightDecision decide_with_owned_held(backend::BackendProcess& record, const PreflightOptions& options,
                                         const ManagedProbe& managed, const BackendProbe& probe,
                                         const backend::OwnedBackendSnapshot& held) {
    PreflightDecision decision;
    // held.port may still be empty; it is passed on as it is, and a verified probe supplies the
    // port below.
    auto held_probe = owner::probe_owned_backend_state_with_timeout(*held.owner, held.port,
                                                                    owner_probe_options(options, held.adopted));
    switch (held_probe.kind) {
        case owner::OwnedBackendProbe::Kind::Absent:
        case owner::OwnedBackendProbe::Kind::Discarded:
        case owner::OwnedBackendProbe::Kind::NotVerified:
            // The same probe result means different things: a spawned child is taken to be still
            // starting and stays in the record, while an adopted backend is given up.
            if (!held.adopted) {
                decision.result = choose_owned_transitional_preflight(managed, held.port);
            } else {
                // The snapshot's generation and port go along, which ties the clearing to the
                // backend that was probed. The answer after it uses the sweep already made; the
                // ports are not swept again.
                backend::clear_adopted_backend_if_current(record, held.generation, held.port,
                                                          "state owner probe no longer verifies");
                decision.result = choose_preflight(managed, probe);
            }
            break;
        case owner::OwnedBackendProbe::Kind::Unmanageable:
            decision.result = choose_unmanageable_owned_preflight(managed, held_probe.port, held_probe.reason);
            break;
        case owner::OwnedBackendProbe::Kind::Verified: {
            const auto& verified = *held_probe.verified;
            // Fills in the port the first time a backend without a known one verifies. A known
            // port is not overwritten.
            if (!held.port) backend::record_owned_backend_port_if_current(record, held.generation, verified.port);
            decision.result = choose_owned_preflight(managed, verified);
            // This is only a request, so repeated preflights of one held backend may each make it;
            // the claim in desktop_preflight decides whether a watchdog starts. A spawned child
            // gets no follow-up.
            if (held.adopted && decision.result.disposition == Disposition::OwnedReady)
                decision.follow_up = {AdoptionFollowUp::Kind::WatchdogClaim, held.generation, std::nullopt};
            break;
        }
    }
    return decision;
}

// A child this run spawned is held without an owner file: its port, once
// reported, is probed directly.
PreflightDecision decide_with_ownerless_spawned_held(const PreflightOptions& options, const ManagedProbe& managed,
                                                     const backend::OwnedBackendSnapshot& held) {
    PreflightDecision decision;
    // Without a port there is nothing to probe, so the child is reported as starting, with no
    // port.
    if (!held.port) {
        decision.result = choose_owned_transitional_preflight(managed, std::nullopt);
    } else {
        auto spawned_probe = probe_ownerless_spawned_backend(*held.port, options.probe_timeout);
        // Compatible and stale results carry *held.port and so pass the port test in the chooser.
        // A NoBackend result ends as "starting".
        decision.result = choose_ownerless_spawned_preflight(managed, spawned_probe, true, *held.port);
    }
    return decision;
}

}  // namespace

Result<PreflightDecision> desktop_preflight_result_with_state(backend::BackendProcess& record,
                                                              const PreflightOptions& options) {
    // All three probes run to completion before anything else is looked at.
    auto managed_task = spawn_blocking_task(
        options.sweep.runtime, [timings = options.managed] { return managed::probe_managed_install(timings); });
    // The options are built before the task starts and moved into it, so the task does not depend
    // on the caller's options.
    auto owner_task = spawn_blocking_task(options.sweep.runtime, [probe_options = owner_probe_options(options, true)] {
        return owner::probe_verified_owned_backend(probe_options);
    });
    // A child this run is still stopping answers on its port until it is
    // gone: that port is this run's, not a backend to attach to.
    const auto probe = backend_answers::probe_existing_backends(backend::stopping_ports(record), options.sweep);
    const auto managed = managed_task.get();
    auto owned = owner_task.get();

    // Taken after the probes, so a backend that was held or dropped while they ran is seen as it
    // stands now. An earlier snapshot could be out of date by the length of the slowest probe.
    QL_TRY_ASSIGN(auto snapshot, backend::owned_backend_snapshot(record));
    // The owner-file result is used only when nothing is held. The held branches judge the backend
    // in the record and leave that result aside.
    if (!snapshot) return decide_with_nothing_held(record, options, managed, probe, std::move(owned));
    if (snapshot->owner) return decide_with_owned_held(record, options, managed, probe, *snapshot);
    return decide_with_ownerless_spawned_held(options, managed, *snapshot);
}

Result<DesktopPreflightResult> desktop_preflight(backend::BackendProcess& record, ShutdownFlag& shutdown,
                                                 diagnostics::DiagnosticsSnapshot& diagnostics,
                                                 const AdoptedWatchdogStarter& start_watchdog,
                                                 const PreflightOptions& options) {
    const auto start = Clock::now();
    // An error leaves here, before anything is recorded in the diagnostics or logged as completed.
    QL_TRY_ASSIGN(auto decision, desktop_preflight_result_with_state(record, options));

    // Must come before the return below, which moves the result out.
    diagnostics::record_preflight(diagnostics, decision.result);
    log::info("desktop_preflight completed disposition={} port={} in {}ms",
              disposition_variant_name(decision.result.disposition), port_debug(decision.result.port),
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());

    const auto& follow_up = decision.follow_up;
    // The session is begun before the watchdog is started, so it is already there when the
    // watchdog begins to run.
    if (follow_up.kind == AdoptionFollowUp::Kind::NewAdoption && follow_up.port)
        diagnostics::begin_adopted_backend_session(diagnostics, *follow_up.port, follow_up.generation);
    // The record may have changed since the decision. Unless the claim for this generation
    // succeeds, the flag is left alone and no watchdog starts, even after a new adoption.
    if (follow_up.kind != AdoptionFollowUp::Kind::None &&
        backend::claim_adopted_watchdog_if_current(record, follow_up.generation)) {
        // Must precede start_watchdog, or a flag still raised would already stand when the
        // watchdog begins. A thread that reads this false with an acquire load also sees the
        // writes made before it.
        shutdown.value.store(false, std::memory_order_release);
        log::info("Desktop preflight: health watchdog started for adopted backend generation {}", follow_up.generation);
        // An empty starter is accepted: the claim and the lowered flag remain, but nothing is
        // started.
        if (start_watchdog) start_watchdog(follow_up.generation);
    }
    // decision.result is a member and not a local variable, so without the explicit move it would
    // be copied.
    return std::move(decision.result);
}

}  // namespace quon_lumora::ownership::preflight
