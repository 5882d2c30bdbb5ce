// Port validation and the plain health check. A spawned backend announces
// its port on standard output; the port is accepted only after a loopback
// check shows that a backend answers there: the owner-aware probe when the
// child carries owner state, else health rule A. An accepted port becomes
// the record's validated port, goes into the owner file and diagnostics, and
// reaches the page as "server-port".
//
// Health rule A: GET /api/liveness (only after a 404 there, /api/health);
// a 2xx answer whose JSON says `status` "healthy" or "alive" and `service`
// "Morvane UI Backend". Every request goes to 127.0.0.1 with no proxy, no
// redirects and a total time-out of its own.
#pragma once

#include "backend/backend.hpp"
#include "base/result.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/framework/app.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::supervision {

struct HealthProbe {
    bool healthy = false;
    bool warming = false;
    bool generating = false;

    bool operator==(const HealthProbe&) const = default;
};

// A transport failure of the HTTP client (refused, time-out, bad JSON...).
struct HealthCheckError {
    std::string text;
    bool timed_out = false;
    // No check could be made: the HTTP library cannot be used (the message says why).
    bool library_missing = false;
};

// The classifying form of health rule A; logs nothing.
Result<HealthProbe, HealthCheckError> check_health_inner(std::uint16_t port, std::chrono::milliseconds timeout);

// The verdict on a parsed health answer.
HealthProbe classify_health_answer(const platform::Json& body);

// The validation form: the verdict, with the log lines of each outcome.
bool generic_backend_health_ok(std::uint16_t port);
bool generic_backend_health_ok(std::uint16_t port, std::chrono::milliseconds timeout);

// The body of IPC "check_health": rule A with a 10-second time-out; a
// failure is logged and answers false, except that a missing HTTP library
// answers its text.
Result<bool> check_health(std::uint16_t port);
Result<bool> check_health(std::uint16_t port, std::chrono::milliseconds timeout);

using EventSink = std::function<void(std::string_view event, const platform::Json& payload)>;

struct ValidationTimings {
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{5000};
    std::chrono::milliseconds probe_timeout{2000};
    // Whose desktop secret and install id the owner-aware probe reads;
    // none: this process's home.
    std::optional<ownership::desktop_backend_owner::OptionalHome> home;
};

struct ValidationInputs {
    std::shared_ptr<backend::BackendProcess> backend;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics;  // may be null
    EventSink emit;                                                 // may be empty
    std::string session_id;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline;
    std::uint16_t port = 0;
    ValidationTimings timings;
};

// One validation task, on the caller's thread: retries with a doubling
// delay until the port is accepted, the start deadline passes, or the
// launch is superseded.
void validate_candidate_port(const ValidationInputs& inputs);

}  // namespace quon_lumora::supervision
