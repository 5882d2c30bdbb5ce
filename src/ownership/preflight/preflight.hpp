// The launch-state decision: what "desktop_preflight" answers at every
// launch. Gathers the managed install probe, the port sweep and the owner
// file of an earlier run, looks at this run's backend record, decides one of
// seven dispositions, records it, and adopts a verified backend of an earlier
// run (with its health watchdog) so the interface can use it at once.
//
// The `choose_` functions are pure and shared: desktop authentication reruns
// `choose_preflight` to rediscover a port, and the guard in front of install,
// update and repair asks `mutation_blocker_from_probe`.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "diagnostics/preflight_outcome.hpp"
#include "ownership/preflight/backend_answers.hpp"
#include "ownership/preflight/managed.hpp"
#include "ownership/probe.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::ownership::preflight {

// The outcome is a diagnostics type: the run history records it.
using diagnostics::DesktopPreflightDisposition;
using diagnostics::DesktopPreflightResult;
using diagnostics::disposition_name;

inline constexpr std::string_view reason_owned_backend_starting = "desktop_owned_backend_starting";
inline constexpr std::string_view reason_owned_backend_unmanageable_prefix = "desktop_owned_backend_unmanageable:";
inline constexpr std::string_view reason_same_root_external = "same_root_external_backend_active";

// The log form: ManagedReady, OwnedStale, ...
std::string_view disposition_variant_name(DesktopPreflightDisposition disposition);

// {"disposition","reason","port","can_auto_repair","managed_bin"}, every
// key present, in this order.
nlohmann::ordered_json result_to_json(const DesktopPreflightResult& result);

DesktopPreflightResult choose_preflight(const managed::ManagedProbe& managed,
                                        const backend_answers::BackendProbe& probe);
DesktopPreflightResult choose_owned_preflight(const managed::ManagedProbe& managed,
                                              const ownership::desktop_backend_owner::VerifiedOwnedBackend& verified);
DesktopPreflightResult choose_ownerless_spawned_preflight(const managed::ManagedProbe& managed,
                                                          const backend_answers::BackendProbe& probe, bool port_known,
                                                          std::uint16_t port);
DesktopPreflightResult choose_owned_transitional_preflight(const managed::ManagedProbe& managed,
                                                           std::optional<std::uint16_t> port);
DesktopPreflightResult choose_unmanageable_owned_preflight(const managed::ManagedProbe& managed, std::uint16_t port,
                                                           std::string_view reason);
// While the owner file names a live backend of this install that this run
// neither holds nor is stopping, every start is refused: an answer that
// would invite one (or a repair, which would be refused too) becomes
// external_conflict on that backend's port. Its shell still running is
// "desktop_owned_backend_active"; any other reason the adoption check did not
// verify it is told after "desktop_owned_backend_unmanageable:". Answers that
// invite no start are kept.
DesktopPreflightResult choose_live_orphan_preflight(const DesktopPreflightResult& chosen,
                                                    const ownership::desktop_backend_owner::LiveRecordedBackend& orphan,
                                                    std::string_view not_verified_reason);
// An unusable managed context outranks the backend's own stale reason.
std::string stale_reason(const managed::ManagedProbe& managed, std::string_view reason);

struct MutationBlocker {
    std::string reason;
    std::uint16_t port = 0;
    bool operator==(const MutationBlocker&) const = default;
};
using PidLookup = std::function<std::optional<std::uint32_t>(std::uint16_t port)>;
// The live backend pid of this install recorded for a port, from the pid
// records in the backend home.
PidLookup recorded_pid_lookup();
std::optional<MutationBlocker> mutation_blocker_from_probe(const backend_answers::BackendProbe& probe,
                                                           const PidLookup& live_pid_on_port = recorded_pid_lookup());

// A spawned child of this run without owner file, judged on its own port.
backend_answers::BackendProbe probe_ownerless_spawned_backend(
    std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The seams of one decision; the defaults are the product's.
struct PreflightOptions {
    backend_answers::SweepOptions sweep;  // candidate ports, runtime, home, time-out
    managed::ManagedProbeTimings managed;
    std::chrono::milliseconds probe_timeout{2000};  // owner and ownerless probes
};

// What the command still has to do after its decision.
struct AdoptionFollowUp {
    enum class Kind { None, WatchdogClaim, NewAdoption };
    Kind kind = Kind::None;
    std::uint64_t generation = 0;
    std::optional<std::uint16_t> port;  // NewAdoption
};

struct PreflightDecision {
    DesktopPreflightResult result;
    AdoptionFollowUp follow_up;
};

// The managed probe and the sweep, concurrently; nothing recorded or adopted.
// The ports in `skip` (this run's backends still being stopped) are not
// looked at.
DesktopPreflightResult desktop_preflight_result(const PreflightOptions& options = {},
                                                const std::vector<std::uint16_t>& skip = {});

// The three probes concurrently, then the record, the decision and any
// adoption; the follow-up is left to the caller.
Result<PreflightDecision> desktop_preflight_result_with_state(backend::BackendProcess& backend,
                                                              const PreflightOptions& options = {});

// Starts the health watchdog of an adopted backend for a generation, with
// the started flag set.
using AdoptedWatchdogStarter = std::function<void(std::uint64_t generation)>;

// The body of IPC "desktop_preflight".
Result<DesktopPreflightResult> desktop_preflight(backend::BackendProcess& backend, ShutdownFlag& shutdown,
                                                 diagnostics::DiagnosticsSnapshot& diagnostics,
                                                 const AdoptedWatchdogStarter& start_watchdog,
                                                 const PreflightOptions& options = {});

}  // namespace quon_lumora::ownership::preflight
