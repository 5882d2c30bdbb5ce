/*
 * Decides whether a backend on a loopback port is the one an owner file describes, and whether
 * this process may control it and log in to it. The adoption check reads the owner file, rules out
 * a shell that still runs, then passes the metadata on to the port sweep. For each port the sweep
 * checks liveness, owner match, control support, the login route and, on request, secret login
 * plus authenticated health. Failures up to the owner match only move on to the next port; later
 * ones end the sweep as Unmanageable. The remedy functions turn the resulting verdict into advice
 * about a live leftover backend.
 */
#include "ownership/probe.hpp"

#include "base/text.hpp"

#include "backend/process_identity.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "ownership/control_client.hpp"
#include "ownership/preflight/version.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace quon_lumora::ownership::desktop_backend_owner {

namespace fs = std::filesystem;
using json::Json;

std::vector<std::uint16_t> candidate_ports() {
    std::vector<std::uint16_t> ports;
    // The counter is wider than the port type, so the loop would still end if the last port were
    // 65535, where a 16-bit counter would wrap to 0. From 8888 to 8908 it yields 21 ports.
    for (unsigned p = first_candidate_port; p <= last_candidate_port; ++p)
        ports.push_back(static_cast<std::uint16_t>(p));
    return ports;
}

// ---- readers --------------------------------------------------------------

namespace {

// Valid JSON with another root, such as an array, is an error here, so the readers below can look
// up keys without checking the root again.
Result<Json> parse_object(std::string_view body) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(body));
    if (!parsed.is_object()) return fail("expected a JSON object");
    return parsed;
}

}  // namespace

// A missing field is no failure at this stage: it stays empty, and liveness_verifies_metadata and
// lifecycle_control_block_reason later treat empty as a refusal. Only a field that is present but
// unreadable fails the whole answer.
Result<DesktopLiveness> parse_desktop_liveness(std::string_view body) {
    QL_TRY_ASSIGN(auto object, parse_object(body));
    DesktopLiveness out;
    QL_TRY_ASSIGN(out.status, json::optional_string(object, "status"));
    QL_TRY_ASSIGN(out.service, json::optional_string(object, "service"));
    QL_TRY_ASSIGN(out.desktop_protocol_version, json::optional_u16(object, "desktop_protocol_version"));
    QL_TRY_ASSIGN(out.desktop_manageability_version, json::optional_u16(object, "desktop_manageability_version"));
    QL_TRY_ASSIGN(out.supports_desktop_auth, json::optional_bool(object, "supports_desktop_auth"));
    QL_TRY_ASSIGN(out.supports_desktop_backend_ownership,
                  json::optional_bool(object, "supports_desktop_backend_ownership"));
    QL_TRY_ASSIGN(out.lumora_root_id, json::optional_string(object, "lumora_root_id"));
    // An owner of another type is an error rather than no owner at all. An empty object passes and
    // gives a block without kind or digest, which liveness_verifies_metadata then rejects.
    if (const Json* owner = json::present(object, "desktop_owner")) {
        if (!owner->is_object()) return fail("invalid type for `desktop_owner`, expected an object");
        HealthDesktopOwner block;
        QL_TRY_ASSIGN(block.kind, json::optional_string(*owner, "kind"));
        QL_TRY_ASSIGN(block.token_sha256, json::optional_string(*owner, "token_sha256"));
        out.desktop_owner = std::move(block);
    }
    return out;
}

Result<HealthResponse> parse_health_response(std::string_view body) {
    QL_TRY_ASSIGN(auto object, parse_object(body));
    HealthResponse out;
    QL_TRY_ASSIGN(out.version, json::optional_string(object, "version"));
    // Read through an optional because the target is a plain bool: a backend that does not mention
    // leases counts as one without them.
    std::optional<bool> leases;
    QL_TRY_ASSIGN(leases, json::optional_bool(object, "native_path_leases_supported"));
    out.native_path_leases_supported = leases.value_or(false);
    return out;
}

