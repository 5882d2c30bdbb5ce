// Port validation against real processes and real loopback answers: a
// validation ends with the backend it validates for, and the health
// warnings name every status by its phrase.
#include "supervision/port_validation.hpp"

#include "ownership/probe.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/running_child.hpp"
#include "support/scripted_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace quon_lumora::supervision {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quon_lumora::testing::http_answer;
using quon_lumora::testing::ScriptedHttpServer;
using quon_lumora::testing::log_holds;
using quon_lumora::testing::wait_for_log;

// A record holding a spawned child, as a launch leaves it while the child's
// port is being validated.
struct HeldBackend {
    std::shared_ptr<backend::BackendProcess> backend = backend::new_backend_state();
    std::uint64_t generation = 0;
    pid_t pid = 0;

    HeldBackend() {
        auto child = quon_lumora::testing::spawn_quiet("/bin/sleep", {"120"});
        pid = child.pid();
        std::lock_guard lock(backend->mutex);
        backend::OwnedBackendHandle::Spawned spawned;
        spawned.child = std::move(child);
        spawned.pid = static_cast<std::uint32_t>(pid);
        spawned.generation = generation = ++backend->generation;
        backend->handle = backend::OwnedBackendHandle::spawned(std::move(spawned));
    }
    // Ends the child while the record still holds it; one a case has
    // reaped already is not signalled by a pid that may be reused.
    ~HeldBackend() {
        std::lock_guard lock(backend->mutex);
        if (!backend->handle) return;
        if (auto* spawned = backend->handle->as_spawned(); spawned != nullptr && !spawned->child.status()) {
            (void)spawned->child.signal(SIGKILL);
            (void)spawned->child.wait();
        }
    }
};

struct EndCase {
    const char* name;
    std::function<void(HeldBackend&)> end;
};

class ValidationEndsWithItsBackend : public ::testing::TestWithParam<EndCase> {};

TEST_P(ValidationEndsWithItsBackend, LongBeforeTheStartDeadline) {
    quon_lumora::testing::clear_captured_log();
    HeldBackend held;
    ValidationInputs in;
    in.backend = held.backend;
    in.generation = held.generation;
    in.deadline = Clock::now() + 300s;
    in.port = testing::fake_backend::free_loopback_port();  // never answers
    auto validation = std::async(std::launch::async, [in] { validate_candidate_port(in); });

    // It is polling the port: the state this case ends.
    const auto failed = fmt::format("Backend port candidate {} failed health request", in.port);
    ASSERT_TRUE(wait_for_log(failed, 30s));
    GetParam().end(held);

    const bool ended = validation.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the validation still polls a port whose backend is gone";
    if (!ended) {
        // Let a validation that did not notice end, so the test does.
        std::lock_guard lock(held.backend->mutex);
        held.backend->generation += 1;
    }
    validation.get();
    EXPECT_FALSE(log_holds(fmt::format("Ignoring unverified TAURI_PORT candidate {}", in.port)));
    EXPECT_FALSE(log_holds(fmt::format("Validated backend port candidate {}", in.port)));
}

INSTANTIATE_TEST_SUITE_P(Ends, ValidationEndsWithItsBackend,
                         ::testing::Values(
                             // The stop takes the child out of the record before it signals it.
                             EndCase{"stop",
                                     [](HeldBackend& held) {
                                         std::lock_guard lock(held.backend->mutex);
                                         held.backend->stop_requested = true;
                                         auto handle = std::move(*held.backend->handle);
                                         held.backend->handle.reset();
                                         ::kill(held.pid, SIGKILL);
                                         (void)handle.as_spawned()->child.wait();
                                     }},
                             // The output readers noticed the exit and cleared the record.
                             EndCase{"crash_noticed",
                                     [](HeldBackend& held) {
                                         ::kill(held.pid, SIGKILL);
                                         std::lock_guard lock(held.backend->mutex);
                                         (void)held.backend->handle->as_spawned()->child.wait();
                                         held.backend->handle.reset();
                                         held.backend->reported_port.reset();
                                     }},
                             // The child died and nobody has reaped it yet.
                             EndCase{"crash_unnoticed", [](HeldBackend& held) { ::kill(held.pid, SIGKILL); }},
                             // A later launch holds the record.
                             EndCase{"superseded",
                                     [](HeldBackend& held) {
                                         std::lock_guard lock(held.backend->mutex);
                                         held.backend->generation += 1;
                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HealthWarnings, NameEveryStatusByItsPhrase) {
    quon_lumora::testing::capture_log();
    struct Case {
        int status;
        const char* shown;
    };
    const Case cases[] = {
        {500, "500 Internal Server Error"}, {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Entity"},  {451, "451 Unavailable For Legal Reasons"},
        {507, "507 Insufficient Storage"},  {425, "425 Too Early"},
        {599, "599 <unknown status code>"}, {555, "555 <unknown status code>"},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server;
        server.push(http_answer(c.status, "{}"));
        EXPECT_FALSE(generic_backend_health_ok(server.port(), 5s)) << c.status;
        EXPECT_TRUE(
            log_holds(fmt::format("Backend port candidate {} returned HTTP {} from health", server.port(), c.shown)))
            << c.status;
    }
}

// One table names statuses for the whole program: the texts it always had,
// the library's phrase for every other registered status, and no phrase
// for a status no registry has.
TEST(HealthWarnings, TheReasonPhraseTable) {
    using ownership::desktop_backend_owner::http_reason_phrase;
    const std::pair<unsigned, std::string_view> cases[] = {
        {200, "OK"},
        {203, "Non Authoritative Information"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        {425, "Too Early"},
        {308, "Permanent Redirect"},
        // Names some servers give, standard nowhere.
        {444, "<unknown status code>"},
        {499, "<unknown status code>"},
        {599, "<unknown status code>"},
        {500, "Internal Server Error"},
        {511, "Network Authentication Required"},
        {0, "<unknown status code>"},
        {299, "<unknown status code>"},
        {1000, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(http_reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace quon_lumora::supervision
