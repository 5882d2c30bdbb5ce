// The owned-backend probe: proves over loopback HTTP whether a backend on a
// port is the one our owner file describes and whether we may control,
// authenticate against and use it. Also the adoption check that looks for a
// verified backend left by an earlier run, and the pure checks that the port
// sweep, the guard and the exact-port stop reuse.
//
// Every call blocks its thread (loopback requests with short time-outs);
// asynchronous callers run them on the blocking pool. No lock is taken here.
#pragma once

#include "base/result.hpp"
#include "ownership/desktop_backend_owner.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_lumora::ownership::desktop_backend_owner {

using backend::VerifiedOwnedBackend;

inline constexpr std::string_view backend_service_name = "Morvane UI Backend";
inline constexpr std::uint16_t first_candidate_port = 8888;
inline constexpr std::uint16_t last_candidate_port = 8908;

// 8888..8908 ascending.
std::vector<std::uint16_t> candidate_ports();

// ---- answers read from the backend --------------------------------------

struct HealthDesktopOwner {
    std::optional<std::string> kind;
    std::optional<std::string> token_sha256;
};

struct DesktopLiveness {
    std::optional<std::string> status;
    std::optional<std::string> service;
    std::optional<std::uint16_t> desktop_protocol_version;
    std::optional<std::uint16_t> desktop_manageability_version;
    std::optional<bool> supports_desktop_auth;
    std::optional<bool> supports_desktop_backend_ownership;
    std::optional<HealthDesktopOwner> desktop_owner;  // JSON null: absent
    std::optional<std::string> lumora_root_id;
};

struct HealthResponse {
    std::optional<std::string> version;
    bool native_path_leases_supported = false;
};

struct TokenResponse {
    std::string access_token;
};

struct MultiLoginRequired {
    bool login_required = false;
    std::string login_mode;
};

// Strict readers: a repeated key or a listed key of another JSON type makes
// the whole answer unreadable; unknown keys are ignored.
Result<DesktopLiveness> parse_desktop_liveness(std::string_view body);
Result<HealthResponse> parse_health_response(std::string_view body);
Result<TokenResponse> parse_token_response(std::string_view body);
Result<MultiLoginRequired> parse_multi_login_required(std::string_view body);

// {"secret":"..."} written compactly.
std::string desktop_login_payload(std::string_view secret);

// ---- verdicts -------------------------------------------------------------

struct ProbeCredential {
    enum class Kind { Bearer, DesktopSecret, Failed };
    Kind kind = Kind::Failed;
    std::string value;  // the access token, the secret, or the failure reason

    static ProbeCredential bearer(std::string token) { return {Kind::Bearer, std::move(token)}; }
    static ProbeCredential desktop_secret(std::string secret) { return {Kind::DesktopSecret, std::move(secret)}; }
    static ProbeCredential failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
};

struct OwnedBackendProbe {
    enum class Kind { Absent, Discarded, NotVerified, Unmanageable, Verified };
    Kind kind = Kind::Absent;
    std::string reason;                            // NotVerified, Unmanageable
    std::uint16_t port = 0;                        // Unmanageable
    std::optional<VerifiedOwnedBackend> verified;  // Verified

    static OwnedBackendProbe absent() { return {Kind::Absent, {}, 0, std::nullopt}; }
    static OwnedBackendProbe discarded() { return {Kind::Discarded, {}, 0, std::nullopt}; }
    static OwnedBackendProbe not_verified(std::string reason) {
        return {Kind::NotVerified, std::move(reason), 0, std::nullopt};
    }
    static OwnedBackendProbe unmanageable(std::string reason, std::uint16_t port) {
        return {Kind::Unmanageable, std::move(reason), port, std::nullopt};
    }
    static OwnedBackendProbe verified_on(VerifiedOwnedBackend backend) {
        auto port = backend.port;
        return {Kind::Verified, {}, port, std::move(backend)};
    }
};

enum class HealthOwnerClass { NoOwner, ThisApp, PreviousApp, OtherOwner };

// ---- the probe ------------------------------------------------------------

struct ProbeOptions {
    // Bounds each liveness request and the login-route probe.
    std::chrono::milliseconds timeout{2000};
    bool login_with_secret = false;
    // The ports swept when no port is given.
    std::vector<std::uint16_t> candidate_ports = ownership::desktop_backend_owner::candidate_ports();
    // The home whose desktop secret, owner file and install root id are
    // read; none: this process's home.
    std::optional<OptionalHome> home;
};

// Answers NotVerified, Unmanageable or Verified.
OwnedBackendProbe probe_owned_backend_state_with_timeout(const BackendOwnerState& owner,
                                                         std::optional<std::uint16_t> port,
                                                         const ProbeOptions& options);
// The same with the time-out fixed at 2 s.
OwnedBackendProbe probe_owned_backend_state(const BackendOwnerState& owner, std::optional<std::uint16_t> port,
                                            bool login_with_secret);

// The adoption check over the owner file of this home.
Result<OwnedBackendProbe> probe_verified_owned_backend();
Result<OwnedBackendProbe> probe_verified_owned_backend(const ProbeOptions& options);
Result<OwnedBackendProbe> probe_verified_owned_backend_at_path(const std::filesystem::path& path,
                                                               const ProbeOptions& options);

// Which remedy fits a live backend that the owner file names and nobody
// here holds, by the adoption check a new run would make of it.
OrphanRemedy live_orphan_remedy(const LiveRecordedBackend& orphan);
OrphanRemedy live_orphan_remedy(const LiveRecordedBackend& orphan, const ProbeOptions& options);
// The same from a verdict of that check already made.
OrphanRemedy live_orphan_remedy(const LiveRecordedBackend& orphan, const Result<OwnedBackendProbe>& verdict);
// The one text for such a backend, by that remedy: the launch, and the
// guard of an install, update or repair, refuse with it alike.
std::string live_orphan_text(const LiveRecordedBackend& orphan, const ProbeOptions& options = {});

// ---- pure checks ------------------------------------------------------------

// Rule C: healthy, our service, our install, our owner token digest.
bool liveness_verifies_metadata(const DesktopLiveness& liveness, const DesktopBackendMetadata& metadata);
// The first reason the shell cannot control this backend, if any.
std::optional<std::string> lifecycle_control_block_reason(const DesktopLiveness& liveness);

HealthOwnerClass classify_health_desktop_owner(const std::optional<std::string>& lumora_root_id,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& token_sha256);
HealthOwnerClass classify_health_desktop_owner(const std::optional<std::string>& lumora_root_id,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& token_sha256,
                                               const OptionalHome& home);

ProbeCredential probe_credential(std::string_view body, std::string_view secret);

// The secret's form is the backend's; one larger than this is no secret and
// is not read.
inline constexpr std::size_t desktop_secret_max_bytes = 64 * 1024;
inline constexpr std::string_view desktop_secret_too_large_text = "desktop auth secret larger than 65536 bytes";

// The trimmed content of "auth/.desktop_secret"; none without a home or file.
Result<std::optional<std::string>> read_desktop_secret();
Result<std::optional<std::string>> read_desktop_secret(const OptionalHome& home);

std::optional<std::string> ready_for_use_status(const std::optional<HealthResponse>& health);

// The standard reason phrase of a status: "Internal Server Error" for 500;
// "<unknown status code>" for a status without one. The one table of the
// program: health warnings, the secret-login reason and the HTTP errors of
// the other clients all name statuses through it.
inline constexpr std::string_view unknown_status_code_text = "<unknown status code>";
std::string_view http_reason_phrase(unsigned status);

}  // namespace quon_lumora::ownership::desktop_backend_owner