Result<TokenResponse> parse_token_response(std::string_view body) {
    QL_TRY_ASSIGN(auto object, parse_object(body));
    std::optional<std::string> token;
    QL_TRY_ASSIGN(token, json::optional_string(object, "access_token"));
    // Required, unlike the liveness fields: probe_credential tells a token answer from a
    // multi-login answer by whether this reader succeeds.
    if (!token) return fail("missing field `access_token`");
    return TokenResponse{std::move(*token)};
}

Result<MultiLoginRequired> parse_multi_login_required(std::string_view body) {
    QL_TRY_ASSIGN(auto object, parse_object(body));
    std::optional<bool> required;
    std::optional<std::string> mode;
    QL_TRY_ASSIGN(required, json::optional_bool(object, "login_required"));
    QL_TRY_ASSIGN(mode, json::optional_string(object, "login_mode"));
    // Both keys are read before either is demanded, so a wrong type in login_mode is reported
    // ahead of a missing login_required.
    if (!required) return fail("missing field `login_required`");
    if (!mode) return fail("missing field `login_mode`");
    return MultiLoginRequired{*required, std::move(*mode)};
}


std::string desktop_login_payload(std::string_view secret) {
    Json body = Json::object();
    body["secret"] = std::string(secret);
    // The replace handler turns invalid UTF-8 in the secret into U+FFFD; the library's default
    // handler would throw instead. Indent -1 keeps the body on one line.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- pure checks ------------------------------------------------------------

bool liveness_verifies_metadata(const DesktopLiveness& liveness, const DesktopBackendMetadata& metadata) {
    // An empty optional compares unequal to any text, so a missing status or service fails here
    // without a presence check of its own. The root id and the digest are dereferenced below and
    // therefore need one.
    if (liveness.status != "healthy" && liveness.status != "alive") return false;
    if (liveness.service != backend_service_name) return false;
    if (!liveness.lumora_root_id || *liveness.lumora_root_id != metadata.lumora_root_id) return false;
    if (!liveness.desktop_owner) return false;
    const auto& owner = *liveness.desktop_owner;
    return owner.kind == owner_kind && owner.token_sha256 && *owner.token_sha256 == metadata.token_sha256;
}

std::optional<std::string> lifecycle_control_block_reason(const DesktopLiveness& liveness) {
    // The order decides which reason is told when several apply: protocol 2 without desktop auth
    // reports desktop_protocol_incompatible. The protocol must be exactly 1, while any
    // manageability version above 0 will do; absent counts as 0.
    if (liveness.desktop_protocol_version != 1) return "desktop_protocol_incompatible";
    if (liveness.supports_desktop_auth != true) return "desktop_auth_unsupported";
    if (liveness.desktop_manageability_version.value_or(0) == 0) return "desktop_manageability_unsupported";
    if (liveness.supports_desktop_backend_ownership != true) return "desktop_backend_ownership_unsupported";
    return std::nullopt;
}

HealthOwnerClass classify_health_desktop_owner(const std::optional<std::string>& lumora_root_id,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& token_sha256) {
    return classify_health_desktop_owner(lumora_root_id, kind, token_sha256, diagnostics::home_dir());
}

// Compares the owner fields of a health answer with the owner file and install root id under the
// given home. Whatever is missing on our side (no home, no readable or well-formed file, no root
// id) gives OtherOwner, so an owner that cannot be confirmed is treated as foreign.
HealthOwnerClass classify_health_desktop_owner(const std::optional<std::string>& lumora_root_id,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& token_sha256,
                                               const OptionalHome& home) {
    // NoOwner needs both fields absent. With just one of them an owner is still claimed, and the
    // checks below end in OtherOwner because the other one is missing.
    if (!kind && !token_sha256) return HealthOwnerClass::NoOwner;
    std::optional<DesktopBackendMetadata> metadata;
    if (auto path = metadata_path(home)) {
        // Two layers are tested: the read may fail, or succeed without finding metadata. Both
        // leave the local copy empty.
        if (auto read = read_metadata(*path); read && *read) metadata = std::move(**read);
    }
    const auto expected = read_expected_lumora_root_id(home);
    if (!metadata || !metadata_is_well_formed(*metadata)) return HealthOwnerClass::OtherOwner;
    if (!expected || *expected != metadata->lumora_root_id) return HealthOwnerClass::OtherOwner;
    if (!lumora_root_id || *lumora_root_id != metadata->lumora_root_id) return HealthOwnerClass::OtherOwner;
    if (kind != owner_kind) return HealthOwnerClass::OtherOwner;
    if (!token_sha256 || *token_sha256 != metadata->token_sha256) return HealthOwnerClass::OtherOwner;
    // Everything else matches by now, so the pid alone separates this run from an earlier one.
    // Whether the earlier process still lives is not checked here.
    return metadata->app_pid == static_cast<std::uint32_t>(::getpid()) ? HealthOwnerClass::ThisApp
                                                                       : HealthOwnerClass::PreviousApp;
}

// The token reader goes first, so a body carrying both access_token and login_required gives a
// bearer credential. In multi mode no token is issued by this answer and the secret itself becomes
// the credential. A login_required of false, or another mode, is a failure.
ProbeCredential probe_credential(std::string_view body, std::string_view secret) {
    if (auto token = parse_token_response(body)) return ProbeCredential::bearer(std::move(token->access_token));
    if (auto multi = parse_multi_login_required(body); multi && multi->login_required && multi->login_mode == "multi")
        return ProbeCredential::desktop_secret(std::string(secret));
    return ProbeCredential::failed("desktop_auth_token_response_invalid");
}

Result<std::optional<std::string>> read_desktop_secret() { return read_desktop_secret(diagnostics::home_dir()); }

Result<std::optional<std::string>> read_desktop_secret(const OptionalHome& home) {
    if (!home) return std::optional<std::string>{};
    const auto path = *home / ".morvane" / "lumora" / "auth" / ".desktop_secret";
    auto text = posix::read_file(path, {desktop_secret_max_bytes, std::string(desktop_secret_too_large_text)});
    // Existence is asked only after the read has failed, which leaves no gap between a check and
    // the read. symlink_status does not follow links, so a dangling link counts as present and its
    // read error is reported instead of a missing secret.
    if (!text) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>{};
        return fail(text.error());
    }
    // Trimming keeps a trailing newline in the file out of the login request. A file of nothing
    // but whitespace gives an empty secret, not none.
    return std::optional<std::string>(std::string(text::trim_ascii(*text)));
}

