#include "supervision/port_validation.hpp"

#include "backend/process_identity.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/state.hpp"
#include "ownership/probe.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace quon_lumora::supervision {

namespace owner = ownership::desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using platform::Json;

namespace {

// A health answer is a small object; anything far larger is not a backend.
constexpr std::size_t max_health_body_bytes = 1024 * 1024;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

struct HttpFailure {
    std::string text;
    bool timed_out = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    if (body->size() + bytes > max_health_body_bytes) return 0;  // ends the transfer
    body->append(data, bytes);
    return bytes;
}

void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
    CURL* handle = nullptr;
    CurlHandle() : handle(curl_easy_init()) {}
    ~CurlHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

// One GET to 127.0.0.1:port with no proxy, no redirects and a total
// time-out. No headers of our own.
std::expected<HttpAnswer, HttpFailure> loopback_get(CurlHandle& curl, std::uint16_t port, std::string_view path,
                                                    std::chrono::milliseconds timeout) {
    CURL* h = curl.handle;
    curl_easy_reset(h);
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    HttpAnswer answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
        return std::unexpected(HttpFailure{fmt::format("error sending request for url ({}): {}", url, message),
                                           rc == CURLE_OPERATION_TIMEDOUT});
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

bool is_true(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool string_is(const Json& object, const char* key, std::string_view expected) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

bool status_is_live(const Json& body) {
    return body.is_object() && (string_is(body, "status", "healthy") || string_is(body, "status", "alive"));
}

bool service_is_ours(const Json& body) {
    return body.is_object() && string_is(body, "service", owner::backend_service_name);
}

// What one run of rule A found, before either form reads it.
struct RuleAOutcome {
    enum class Kind { ClientFailed, RequestFailed, BadStatus, BadJson, Body } kind = Kind::Body;
    std::string error;
    bool timed_out = false;
    long status = 0;
    Json body;
    bool library_missing = false;
};

RuleAOutcome run_rule_a(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (auto library = http::open_library(); !library) {
        return {RuleAOutcome::Kind::ClientFailed, library.error(), false, 0, {}, true};
    }
    global_curl_init();
    CurlHandle curl;
    if (curl.handle == nullptr)
        return {RuleAOutcome::Kind::ClientFailed, "could not create an HTTP client", false, 0, {}};
    auto answer = loopback_get(curl, port, "/api/liveness", timeout);
    if (answer && answer->status == 404) answer = loopback_get(curl, port, "/api/health", timeout);
    if (!answer) return {RuleAOutcome::Kind::RequestFailed, answer.error().text, answer.error().timed_out, 0, {}};
    if (answer->status < 200 || answer->status > 299) {
        return {RuleAOutcome::Kind::BadStatus, {}, false, answer->status, {}};
    }
    auto parsed = json::parse_strict(answer->body);
    if (!parsed) {
        return {RuleAOutcome::Kind::BadJson,
                fmt::format("error decoding response body: {}", parsed.error()),
                false,
                answer->status,
                {}};
    }
    return {RuleAOutcome::Kind::Body, {}, false, answer->status, std::move(*parsed)};
}

// How often a waiting validation looks whether its backend is still there.
constexpr std::chrono::milliseconds backend_check_interval{100};

// The child is gone or has exited (a zombie nobody has reaped yet).
bool child_has_ended(std::uint32_t pid) {
    if (pid == 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    return backend::process_identity::is_zombie(pid);
}

// Whether the launch this task validates for still holds the record: the
// same generation, the same spawned child, still running, not being stopped
// and without a validated port.
bool launch_still_waits(backend::BackendProcess& backend, std::uint64_t generation, std::uint32_t pid) {
    {
        std::lock_guard lock(backend.mutex);
        if (backend.generation != generation || backend.reported_port || backend.stop_requested) return false;
        if (!backend.handle) return false;
        const auto* spawned = backend.handle->as_spawned();
        if (spawned == nullptr || spawned->pid != pid) return false;
    }
    return !child_has_ended(pid);
}

// Sleeps until `until`, ending early (false) as soon as the launch no
// longer waits for this port: a stopped, crashed or replaced backend ends
// its validation instead of being polled until the start deadline.
bool wait_while_launch_waits(backend::BackendProcess& backend, std::uint64_t generation, std::uint32_t pid,
                             Clock::time_point until) {
    for (;;) {
        if (!launch_still_waits(backend, generation, pid)) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, backend_check_interval));
    }
}

long long millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

HealthProbe classify_health_answer(const Json& body) {
    HealthProbe probe;
    if (!body.is_object()) return probe;
    probe.healthy = status_is_live(body) && service_is_ours(body);
    if (!probe.healthy) return probe;
    probe.warming = is_true(body, "torch_warm_in_progress") ||
                    (is_true(body, "hardware_detecting") && !is_true(body, "hardware_detection_deferred"));
    probe.generating = is_true(body, "inference_active");
    return probe;
}

Result<HealthProbe, HealthCheckError> check_health_inner(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto outcome = run_rule_a(port, timeout);
    switch (outcome.kind) {
        case RuleAOutcome::Kind::ClientFailed:
        case RuleAOutcome::Kind::RequestFailed:
        case RuleAOutcome::Kind::BadJson:
            return std::unexpected(
                HealthCheckError{std::move(outcome.error), outcome.timed_out, outcome.library_missing});
        case RuleAOutcome::Kind::BadStatus: return HealthProbe{};
        case RuleAOutcome::Kind::Body: break;
    }
    return classify_health_answer(outcome.body);
}

bool generic_backend_health_ok(std::uint16_t port) {
    return generic_backend_health_ok(port, std::chrono::milliseconds(2000));
}

bool generic_backend_health_ok(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto started = Clock::now();
    auto outcome = run_rule_a(port, timeout);
    switch (outcome.kind) {
        case RuleAOutcome::Kind::ClientFailed:
            log::warn("Could not build backend validation client: {}", outcome.error);
            return false;
        case RuleAOutcome::Kind::RequestFailed:
            log::warn("Backend port candidate {} failed health request: {}", port, outcome.error);
            return false;
        case RuleAOutcome::Kind::BadStatus:
            log::warn(
                "Backend port candidate {} returned HTTP {} from health", port,
                fmt::format("{} {}", outcome.status, owner::http_reason_phrase(static_cast<unsigned>(outcome.status))));
            return false;
        case RuleAOutcome::Kind::BadJson:
            log::warn("Backend port candidate {} returned invalid health JSON: {}", port, outcome.error);
            return false;
        case RuleAOutcome::Kind::Body: break;
    }
    const bool live = status_is_live(outcome.body);
    const bool service = service_is_ours(outcome.body);
    log::info("Backend port candidate {} liveness live={} service={} in {}ms", port, live, service,
              millis_since(started));
    return live && service;
}

Result<bool> check_health(std::uint16_t port) { return check_health(port, std::chrono::milliseconds(10000)); }

Result<bool> check_health(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto probe = check_health_inner(port, timeout);
    if (!probe) {
        log::info("Health check on port {} failed: {}", port, probe.error().text);
        if (probe.error().library_missing) return fail(std::move(probe.error().text));
        return false;
    }
    return probe->healthy;
}

void validate_candidate_port(const ValidationInputs& in) {
    const auto started = Clock::now();
    const std::uint16_t port = in.port;
    backend::BackendProcess& backend = *in.backend;

    std::optional<owner::BackendOwnerState> owner_state;
    std::uint32_t pid = 0;
    {
        std::lock_guard lock(backend.mutex);
        if (backend.generation != in.generation || backend.reported_port || !backend.handle) return;
        const auto* spawned = backend.handle->as_spawned();
        if (spawned == nullptr) return;
        owner_state = spawned->owner;
        pid = spawned->pid;
    }

    std::uint32_t attempts = 0;
    auto delay = in.timings.first_delay;

    auto attempt = [&]() -> bool {
        if (owner_state) {
            owner::ProbeOptions options;
            options.timeout = in.timings.probe_timeout;
            options.login_with_secret = false;
            options.home = in.timings.home;
            auto verdict = owner::probe_owned_backend_state_with_timeout(*owner_state, port, options);
            return verdict.kind == owner::OwnedBackendProbe::Kind::Verified && verdict.verified &&
                   verdict.verified->port == port;
        }
        return generic_backend_health_ok(port, in.timings.probe_timeout);
    };

    while (Clock::now() < in.deadline) {
        if (attempts > 0 && !launch_still_waits(backend, in.generation, pid)) return;
        ++attempts;
        if (attempt()) {
            if (Clock::now() >= in.deadline) {
                log::warn("Backend port {} verified after the start deadline; not emitting", port);
                return;
            }
            bool accepted = false;
            {
                std::lock_guard lock(backend.mutex);
                if (backend.generation == in.generation && !backend.reported_port && !backend.start_timed_out &&
                    backend.handle && backend.handle->as_spawned() != nullptr) {
                    accepted = true;
                    backend.reported_port = port;
                    backend.handle->set_reported_port(port);
                }
            }
            log::info("Validated backend port candidate {} valid={} emit={} in {}ms", port, true, accepted,
                      millis_since(started));
            if (accepted) {
                if (in.diagnostics) diagnostics::record_backend_port(*in.diagnostics, in.session_id, port);
                log::info("Validated backend port: {}", port);
                if (in.emit) in.emit("server-port", Json(port));
            }
            return;
        }
        const auto now = Clock::now();
        if (now >= in.deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(in.deadline - now);
        if (!wait_while_launch_waits(backend, in.generation, pid, now + std::min(left, delay))) return;
        delay = std::min(delay * 2, in.timings.max_delay);
    }

    if (attempts > 0) {
        log::warn("Ignoring unverified TAURI_PORT candidate {} after {} attempts", port, attempts);
    } else {
        log::warn("TAURI_PORT candidate {} arrived after the start deadline", port);
    }
}

}  // namespace quon_lumora::supervision
