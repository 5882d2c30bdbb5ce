/*
 * Finds the backends that already answer on the candidate ports and reduces them to one verdict
 * for the launch. The sweep reads their health concurrently, then each answer is classified in
 * turn by install root, owner, capabilities and a trial login, and the verdicts are ranked. The
 * root comparison comes first, since the later checks matter only for a backend of this install.
 * The functions share no mutable state; ports, time limit, runtime and home travel in
 * SweepOptions.
 */
#include "ownership/preflight/backend_answers.hpp"

#include "base/json_fields.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "ownership/control_client.hpp"
#include "ownership/preflight/version.hpp"
#include "platform/posix/loopback.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>

namespace quon_lumora::ownership::preflight::backend_answers {

namespace owner = ownership::desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using Json = json::Json;

namespace {

// One limit serves the connect, the I/O and the whole request. The deadline is a fixed point in
// time counted from this call, so build the options right before the request and don't reuse them
// for a second one.
owner::ControlClientOptions request_options(std::chrono::milliseconds timeout) {
    owner::ControlClientOptions options;
    options.connect_timeout = timeout;
    options.io_timeout = timeout;
    options.deadline = Clock::now() + timeout;
    return options;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A missing key and a value of another type both give nullopt, so comparing the result with an
// expected text is simply false in either case.
std::optional<std::string> string_field(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Any process may answer on a candidate port: a field of another type (or
// out of range) is not reported, and an owner with one such field is none.
constexpr auto lenient_string = json::or_absent(json::optional_string);
constexpr auto lenient_bool = json::or_absent(json::optional_bool);
constexpr auto lenient_u16 = json::or_absent(json::optional_u16);

// These readers are strict, unlike the lenient ones above: a numeric kind fails the whole owner
// object, and the or_absent around desktop_owner below turns that failure into no owner while the
// other health fields survive.
constexpr auto owner_health_fields = json::fields<DesktopOwnerHealth>(
    json::field("kind", &DesktopOwnerHealth::kind, json::optional_string),
    json::field("token_sha256", &DesktopOwnerHealth::token_sha256, json::optional_string));

constexpr auto health_fields = json::fields<BackendHealth>(
    json::field("version", &BackendHealth::version, lenient_string),
    json::field("desktop_protocol_version", &BackendHealth::desktop_protocol_version, lenient_u16),
    json::field("desktop_manageability_version", &BackendHealth::desktop_manageability_version, lenient_u16),
    json::field("supports_desktop_auth", &BackendHealth::supports_desktop_auth, lenient_bool),
    json::field("supports_desktop_backend_ownership", &BackendHealth::supports_desktop_backend_ownership, lenient_bool),
    json::field("native_path_leases_supported", &BackendHealth::native_path_leases_supported, lenient_bool),
    json::field("lumora_root_id", &BackendHealth::lumora_root_id, lenient_string),
    json::field("desktop_owner", &BackendHealth::desktop_owner,
                json::or_absent(json::optional_object(owner_health_fields))),
    json::field("desktop_auth_stale_reason", &BackendHealth::desktop_auth_stale_reason, lenient_string));

// Uppercase digits are refused. classify_backend_port uses this to tell a well-formed id of
// another install from text that proves nothing.
bool is_lower_hex_64(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

long long millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Checks neither status nor service name; backend_health does that before calling it. An absent
// supports_desktop_auth also differs from false, so the stale reason is dropped then too and
// survives only an explicit false.
std::optional<BackendHealth> read_backend_health(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto health = json::from_object(*parsed, health_fields);
    if (!health) return std::nullopt;
    // The reason explains only a backend that says it has no desktop auth.
    if (health->supports_desktop_auth != false) health->desktop_auth_stale_reason.reset();
    return std::move(*health);
}

std::optional<BackendHealth> backend_health(std::uint16_t port, std::chrono::milliseconds timeout,
                                            posix::UniqueFd connected) {
    const auto start = Clock::now();
    const auto options = request_options(timeout);
    auto answer = connected ? owner::http_request_blocking(std::move(connected), port, "GET", "/api/health",
                                                           std::nullopt, "", options)
                            : owner::http_request_blocking(port, "GET", "/api/health", std::nullopt, "", options);
    // No answer and a status outside 200 to 299 are treated alike: no backend, and no log line.
    if (!answer || !is_success(answer->status)) return std::nullopt;
    auto parsed = json::parse_strict(answer->body);
    if (!parsed) return std::nullopt;
    const Json& o = *parsed;
    // The object test comes first so that a valid JSON array or number counts as unhealthy and
    // still reaches the log line below.
    const bool healthy = o.is_object() && string_field(o, "status") == "healthy";
    const bool service = o.is_object() && string_field(o, "service") == owner::backend_service_name;
    log::info("Desktop preflight: health probe on port {} healthy={} service={} in {}ms", port, healthy, service,
              millis_since(start));
    if (!healthy || !service) return std::nullopt;
    return read_backend_health(answer->body);
}

// Results follow the order of the candidates, not the order in which answers arrive, because the
// tasks are awaited one after another. select_launch_probe relies on that order when it takes the
// first verdict of a kind.
std::vector<std::pair<std::uint16_t, BackendHealth>> probe_backend_ports(const SweepOptions& options) {
    // A port with nothing listening refuses at once: all are asked together
    // here, and only where something may answer does a health read take a
    // thread and a request (at a usual start, none of the candidates).
    auto candidates = posix::loopback_ports_not_refused(options.ports, options.timeout);
    std::vector<std::pair<std::uint16_t, std::future<std::optional<BackendHealth>>>> tasks;
    tasks.reserve(candidates.size());
    // Every read starts before any is awaited: a silent port costs its whole
    // time-out, and they overlap.
    // A task that cannot start fails alike for every port: told once.
    std::vector<std::uint16_t> unstarted;
    std::string unstarted_error;
    for (auto& [port, connected] : candidates) {
        const auto timeout = options.timeout;
        // The pool's tasks are copyable: the connection goes in shared.
        auto socket = std::make_shared<posix::UniqueFd>(std::move(connected));
        try {
            // Everything is captured by value, as the task can outlive this loop pass. It moves
            // the descriptor out of the shared holder, so it must run only once.
            tasks.emplace_back(port, spawn_blocking_task(options.runtime, [port, timeout, socket] {
                                   return backend_health(port, timeout, std::move(*socket));
                               }));
        } catch (const std::exception& e) {
            // The loop goes on after a failed start, so the remaining ports still get their probe;
            // the first error text stands for all of them.
            unstarted.push_back(port);
            if (unstarted_error.empty()) unstarted_error = e.what();
        }
    }
    if (unstarted.size() == 1) {
        log::warn("Desktop preflight: could not start the health probe of port {}: {}", unstarted.front(),
                  unstarted_error);
    } else if (!unstarted.empty()) {
        log::warn("Desktop preflight: could not start the health probes of ports {}: {}",
                  fmt::format("{}", fmt::join(unstarted, ", ")), unstarted_error);
    }
    std::vector<std::pair<std::uint16_t, BackendHealth>> out;
    for (auto& [port, task] : tasks) {
        try {
            // get() waits for the task and rethrows what it threw. Catching inside the loop keeps
            // one failed read from discarding the results of the other ports.
            if (auto health = task.get()) out.emplace_back(port, std::move(*health));
        } catch (...) {
            // A failed task counts as no backend.
        }
    }
    return out;
}

// A 401 shows that the route exists and rejects a wrong secret, which is the wanted outcome. A 200
// is therefore a failure here, just like a 500 or a time-out.
std::optional<std::string> login_route_stale_reason(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto answer = owner::http_request_blocking(
        port, "POST", "/api/auth/desktop-login", "Content-Type: application/json",
        owner::desktop_login_payload(login_probe_placeholder_secret), request_options(timeout));
    if (answer && answer->status == 401) return std::nullopt;
    if (answer && answer->status == 404) return "desktop_login_not_found";
    return "desktop_login_probe_failed";
}

BackendProbe classify_backend_port(std::uint16_t port, const BackendHealth& health,
                                   const std::optional<std::string>& expected_root_id, const SweepOptions& options) {
    // Unknown covers a missing id on either side and also a differing id that is not 64 lowercase
    // hex digits. Only a well-formed different id is proof of another install.
    enum class Relation { Same, Other, Unknown };
    Relation relation = Relation::Unknown;
    if (expected_root_id && health.lumora_root_id) {
        if (*health.lumora_root_id == *expected_root_id) relation = Relation::Same;
        else if (is_lower_hex_64(*health.lumora_root_id)) relation = Relation::Other;
    }
    // Another install's backend becomes Stale, which ranks lowest in select_launch_probe, and an
    // unprovable one becomes Ambiguous, which is logged and passed over there. Neither can stop
    // the launch as a Conflict would.
    if (relation == Relation::Other) return BackendProbe::stale(port, "lumora_root_id_mismatch");
    if (relation == Relation::Unknown) return BackendProbe::ambiguous(port, "ambiguous_root_external_backend_active");

    bool this_instance = false;
    if (health.desktop_owner) {
        // A home given in the options replaces the process's own, matching the root id lookup in
        // probe_existing_backends.
        const auto home = options.home ? *options.home : diagnostics::home_dir();
        // An owner other than this app settles the matter at once. With NoOwner the checks
        // continue, but this_instance stays false, so later failures weigh more.
        switch (owner::classify_health_desktop_owner(health.lumora_root_id, health.desktop_owner->kind,
                                                     health.desktop_owner->token_sha256, home)) {
            case owner::HealthOwnerClass::PreviousApp:
            case owner::HealthOwnerClass::OtherOwner:
                return BackendProbe::conflict(port, std::string(reason_desktop_owned_backend_active));
            case owner::HealthOwnerClass::ThisApp: this_instance = true; break;
            case owner::HealthOwnerClass::NoOwner: break;
        }
    }
    // The same defect has two weights. With protocol version 2, this app's own backend is Stale,
    // while an unowned one of the same install is a Conflict with the same reason.
    auto failing = [&](std::string reason) {
        return this_instance ? BackendProbe::stale(port, std::move(reason))
                             : BackendProbe::conflict(port, std::move(reason));
    };
    // The checks that need only the health answer run before the login request, so that request
    // goes only to a backend that passed the rest. Path lease support is demanded just of this
    // app's own backend.
    if (auto reason = backend_capability_stale_reason(health)) return failing(*reason);
    if (this_instance && health.native_path_leases_supported != true) return failing("native_path_leases_unsupported");
    if (auto reason = login_route_stale_reason(port, options.timeout)) return failing(*reason);
    return BackendProbe::compatible(port);
}

// Keeps the first verdict of each kind and then ranks them: conflict, compatible, stale. Given
// Compatible 8888, Conflict 8890 and Stale 8891, the result is the conflict on 8890, because a
// usable backend does not outweigh a conflicting one. An empty list, or one with only ambiguous
// verdicts, gives no_backend.
BackendProbe select_launch_probe(const std::vector<BackendProbe>& verdicts) {
    const BackendProbe* compatible = nullptr;
    const BackendProbe* stale = nullptr;
    const BackendProbe* conflict = nullptr;
    for (const auto& verdict : verdicts) {
        switch (verdict.kind) {
            case BackendProbe::Kind::Ambiguous:
                log::info("Desktop preflight: skipping port {} ({})", verdict.port, verdict.reason);
                break;
            case BackendProbe::Kind::Conflict:
                if (!conflict) conflict = &verdict;
                break;
            case BackendProbe::Kind::Compatible:
                if (!compatible) compatible = &verdict;
                break;
            case BackendProbe::Kind::Stale:
                if (!stale) stale = &verdict;
                break;
            case BackendProbe::Kind::NoBackend: break;
        }
    }
    if (conflict) return *conflict;
    if (compatible) return *compatible;
    if (stale) return *stale;
    return BackendProbe::no_backend();
}

// Ports in skip are still asked for their health, but are left out before classification, so they
// get no login request and cannot affect the verdict. Classification runs port by port, and each
// login request may add up to one more time limit.
BackendProbe probe_existing_backends(const std::vector<std::uint16_t>& skip, const SweepOptions& options) {
    auto healths = probe_backend_ports(options);
    // Read once for the whole sweep, so that all ports are judged against the same root id.
    const auto expected = options.home ? owner::read_expected_lumora_root_id(*options.home)
                                       : owner::read_expected_lumora_root_id();
    std::vector<BackendProbe> verdicts;
    for (const auto& [port, health] : healths) {
        if (std::find(skip.begin(), skip.end(), port) != skip.end()) continue;
        verdicts.push_back(classify_backend_port(port, health, expected, options));
    }
    return select_launch_probe(verdicts);
}

// The first failing check names the reason. Absent values compare unequal to 1 or true, so a
// missing key fails like a wrong one. The backend's own reason wins over the general code:
// protocol 2 with auth false and reason "x" gives "x". Manageability accepts any version but 0,
// and a missing or empty backend version passes.
std::optional<std::string> backend_capability_stale_reason(const BackendHealth& h) {
    if (h.desktop_protocol_version != 1) return h.desktop_auth_stale_reason.value_or("desktop_protocol_incompatible");
    if (h.supports_desktop_auth != true) return h.desktop_auth_stale_reason.value_or("desktop_auth_unsupported");
    if (!h.desktop_manageability_version || *h.desktop_manageability_version == 0)
        return "desktop_manageability_unsupported";
    if (h.supports_desktop_backend_ownership != true) return "desktop_backend_ownership_unsupported";
    if (h.version && !h.version->empty()) return version::backend_version_stale_reason(h.version);
    return std::nullopt;
}

// An absent flag counts as unsupported. This stays apart from the capability check because
// classify_backend_port requires leases only of this app's own backend.
std::optional<std::string> backend_native_lease_stale_reason(const BackendHealth& health) {
    if (health.native_path_leases_supported == true) return std::nullopt;
    return "native_path_leases_unsupported";
}

}  // namespace quon_lumora::ownership::preflight::backend_answers