// An empty version is folded into none, so both are judged as a missing version. A version reason
// wins over the lease reason, and without a health answer the result is never nullopt, since the
// lease test needs one too.
std::optional<std::string> ready_for_use_status(const std::optional<HealthResponse>& health) {
    std::optional<std::string> version;
    if (health && health->version && !health->version->empty()) version = health->version;
    if (auto reason = ownership::preflight::version::backend_version_stale_reason(version)) return reason;
    if (health && health->native_path_leases_supported) return std::nullopt;
    return "native_path_leases_unsupported";
}

std::string_view http_reason_phrase(unsigned status) {
    // The texts this program has always written where the library's differ,
    // the registered statuses it does not know, and the names a few servers
    // use that no registry has; the library names every other status.
    switch (status) {
        case 103: return "Early Hints";
        case 203: return "Non Authoritative Information";
        case 418: return "I'm a teapot";
        case 425: return "Too Early";
        case 444:
        case 499:
        case 599: return unknown_status_code_text;
        default: break;
    }
    const auto known = boost::beast::http::int_to_status(status);
    if (known == boost::beast::http::status::unknown) return unknown_status_code_text;
    const auto phrase = boost::beast::http::obsolete_reason(known);
    // Rebuilt from pointer and length because Beast's string view need not be the standard one. It
    // refers to the library's constant text, so the caller may keep it.
    return {phrase.data(), phrase.size()};
}

// ---- the probe ------------------------------------------------------------

