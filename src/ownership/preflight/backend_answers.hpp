// The backend port sweep: reads the health of whatever answers on the
// candidate ports (health rule B: unauthenticated, "healthy" and our service
// name only), classifies each answering port, and selects the one probe that
// matters for the launch. The external-conflict guard in front of install,
// update and repair uses the same per-port probe and classification.
//
// Every call blocks its thread; the 21 health reads run concurrently.
#pragma once

#include "ownership/desktop_backend_owner.hpp"
#include "ownership/probe.hpp"
#include "platform/framework/runtime.hpp"
#include "platform/posix/fd.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::ownership::preflight {

// Runs `f` on the runtime's blocking pool, or on a thread of its own when no
// runtime is given (tests, benchmarks).
template <class F>
auto spawn_blocking_task(platform::Runtime* runtime, F&& f) -> std::future<std::invoke_result_t<F>> {
    if (runtime) return runtime->spawn_blocking(std::forward<F>(f));
    return std::async(std::launch::async, std::forward<F>(f));
}

}  // namespace quon_lumora::ownership::preflight

namespace quon_lumora::ownership::preflight::backend_answers {

struct DesktopOwnerHealth {
    std::optional<std::string> kind;
    std::optional<std::string> token_sha256;
};

// What rule B keeps of one healthy answer; a key of another JSON type is
// simply absent.
struct BackendHealth {
    std::optional<std::string> version;
    std::optional<std::uint16_t> desktop_protocol_version;
    std::optional<std::uint16_t> desktop_manageability_version;
    std::optional<bool> supports_desktop_auth;
    std::optional<bool> supports_desktop_backend_ownership;
    std::optional<bool> native_path_leases_supported;
    std::optional<std::string> lumora_root_id;
    std::optional<DesktopOwnerHealth> desktop_owner;
    std::optional<std::string> desktop_auth_stale_reason;  // only with supports_desktop_auth false
};

// Reads the fields of a health body that is a JSON object; none otherwise.
std::optional<BackendHealth> read_backend_health(std::string_view body);

struct BackendProbe {
    enum class Kind { NoBackend, Compatible, Stale, Conflict, Ambiguous };
    Kind kind = Kind::NoBackend;
    std::uint16_t port = 0;
    std::string reason;  // Stale, Conflict, Ambiguous

    static BackendProbe no_backend() { return {}; }
    static BackendProbe compatible(std::uint16_t port) { return {Kind::Compatible, port, {}}; }
    static BackendProbe stale(std::uint16_t port, std::string reason) { return {Kind::Stale, port, std::move(reason)}; }
    static BackendProbe conflict(std::uint16_t port, std::string reason) {
        return {Kind::Conflict, port, std::move(reason)};
    }
    static BackendProbe ambiguous(std::uint16_t port, std::string reason) {
        return {Kind::Ambiguous, port, std::move(reason)};
    }
    bool operator==(const BackendProbe&) const = default;
};

// A backend of this install that another or an earlier desktop app owns.
inline constexpr std::string_view reason_desktop_owned_backend_active = "desktop_owned_backend_active";

// The login-route probe's secret: 32 characters no backend accepts.
inline constexpr std::string_view login_probe_placeholder_secret = "not-a-desktop-secret-probe-value";

struct SweepOptions {
    // The candidate ports, ascending; the product's are 8888-8908.
    std::vector<std::uint16_t> ports = ownership::desktop_backend_owner::candidate_ports();
    // The total limit of each request.
    std::chrono::milliseconds timeout{2000};
    // Where the health reads run; none: a thread each.
    platform::Runtime* runtime = nullptr;
    // The home whose install root id and owner file are read; none: ours.
    std::optional<ownership::desktop_backend_owner::OptionalHome> home;
};

BackendProbe probe_existing_backends(const std::vector<std::uint16_t>& skip, const SweepOptions& options = {});
std::vector<std::pair<std::uint16_t, BackendHealth>> probe_backend_ports(const SweepOptions& options = {});
// The health answer on `port`, over `connected` when the sweep's look at
// the port made the connection already.
std::optional<BackendHealth> backend_health(std::uint16_t port, std::chrono::milliseconds timeout,
                                            posix::UniqueFd connected = {});
BackendProbe classify_backend_port(std::uint16_t port, const BackendHealth& health,
                                   const std::optional<std::string>& expected_root_id,
                                   const SweepOptions& options = {});
BackendProbe select_launch_probe(const std::vector<BackendProbe>& verdicts);

std::optional<std::string> backend_capability_stale_reason(const BackendHealth& health);
std::optional<std::string> backend_native_lease_stale_reason(const BackendHealth& health);

// POST the placeholder secret: 401 compatible (none), 404
// "desktop_login_not_found", anything else "desktop_login_probe_failed".
std::optional<std::string> login_route_stale_reason(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quon_lumora::ownership::preflight::backend_answers