namespace {

// A fixed secret no backend accepts: a 401 to it shows the login route exists.
constexpr std::string_view login_route_placeholder_secret = "lumora-desktop-login-route-probe-placeholder";
// Bounds the secret login and the authenticated health request; the time-out in ProbeOptions does
// not reach these two.
constexpr std::chrono::milliseconds authenticated_timeout{2000};

// The deadline is an absolute time taken now, so each request must build its own options: reused
// ones would carry over the time already spent.
ControlClientOptions request_options(std::chrono::milliseconds timeout) {
    ControlClientOptions options;
    options.connect_timeout = timeout;
    options.io_timeout = timeout;
    options.deadline = std::chrono::steady_clock::now() + timeout;
    return options;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Rule C step 1: none when the port gave no usable answer.
Result<std::optional<DesktopLiveness>, ExchangeError> fetch_liveness(std::uint16_t port,
                                                                     std::chrono::milliseconds timeout) {
    QL_TRY_ASSIGN(auto answer,
                  http_request_blocking(port, "GET", "/api/liveness", std::nullopt, "", request_options(timeout)));
    // Only a 404 falls back to the health route, and that request gets a fresh time-out, so a
    // limit of 2000 ms can become about 4 s for one port. Any other status outside 2xx gives an
    // empty value, which the sweep skips without a warning, whereas a 2xx answer with an
    // unreadable body is an error and is logged.
    if (answer.status == 404) {
        QL_TRY_ASSIGN(answer,
                      http_request_blocking(port, "GET", "/api/health", std::nullopt, "", request_options(timeout)));
    }
    if (!is_success(answer.status)) return std::optional<DesktopLiveness>{};
    QL_TRY_ASSIGN(auto liveness, parse_desktop_liveness(answer.body));
    return std::optional<DesktopLiveness>(std::move(liveness));
}

bool desktop_login_route_compatible(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto answer = http_request_blocking(port, "POST", "/api/auth/desktop-login", "Content-Type: application/json",
                                        desktop_login_payload(login_route_placeholder_secret),
                                        request_options(timeout));
    // Exactly 401 is wanted: a 404, a failed request and even a 200 all count as incompatible.
    return answer && answer->status == 401;
}

ProbeCredential desktop_secret_login(std::uint16_t port, const std::string& secret) {
    auto answer = http_request_blocking(port, "POST", "/api/auth/desktop-login", "Content-Type: application/json",
                                        desktop_login_payload(secret), request_options(authenticated_timeout));
    if (!answer) return ProbeCredential::failed("desktop_auth_secret_probe_failed");
    if (answer->status == 401) return ProbeCredential::failed("desktop_auth_secret_rejected");
    // Other refusals carry the status in the reason, for example
    // "desktop_auth_secret_probe_http_500 Internal Server Error". Redirects end here too, as only
    // 2xx is success.
    if (!is_success(answer->status))
        return ProbeCredential::failed(
            fmt::format("desktop_auth_secret_probe_http_{} {}", answer->status, http_reason_phrase(answer->status)));
    return probe_credential(answer->body, secret);
}

// A verdict that is not fatal still lets the port count as verified; its reason, if any, travels
// on as the stale reason of the verified backend.
struct HealthVerdict {
    bool fatal = false;
    std::optional<std::string> reason;  // fatal: the reason; else the stale reason
};

HealthVerdict authenticated_health_ready_status(std::uint16_t port, const ProbeCredential& credential) {
    // The credential must not be of kind Failed: its value would be the failure reason, sent as if
    // it were the secret. The sweep returns before this call in that case.
    const std::string header = credential.kind == ProbeCredential::Kind::Bearer
                                   ? "Authorization: Bearer " + credential.value
                                   : "X-Desktop-Secret: " + credential.value;
    auto answer = http_request_blocking(port, "GET", "/api/health", header, "", request_options(authenticated_timeout));
    if (!answer) return {true, std::move(answer.error().text)};
    if (answer->status == 401 || answer->status == 403) return {true, "desktop_auth_token_rejected"};
    if (!is_success(answer->status)) return {true, "desktop_auth_health_unverified"};
    auto health = parse_health_response(answer->body);
    if (!health) return {true, health.error()};
    if (!health->version || health->version->empty()) return {true, "desktop_auth_health_unverified"};
    // Too old is the one version reason that is not fatal: a backend at 2026.8.3, below the
    // minimum 2026.8.4, is still ours and is reported as verified but stale. Every other version
    // reason stops the probe.
    if (auto reason = ownership::preflight::version::backend_version_stale_reason(health->version)) {
        if (*reason == ownership::preflight::version::version_too_old) return {false, *reason};
        return {true, *reason};
    }
    // The version has passed by now, so what can still be added here is the missing lease support.
    return {false, ready_for_use_status(*health)};
}

// The home is an optional inside an optional: an unset outer one means this process's home, while
// a set outer one with an empty inner one means there is no home at all.
OptionalHome probe_home(const ProbeOptions& options) { return options.home ? *options.home : diagnostics::home_dir(); }

// The liveness failures of a sweep over the candidate ports, told once when
// the sweep ends. A port where nothing listens is simply no backend, and
// the empty ports are most of the 21: only the ports where something
// answered wrongly (a stall, an unreadable answer) are worth a look.
class SweepFailures {
public:
    SweepFailures() = default;
    // A copy would log the same failures a second time from its own destructor.
    SweepFailures(const SweepFailures&) = delete;
    SweepFailures& operator=(const SweepFailures&) = delete;
    // Logging in the destructor covers every way out of the sweep, including the early
    // Unmanageable returns. If all failures were refusals the list is empty and nothing is
    // written.
    ~SweepFailures() {
        if (failures_.size() == 1) {
            log::warn("Desktop-owned backend probe skipped port {} after liveness error: {}", failures_.front().first,
                      failures_.front().second);
        } else if (!failures_.empty()) {
            std::string ports;
            std::string errors;
            // Both texts grow in sweep order: failures on 8890 and 8895 give "8890, 8895" for the
            // ports and "8890: ...; 8895: ..." for the errors.
            for (const auto& [port, error] : failures_) {
                ports += fmt::format("{}{}", ports.empty() ? "" : ", ", port);
                errors += fmt::format("{}{}: {}", errors.empty() ? "" : "; ", port, error);
            }
            log::warn("Desktop-owned backend probe skipped ports {} after liveness errors: {}", ports, errors);
        }
    }
    void add(std::uint16_t port, ExchangeError error) {
        if (error.kind != ExchangeFailure::Refused) failures_.emplace_back(port, std::move(error.text));
    }

private:
    std::vector<std::pair<std::uint16_t, std::string>> failures_;
};

}  // namespace

// Everything but the login flag keeps its default, so without a port the sweep covers 8888 to 8908
// and reads the secret from this process's home.
OwnedBackendProbe probe_owned_backend_state(const BackendOwnerState& owner, std::optional<std::uint16_t> port,
                                            bool login_with_secret) {
    ProbeOptions options;
    options.login_with_secret = login_with_secret;
    return probe_owned_backend_state_with_timeout(owner, port, options);
}

OwnedBackendProbe probe_owned_backend_state_with_timeout(const BackendOwnerState& owner,
                                                         std::optional<std::uint16_t> port,
                                                         const ProbeOptions& options) {
    const std::vector<std::uint16_t> ports = port ? std::vector<std::uint16_t>{*port} : options.candidate_ports;
    // Matches are collected with their stale reasons rather than returned at the first hit,
    // because two ports answering for the same owner must be told as ambiguous.
    std::vector<std::pair<std::uint16_t, std::optional<std::string>>> verified;
    bool owner_mismatch = false;
    SweepFailures sweep_failures;

    for (const auto candidate : ports) {
        auto liveness = fetch_liveness(candidate, options.timeout);
        if (!liveness) {
            // The one port asked about is told as it is, refused or not.
            if (port) {
                log::warn("Desktop-owned backend probe skipped port {} after liveness error: {}", candidate,
                          liveness.error().text);
            } else {
                sweep_failures.add(candidate, std::move(liveness.error()));
            }
            continue;
        }
        if (!*liveness) continue;
        // A foreign backend does not end the sweep, since ours may sit on a later port. The flag
        // only selects the final reason if nothing is verified.
        if (!liveness_verifies_metadata(**liveness, owner.metadata)) {
            owner_mismatch = true;
            continue;
        }
        // From here on the port has answered with our root id and token digest, so a failure
        // concerns our own backend: it ends the sweep at once and names the port, even if an
        // earlier port was already verified.
        if (auto reason = lifecycle_control_block_reason(**liveness))
            return OwnedBackendProbe::unmanageable(*reason, candidate);
        if (!desktop_login_route_compatible(candidate, options.timeout))
            return OwnedBackendProbe::unmanageable("desktop_login_probe_failed", candidate);
        // Without a login the version and lease support are never asked, so the empty stale reason
        // stored here means unknown, not up to date.
        if (!options.login_with_secret) {
            verified.emplace_back(candidate, std::nullopt);
            continue;
        }
        // A failed read and an absent secret stay apart: the first passes on its error text, the
        // second gives the fixed reason that live_orphan_remedy looks for.
        auto secret = read_desktop_secret(probe_home(options));
        if (!secret) return OwnedBackendProbe::unmanageable(secret.error(), candidate);
        if (!*secret) return OwnedBackendProbe::unmanageable("desktop_auth_secret_missing", candidate);
        auto credential = desktop_secret_login(candidate, **secret);
        if (credential.kind == ProbeCredential::Kind::Failed)
            return OwnedBackendProbe::unmanageable(credential.value, candidate);
        auto health = authenticated_health_ready_status(candidate, credential);
        if (health.fatal) return OwnedBackendProbe::unmanageable(health.reason.value_or(""), candidate);
        verified.emplace_back(candidate, health.reason);
    }

    if (verified.size() == 1) {
        return OwnedBackendProbe::verified_on(VerifiedOwnedBackend{
            .owner = owner,
            .stale_reason = verified.front().second,
            .generation = owner.metadata.generation,
            .backend_pid = owner.metadata.backend_pid,
            .port = verified.front().first,
        });
    }
    // No verified port is left at this point or more than one. The mismatch reason tells that some
    // backend answered usably but was not ours; not_found covers refused, failing and unusable
    // ports.
    if (verified.size() > 1) return OwnedBackendProbe::not_verified("owned_backend_ambiguous");
    return OwnedBackendProbe::not_verified(owner_mismatch ? "owned_backend_owner_mismatch" : "owned_backend_not_found");
}

namespace {

// The shell that wrote the file started its backend, so it started no
// later than the file says: a process on that pid that started later (this
// process among them) holds a pid the old shell left behind. A start time
// that cannot be read counts as the old shell's.
bool app_pid_taken_over(const DesktopBackendMetadata& metadata) {
    // With the shell's start ticks recorded, any other start is another
    // process; the wall clock, which may have been stepped since, is not
    // asked.
    if (metadata.app_start_ticks) {
        const auto ticks = backend::process_identity::process_start_ticks(metadata.app_pid);
        return ticks && *ticks != *metadata.app_start_ticks;
    }
    // Slack for the boot time in whole seconds that start times are built on.
    constexpr double start_time_slack_secs = 1.0;
    const auto started = backend::process_identity::process_start_time_secs(metadata.app_pid);
    // The recorded time is in milliseconds, the start time in seconds. With started_at_ms 10500
    // the limit is 11.5: a process started at 11.4 still counts as the old shell, one started at
    // 11.6 has taken over the pid.
    return started && *started > static_cast<double>(metadata.started_at_ms) / 1000.0 + start_time_slack_secs;
}

}  // namespace

Result<OwnedBackendProbe> probe_verified_owned_backend() { return probe_verified_owned_backend(ProbeOptions{}); }

Result<OwnedBackendProbe> probe_verified_owned_backend(const ProbeOptions& options) {
    auto path = metadata_path(probe_home(options));
    if (!path) return OwnedBackendProbe::absent();
    return probe_verified_owned_backend_at_path(*path, options);
}

Result<OwnedBackendProbe> probe_verified_owned_backend_at_path(const fs::path& path, const ProbeOptions& options) {
    const auto expected_root_id = read_expected_lumora_root_id(probe_home(options));
    QL_TRY_ASSIGN_WITH(auto read, "read owner metadata: {}", read_metadata(path));
    if (!read) return OwnedBackendProbe::absent();
    const DesktopBackendMetadata& metadata = *read;
    // Must come before the pid checks, which rely on the file's content. The caller learns from
    // Discarded that a file was there, unlike Absent.
    if (!metadata_is_well_formed(metadata)) {
        remove_metadata_file(path);
        return OwnedBackendProbe::discarded();
    }

    const std::uint32_t app_pid = metadata.app_pid;
    // kill with pid 0 addresses the caller's own process group and would say nothing about the old
    // shell, so 0 is answered without asking the system.
    if (app_pid == 0) return OwnedBackendProbe::not_verified("previous_desktop_app_still_running");
    // A value above 2147483647 turns negative as a pid_t, and kill reads negative pids as groups;
    // 4294967295 would become -1, which means every process the caller may signal.
    if (static_cast<std::int32_t>(app_pid) < 0)
        return OwnedBackendProbe::not_verified("previous_desktop_app_liveness_uncertain");
    // Signal 0 delivers nothing and only tests whether the pid exists. EPERM also proves
    // existence, for a process of another user. ESRCH means the shell is gone and adoption may go
    // on; any other error leaves the question open and refuses.
    if (::kill(static_cast<pid_t>(app_pid), 0) == 0 || errno == EPERM) {
        if (!app_pid_taken_over(metadata)) return OwnedBackendProbe::not_verified("previous_desktop_app_still_running");
    } else if (errno != ESRCH) {
        return OwnedBackendProbe::not_verified("previous_desktop_app_liveness_uncertain");
    }

    // Compared only after the shell checks, so a shell that still runs is reported ahead of a root
    // id that differs or cannot be read.
    if (!expected_root_id || *expected_root_id != metadata.lumora_root_id)
        return OwnedBackendProbe::not_verified("lumora_root_id_mismatch");

    // Works on a copy so the caller's options stay as they are, while its time-out, ports and home
    // carry over. Login is forced because adopting a backend requires a credential that works, not
    // just a matching owner.
    ProbeOptions sweep = options;
    sweep.login_with_secret = true;
    BackendOwnerState owner{path, metadata};
    return probe_owned_backend_state_with_timeout(owner, metadata.port, sweep);
}

OrphanRemedy live_orphan_remedy(const LiveRecordedBackend& orphan) {
    return live_orphan_remedy(orphan, ProbeOptions{});
}

// Runs the whole adoption check, so it blocks on its requests and discards a malformed owner file
// as that check does. Callers that already hold a verdict should use the overload taking one.
OrphanRemedy live_orphan_remedy(const LiveRecordedBackend& orphan, const ProbeOptions& options) {
    return live_orphan_remedy(orphan, probe_verified_owned_backend(options));
}

std::string live_orphan_text(const LiveRecordedBackend& orphan, const ProbeOptions& options) {
    return live_recorded_backend_text(orphan, live_orphan_remedy(orphan, options));
}

OrphanRemedy live_orphan_remedy(const LiveRecordedBackend& orphan, const Result<OwnedBackendProbe>& verdict) {
    // A check that failed, such as on an unreadable owner file, gives no ground to expect that
    // reopening would adopt the backend.
    if (!verdict) return OrphanRemedy::EndProcess;
    switch (verdict->kind) {
        case OwnedBackendProbe::Kind::Verified: return OrphanRemedy::Reopen;
        case OwnedBackendProbe::Kind::NotVerified:
            // The probe gives this same reason for a recorded pid of 0 and for this very process.
            // In neither case is there another app to quit, so both fall through to ending the
            // process.
            if (verdict->reason == "previous_desktop_app_still_running" && orphan.app_pid != 0 &&
                orphan.app_pid != static_cast<std::uint32_t>(::getpid()))
                return OrphanRemedy::QuitOtherApp;
            return OrphanRemedy::EndProcess;
        case OwnedBackendProbe::Kind::Unmanageable:
            if (verdict->reason == "desktop_auth_secret_missing") return OrphanRemedy::EndProcessWithoutSecret;
            return OrphanRemedy::EndProcess;
        // Neither verdict leaves an owner record from which a new run could adopt the backend, so
        // ending the process is what remains.
        case OwnedBackendProbe::Kind::Absent:
        case OwnedBackendProbe::Kind::Discarded: break;
    }
    return OrphanRemedy::EndProcess;
}

}  // namespace quon_lumora::ownership::desktop_backend_owner
