/*
 * Runs the ownership probe against a live fake backend and checks the verdict and the reason it
 * gives. The suite starts one server with a pending owner, and before each test that owner is
 * activated into state_, so the server and the state agree until a test changes one of them. Some
 * tests hand state_ to the probe with a port or a list of candidate ports; the adoption tests
 * write it to the owner file first, because that check starts from the file. Login failures the
 * fake cannot produce come from a scripted server that gives its answers in order. The last test
 * checks how an owner reported by a health answer is classified against the same state.
 */
#include "backend/process_identity.hpp"
#include "ownership/control_client.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/probe.hpp"
#include "platform/posix/files.hpp"
#include "support/fake_backend.hpp"
#include "support/live_fake.hpp"
#include "support/scripted_http.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <unistd.h>

namespace owner = quon_lumora::ownership::desktop_backend_owner;
namespace fb = quon_lumora::testing::fake_backend;
namespace lf = quon_lumora::testing::live_fake;
using quon_lumora::testing::http_answer;
using quon_lumora::testing::ScriptedHttpServer;
using Json = fb::Json;
using Kind = owner::OwnedBackendProbe::Kind;

namespace {

// Makes failed assertions readable. There is no default label, so a compiler with switch warnings
// on can point out an enumerator added later; the last return covers values outside the enum.
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Absent: return "Absent";
        case Kind::Discarded: return "Discarded";
        case Kind::NotVerified: return "NotVerified";
        case Kind::Unmanageable: return "Unmanageable";
        case Kind::Verified: return "Verified";
    }
    return "?";
}

// One live fake shared by the cases; each case rewrites its scenario.
class OwnedProbe : public lf::SuiteFakeTest {
protected:
    // The order matters: the pending owner is made for the fake's home, and the server is started
    // with that owner. A failed ASSERT returns from here at once and leaves the later pointers
    // null.
    static void SetUpTestSuite() {
        install_suite_fake("owned-probe");
        if (!fake_) return;
        auto pending = owner::new_pending_owner(fake_->home);
        ASSERT_TRUE(pending.has_value()) << pending.error();
        // Kept for the whole suite, because SetUp activates this same owner for each test. A new
        // one would not match the server that is already running.
        pending_ = new owner::PendingBackendOwner(*pending);
        auto server = lf::start_fake_server(*fake_, *pending_);
        ASSERT_TRUE(server.has_value()) << server.error();
        server_ = new lf::RunningFake(std::move(*server));
    }
    // Deletes the server before the owner it was started with, and leaves the base class for last.
    // After a set-up that stopped early the pointers are null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete server_;
        delete pending_;
        SuiteFakeTest::TearDownTestSuite();
    }

    // Undoes what the last test did to the shared fake, then builds a fresh state for the running
    // server. The 7 is the generation that the verified probes are expected to report back.
    void SetUp() override {
        reset_suite_fake();
        auto state = owner::activate_owner(*pending_, 0, 7, static_cast<std::uint32_t>(server_->pid()), fake_->home);
        ASSERT_TRUE(state.has_value()) << state.error();
        state_ = *state;
    }

    // Candidate ports are left at their default here; tests that sweep set them on the returned
    // value. The timeout is explicit so that a port that does not answer cannot hold up the run.
    owner::ProbeOptions options(bool login) const {
        owner::ProbeOptions o;
        o.login_with_secret = login;
        o.home = owner::OptionalHome(fake_->home);
        o.timeout = std::chrono::milliseconds(1000);
        return o;
    }

    // An owner file that a run which has since ended left behind.
    void leave_previous_run_file(std::optional<std::uint16_t> port) {
        // The app has to be gone, or the adoption check stops at
        // previous_desktop_app_still_running before it looks at any port. With no port given, that
        // check has to sweep the candidate ports instead.
        state_.metadata.app_pid = lf::dead_pid();
        state_.metadata.port = port;
        ASSERT_TRUE(state_.write().has_value());
    }

    // Static because they outlive the single test. state_ is an ordinary member: gtest builds a
    // new fixture object for each test, so changes to its metadata end with the test that made
    // them.
    static owner::PendingBackendOwner* pending_;
    static lf::RunningFake* server_;
    owner::BackendOwnerState state_;
};

owner::PendingBackendOwner* OwnedProbe::pending_ = nullptr;
lf::RunningFake* OwnedProbe::server_ = nullptr;

struct ProbeCase {
    const char* name;
    Json scenario;
    bool login;
    Kind kind;
    std::string reason;  // NotVerified/Unmanageable: the reason; Verified: the stale reason ("" = ready)
};

// Wraps the settings of one route: the path /api/liveness with status 404 becomes {"routes":
// {"/api/liveness": {"status": 404}}}. Rows that need two routes or two sections spell out the
// whole object, since the helpers are not merged.
Json route(const char* path, Json conf) { return {{"routes", {{path, std::move(conf)}}}}; }
Json backend(Json conf) { return {{"backend", std::move(conf)}}; }

// All rows use one server and one state; only the scenario and the login flag differ. The verdicts
// fall in steps: no usable liveness or health answer is owned_backend_not_found, a backend of
// another owner is an owner mismatch, and one with the right owner that lacks something the app
// needs is Unmanageable.
TEST_F(OwnedProbe, ReasonsOnOnePort) {
    // The rows without a login still touch the login route: a 404 there, or a 200 for the
    // placeholder, ends in desktop_login_probe_failed. With a login the health answer is judged
    // too. A version that cannot be parsed makes the backend Unmanageable, while 2026.8.3 or
    // missing path leases leave it Verified with a stale reason.
    const ProbeCase cases[] = {
        {"ready_without_login", Json::object(), false, Kind::Verified, ""},
        {"ready_with_login", Json::object(), true, Kind::Verified, ""},
        {"multi_login", {{"login", {{"mode", "multi"}}}}, true, Kind::Verified, ""},
        {"liveness_404_health_verifies", route("/api/liveness", {{"status", 404}}), false, Kind::Verified, ""},
        {"liveness_and_health_404",
         {{"routes", {{"/api/liveness", {{"status", 404}}}, {"/api/health", {{"status", 404}}}}}},
         false,
         Kind::NotVerified,
         "owned_backend_not_found"},
        {"liveness_500", route("/api/liveness", {{"status", 500}}), false, Kind::NotVerified,
         "owned_backend_not_found"},
        {"liveness_bad_json", route("/api/liveness", {{"raw", "not json"}}), false, Kind::NotVerified,
         "owned_backend_not_found"},
        {"liveness_wrong_type", route("/api/liveness", {{"fields", {{"supports_desktop_auth", "yes"}}}}), false,
         Kind::NotVerified, "owned_backend_not_found"},
        {"other_install", backend({{"root_id", "foreign"}}), false, Kind::NotVerified, "owned_backend_owner_mismatch"},
        {"other_token", backend({{"owner", "wrong_digest"}}), false, Kind::NotVerified, "owned_backend_owner_mismatch"},
        {"no_owner_block", backend({{"owner", "none"}}), false, Kind::NotVerified, "owned_backend_owner_mismatch"},
        {"other_owner_kind", backend({{"owner_kind", "electron"}}), false, Kind::NotVerified,
         "owned_backend_owner_mismatch"},
        {"other_service", backend({{"fields", {{"service", "Other"}}}}), false, Kind::NotVerified,
         "owned_backend_owner_mismatch"},
        {"protocol_2", backend({{"fields", {{"desktop_protocol_version", 2}}}}), false, Kind::Unmanageable,
         "desktop_protocol_incompatible"},
        {"no_protocol", backend({{"remove", {"desktop_protocol_version"}}}), false, Kind::Unmanageable,
         "desktop_protocol_incompatible"},
        {"no_desktop_auth", backend({{"fields", {{"supports_desktop_auth", false}}}}), false, Kind::Unmanageable,
         "desktop_auth_unsupported"},
        {"manageability_0", backend({{"fields", {{"desktop_manageability_version", 0}}}}), false, Kind::Unmanageable,
         "desktop_manageability_unsupported"},
        {"no_ownership", backend({{"remove", {"supports_desktop_backend_ownership"}}}), false, Kind::Unmanageable,
         "desktop_backend_ownership_unsupported"},
        {"login_route_404", route("/api/auth/desktop-login", {{"status", 404}}), false, Kind::Unmanageable,
         "desktop_login_probe_failed"},
        {"login_route_accepts_placeholder", route("/api/auth/desktop-login", {{"status", 200}}), false,
         Kind::Unmanageable, "desktop_login_probe_failed"},
        {"secret_rejected",
         {{"login", {{"secret", "another"}}}},
         true,
         Kind::Unmanageable,
         "desktop_auth_secret_rejected"},
        {"login_answer_invalid", route("/api/auth/desktop-login", {{"raw", "{\"ok\":1}"}}), true, Kind::Unmanageable,
         "desktop_auth_token_response_invalid"},
        {"health_401", route("/api/health", {{"status", 401}}), true, Kind::Unmanageable,
         "desktop_auth_token_rejected"},
        {"health_403", route("/api/health", {{"status", 403}}), true, Kind::Unmanageable,
         "desktop_auth_token_rejected"},
        {"health_500", route("/api/health", {{"status", 500}}), true, Kind::Unmanageable,
         "desktop_auth_health_unverified"},
        {"health_no_version", route("/api/health", {{"remove", {"version"}}}), true, Kind::Unmanageable,
         "desktop_auth_health_unverified"},
        {"health_empty_version", route("/api/health", {{"fields", {{"version", ""}}}}), true, Kind::Unmanageable,
         "desktop_auth_health_unverified"},
        {"version_unparsable", route("/api/health", {{"fields", {{"version", "banana"}}}}), true, Kind::Unmanageable,
         "desktop_backend_version_invalid"},
        {"version_too_old", route("/api/health", {{"fields", {{"version", "2026.8.3"}}}}), true, Kind::Verified,
         "desktop_backend_version_too_old"},
        {"no_leases", route("/api/health", {{"remove", {"native_path_leases_supported"}}}), true, Kind::Verified,
         "native_path_leases_unsupported"},
        // A streaming server stack answers in chunks, or without a length.
        {"chunked_without_login", {{"serve", {{"transfer", "chunked"}}}}, false, Kind::Verified, ""},
        {"chunked_with_login", {{"serve", {{"transfer", "chunked"}}}}, true, Kind::Verified, ""},
        {"chunked_multi_login",
         {{"serve", {{"transfer", "chunked"}}}, {"login", {{"mode", "multi"}}}},
         true,
         Kind::Verified,
         ""},
        {"close_delimited_with_login", {{"serve", {{"transfer", "close"}}}}, true, Kind::Verified, ""},
        {"chunked_other_token",
         {{"serve", {{"transfer", "chunked"}}}, {"backend", {{"owner", "wrong_digest"}}}},
         false,
         Kind::NotVerified,
         "owned_backend_owner_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the probe, while the server keeps running: the fake has to pick up the
        // new scenario without a restart.
        fake_->write_scenario(c.scenario);
        auto probe = owner::probe_owned_backend_state_with_timeout(state_, server_->port(), options(c.login));
        // ASSERT rather than EXPECT, because the checks below depend on the kind: on a wrong one
        // probe.verified may be empty. It also ends the whole test, so later rows do not run after
        // a wrong kind.
        ASSERT_EQ(probe.kind, c.kind) << kind_name(probe.kind) << " " << probe.reason;
        if (c.kind == Kind::Verified) {
            ASSERT_TRUE(probe.verified.has_value());
            EXPECT_EQ(probe.verified->stale_reason.value_or(""), c.reason);
            EXPECT_EQ(probe.verified->port, server_->port());
            EXPECT_EQ(probe.verified->generation, 7u);
            EXPECT_EQ(probe.verified->backend_pid, static_cast<std::uint32_t>(server_->pid()));
            // The verdict hands back the same owner metadata it was given; the probe must not
            // alter it.
            EXPECT_EQ(probe.verified->owner.metadata, state_.metadata);
        } else {
            EXPECT_EQ(probe.reason, c.reason);
        }
        // An Unmanageable verdict has to say which port it is about. For NotVerified no port is
        // checked.
        if (c.kind == Kind::Unmanageable) {
            EXPECT_EQ(probe.port, server_->port());
        }
    }
}

// The health request has to carry whatever the login yielded. In multi mode that is the secret
// itself in X-Desktop-Secret, with no Authorization header; otherwise it is the issued token as a
// bearer credential.
TEST_F(OwnedProbe, HealthCarriesTheCredentialOfTheLogin) {
    fake_->write_scenario({{"login", {{"mode", "multi"}}}});
    ASSERT_EQ(owner::probe_owned_backend_state_with_timeout(state_, server_->port(), options(true)).kind,
              Kind::Verified);
    fake_->write_scenario({{"login", {{"access_token", "issued-token"}}}});
    ASSERT_EQ(owner::probe_owned_backend_state_with_timeout(state_, server_->port(), options(true)).kind,
              Kind::Verified);
    std::vector<Json> health;
    for (auto& r : fake_->records("request"))
        if (r["path"] == "/api/health") health.push_back(r);
    // Guards the index below: with fewer than two entries, size() - 2 would wrap round to a huge
    // unsigned number.
    ASSERT_GE(health.size(), 2u);
    // The records are read in the order of the requests, so the last entry belongs to the token
    // login and the one before it to the multi login. This relies on each of the two probes
    // sending one health request.
    const auto& multi = health[health.size() - 2]["headers"];
    EXPECT_EQ(multi["X-Desktop-Secret"], "the-secret");
    EXPECT_FALSE(multi.contains("Authorization"));
    EXPECT_EQ(health.back()["headers"]["Authorization"], "Bearer issued-token");
}

// Tells a missing secret from one that is there but cannot be read, and shows that both matter
// only when the probe is to log in.
TEST_F(OwnedProbe, SecretMissingOrUnreadable) {
    std::filesystem::remove(fake_->lumora / "auth" / ".desktop_secret");
    auto probe = owner::probe_owned_backend_state_with_timeout(state_, server_->port(), options(true));
    EXPECT_EQ(probe.kind, Kind::Unmanageable);
    EXPECT_EQ(probe.reason, "desktop_auth_secret_missing");
    // Without the login no secret is read at all.
    EXPECT_EQ(owner::probe_owned_backend_state_with_timeout(state_, server_->port(), options(false)).kind,
              Kind::Verified);
    // A directory in the place of the file: the path exists, so the reason must not be the one for
    // a missing secret, yet it cannot be read as a file. The exact wording is left open.
    std::filesystem::create_directories(fake_->lumora / "auth" / ".desktop_secret");
    probe = owner::probe_owned_backend_state_with_timeout(state_, server_->port(), options(true));
    EXPECT_EQ(probe.kind, Kind::Unmanageable);
    EXPECT_FALSE(probe.reason.empty());
    EXPECT_NE(probe.reason, "desktop_auth_secret_missing");
    // Removes the directory again so that it does not stay in the home the whole suite shares.
    std::filesystem::remove(fake_->lumora / "auth" / ".desktop_secret");
}

// Passing nullopt as the port makes the probe go through candidate_ports. The steps build on each
// other: the same options object gets a new port list each time, and a scenario stays in force
// until the next one is written.
TEST_F(OwnedProbe, SweepOverCandidatePorts) {
    const auto closed = fb::free_loopback_port();
    auto o = options(false);
    o.candidate_ports = {closed};
    // A port nobody listens on is no error in itself; the sweep just ends without a find.
    EXPECT_EQ(owner::probe_owned_backend_state_with_timeout(state_, std::nullopt, o).reason, "owned_backend_not_found");

    // The closed port comes first to show that the sweep goes on after a failure.
    o.candidate_ports = {closed, server_->port()};
    auto probe = owner::probe_owned_backend_state_with_timeout(state_, std::nullopt, o);
    ASSERT_EQ(probe.kind, Kind::Verified);
    EXPECT_EQ(probe.verified->port, server_->port());

    // A second backend of the same owner: neither can be told to be the one.
    auto second = lf::start_fake_server(*fake_, *pending_);
    ASSERT_TRUE(second.has_value()) << second.error();
    o.candidate_ports = {server_->port(), second->port()};
    // Both ports would verify, so the probe reports the doubt instead of taking the first one.
    EXPECT_EQ(owner::probe_owned_backend_state_with_timeout(state_, std::nullopt, o).reason, "owned_backend_ambiguous");

    // One that is someone else's and nothing verified: an owner mismatch.
    fake_->write_scenario(backend({{"root_id", "foreign"}}));
    // The closed port alone would give owned_backend_not_found; the foreign backend beside it
    // turns the result into the more telling reason.
    o.candidate_ports = {closed, server_->port()};
    EXPECT_EQ(owner::probe_owned_backend_state_with_timeout(state_, std::nullopt, o).reason,
              "owned_backend_owner_mismatch");

    // An unmanageable port ends the sweep even though a later port would verify.
    fake_->write_scenario(backend({{"fields", {{"desktop_manageability_version", 0}}}}));
    o.candidate_ports = {server_->port(), closed};
    probe = owner::probe_owned_backend_state_with_timeout(state_, std::nullopt, o);
    EXPECT_EQ(probe.kind, Kind::Unmanageable);
    EXPECT_EQ(probe.port, server_->port());
}

TEST_F(OwnedProbe, SecretLoginFailuresTheFakeCannotShow) {
    // A backend that refuses only the placeholder, then fails the real login.
    struct Case {
        const char* name;
        // Given in the order they are used: first the answer to the placeholder login, then the
        // one to the real login.
        std::vector<quon_lumora::testing::ScriptedAnswer> after_liveness;
        std::string reason;
    };
    // Answers liveness as the backend of state_, with its root id and token digest and the
    // capabilities the probe asks for. Without a match here the probe would stop at the owner or
    // capability checks and never reach the login. It is a lambda because those values exist only
    // once SetUp has run.
    auto liveness = [&] {
        Json body = {{"status", "alive"},
                     {"service", "Morvane UI Backend"},
                     {"desktop_protocol_version", 1},
                     {"desktop_manageability_version", 2},
                     {"supports_desktop_auth", true},
                     {"supports_desktop_backend_ownership", true},
                     {"lumora_root_id", state_.metadata.lumora_root_id},
                     {"desktop_owner", {{"kind", "tauri"}, {"token_sha256", state_.metadata.token_sha256}}}};
        return http_answer(200, body.dump());
    };
    // The first 401 refuses the placeholder, as the probe expects, so the second answer decides.
    // 500 and 599 appear in the reason with their status text, and 599 has no registered name. 299
    // counts as success, so its empty body is judged as a token answer and fails there. In the
    // last row the JSON escapes turn into a real line break inside the token, which is refused
    // before it gets into the Authorization header.
    const Case cases[] = {
        {"login_500",
         {http_answer(401, ""), http_answer(500, "")},
         "desktop_auth_secret_probe_http_500 Internal Server Error"},
        {"login_299", {http_answer(401, ""), http_answer(299, "")}, "desktop_auth_token_response_invalid"},
        {"login_599",
         {http_answer(401, ""), http_answer(599, "")},
         "desktop_auth_secret_probe_http_599 <unknown status code>"},
        {"login_dropped",
         {http_answer(401, ""), quon_lumora::testing::ScriptedAnswer{""}},
         "desktop_auth_secret_probe_failed"},
        {"token_with_line_break",
         {http_answer(401, ""), http_answer(200, R"({"access_token":"a\r\nX-Evil: 1"})")},
         "refusing to send a request header that contains a line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so answers left over from one row cannot be served to the
        // next.
        ScriptedHttpServer server;
        // The order of the pushes is the order of the requests: liveness, placeholder login, real
        // login.
        server.push(liveness());
        for (const auto& a : c.after_liveness) server.push(a);
        auto probe = owner::probe_owned_backend_state_with_timeout(state_, server.port(), options(true));
        EXPECT_EQ(probe.kind, Kind::Unmanageable);
        EXPECT_EQ(probe.reason, c.reason);
    }
}

// One owner file and the verdict it must lead to. change edits a copy of state_, so whatever a row
// does not set keeps the value from SetUp, including the app pid of this test process.
struct AdoptionCase {
    const char* name;
    std::function<void(owner::BackendOwnerState&)> change;  // then written as the owner file
    Kind kind;
    std::string reason;
};

// Covers the question whether the app that wrote the owner file still runs. Only when it is gone
// may the backend be taken over; otherwise two apps would hold the same backend.
TEST_F(OwnedProbe, AdoptionVerdicts) {
    const auto port = server_->port();
    const std::uint32_t gone = lf::dead_pid();
    // A row with the dead pid gets past the question about the app and reaches the later checks.
    // The row with 0x80000001 holds a pid that is negative as a signed 32-bit number, so it names
    // no single process; the answer is then uncertain, and the backend is not adopted. The lambdas
    // capture port and gone by reference and run within this test, while both still exist.
    const AdoptionCase cases[] = {
        {"previous_run",
         [&](auto& s) {
             s.metadata.app_pid = gone;
             s.metadata.port = port;
         },
         Kind::Verified, ""},
        {"this_process", [&](auto& s) { s.metadata.port = port; }, Kind::NotVerified,
         "previous_desktop_app_still_running"},
        {"app_pid_zero",
         [&](auto& s) {
             // Zero is not a pid the file could have meant, and it is treated like an app that
             // still runs, not like one that is gone.
             s.metadata.app_pid = 0;
             s.metadata.port = port;
         },
         Kind::NotVerified, "previous_desktop_app_still_running"},
        // The shell that wrote the file, named by its pid and start ticks.
        {"app_alive",
         [&](auto& s) {
             s.metadata.app_pid = static_cast<std::uint32_t>(::getppid());
             // Pid and start ticks are taken from the same live process, so they agree and the app
             // counts as running. The port is not set, since the check must end before it needs
             // one.
             s.metadata.app_start_ticks = quon_lumora::backend::process_identity::process_start_ticks(::getppid());
         },
         Kind::NotVerified, "previous_desktop_app_still_running"},
        // The pid's process started after the backend it would have
        // started: the old shell is gone and its pid was taken again.
        {"app_pid_reused",
         [&](auto& s) {
             s.metadata.app_pid = static_cast<std::uint32_t>(::getppid());
             // 1000 ms is one second after the Unix epoch, so by the wall clock a process running
             // now started later than this file claims.
             s.metadata.started_at_ms = 1000;
             s.metadata.port = port;
         },
         Kind::Verified, ""},
        {"this_process_on_a_reused_pid",
         [&](auto& s) {
             s.metadata.started_at_ms = 1000;
             // With no ticks in the file, only the comparison with started_at_ms is left to
             // decide.
             s.metadata.app_start_ticks.reset();  // an earlier version's file
             s.metadata.port = port;
         },
         Kind::Verified, ""},
        // The shell's start ticks name the process on its pid: another start
        // is another process, whatever the wall clock says.
        {"this_process_by_its_ticks_on_a_reused_pid",
         [&](auto& s) {
             // One tick more than this process has: the pid matches, but the start does not, so
             // the file is taken to mean another process.
             s.metadata.app_start_ticks = *quon_lumora::backend::process_identity::process_start_ticks(::getpid()) + 1;
             s.metadata.port = port;
         },
         Kind::Verified, ""},
        // The clock was stepped forward after the launch: the shell seems to
        // have started an hour after the file says, yet by its start ticks it
        // is the shell that wrote it, still running.
        {"app_alive_after_a_clock_step",
         [&](auto& s) {
             s.metadata.app_pid = static_cast<std::uint32_t>(::getppid());
             s.metadata.app_start_ticks = quon_lumora::backend::process_identity::process_start_ticks(::getppid());
             // Start time in milliseconds less one hour. For a start at 1700000000 s that is
             // 1700000000000 - 3600000 = 1699996400000, which by the clock alone would look like a
             // reused pid.
             s.metadata.started_at_ms = static_cast<std::uint64_t>(
                 *quon_lumora::backend::process_identity::process_start_time_secs(::getppid()) * 1000 - 3600 * 1000);
             s.metadata.port = port;
         },
         Kind::NotVerified, "previous_desktop_app_still_running"},
        // The same file of an earlier version, without start ticks, is judged
        // by the wall clock as before: the shell seems to have come later.
        {"app_alive_after_a_clock_step_in_an_earlier_file",
         [&](auto& s) {
             s.metadata.app_pid = static_cast<std::uint32_t>(::getppid());
             s.metadata.app_start_ticks.reset();
             s.metadata.started_at_ms = static_cast<std::uint64_t>(
                 *quon_lumora::backend::process_identity::process_start_time_secs(::getppid()) * 1000 - 3600 * 1000);
             s.metadata.port = port;
         },
         Kind::Verified, ""},
        {"app_pid_negative", [&](auto& s) { s.metadata.app_pid = 0x80000001u; }, Kind::NotVerified,
         "previous_desktop_app_liveness_uncertain"},
        {"other_install_id",
         [&](auto& s) {
             s.metadata.app_pid = gone;
             // The dead pid above matters here: with a live app the check would end before it
             // compared the root id.
             s.metadata.lumora_root_id = std::string(64, 'a');
         },
         Kind::NotVerified, "lumora_root_id_mismatch"},
        {"not_listening_any_more",
         [&](auto& s) {
             s.metadata.app_pid = gone;
             // A port free at this moment, so the app is gone and the id matches, but no backend
             // answers.
             s.metadata.port = fb::free_loopback_port();
         },
         Kind::NotVerified, "owned_backend_not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy so that the changes of one row do not reach the next.
        auto state = state_;
        c.change(state);
        // The adoption check is given only options and reads the state from the owner file under
        // their home, so the row has to be on disk before the call.
        ASSERT_TRUE(state.write().has_value());
        // The fake's request log grows from row to row, so the check below compares with the count
        // taken just before the probe.
        const auto requests_before = fake_->records("request").size();
        auto probe = owner::probe_verified_owned_backend(options(false));
        ASSERT_TRUE(probe.has_value()) << probe.error();
        ASSERT_EQ(probe->kind, c.kind) << kind_name(probe->kind) << " " << probe->reason;
        if (c.kind == Kind::Verified) {
            EXPECT_EQ(probe->verified->port, port);
            EXPECT_EQ(probe->verified->generation, 7u);
            EXPECT_EQ(probe->verified->owner.metadata, state.metadata);
        } else {
            EXPECT_EQ(probe->reason, c.reason);
        }
        // These verdicts follow from the file alone, and the backend must not be contacted for
        // them. rfind with position 0 tests for the prefix, which covers both the still-running
        // and the uncertain reason.
        if (c.reason.rfind("previous_desktop_app", 0) == 0 || c.reason == "lumora_root_id_mismatch") {
            EXPECT_EQ(fake_->records("request").size(), requests_before) << "no request may be sent";
        }
    }
}

// The adoption path must cope with chunked answers just as the direct probe does, from reading the
// file to the secret login. The check of one exact port has to agree on the same backend.
TEST_F(OwnedProbe, ChunkedBackendOfAPreviousRunIsAdopted) {
    fake_->write_scenario({{"serve", {{"transfer", "chunked"}}}});
    auto state = state_;
    state.metadata.app_pid = lf::dead_pid();
    state.metadata.port = server_->port();
    ASSERT_TRUE(state.write().has_value());
    auto probe = owner::probe_verified_owned_backend(options(true));
    ASSERT_TRUE(probe.has_value()) << probe.error();
    ASSERT_EQ(probe->kind, Kind::Verified) << kind_name(probe->kind) << " " << probe->reason;
    EXPECT_EQ(probe->verified->port, server_->port());
    EXPECT_TRUE(owner::verifies_exact_port_blocking(state, server_->port()));
}

TEST_F(OwnedProbe, AdoptionCheckAlwaysLogsInWithTheSecret) {
    leave_previous_run_file(server_->port());
    fake_->write_scenario({{"login", {{"secret", "another"}}}});
    // The options ask for no login, yet the wrong secret is noticed: on this path the flag does
    // not switch the login off. In the direct probe the same flag leaves the secret unread.
    auto probe = owner::probe_verified_owned_backend(options(false));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->kind, Kind::Unmanageable);
    EXPECT_EQ(probe->reason, "desktop_auth_secret_rejected");
}

TEST_F(OwnedProbe, AdoptionCheckWithoutPortSweepsTheCandidates) {
    leave_previous_run_file(std::nullopt);
    auto o = options(false);
    // The first port is closed, so the backend is found only if the sweep goes on to the second.
    o.candidate_ports = {fb::free_loopback_port(), server_->port()};
    auto probe = owner::probe_verified_owned_backend(o);
    ASSERT_TRUE(probe.has_value());
    ASSERT_EQ(probe->kind, Kind::Verified);
    EXPECT_EQ(probe->verified->port, server_->port());
}

// Goes through the states of the file itself. Missing is Absent, readable but of another schema is
// Discarded, and text that is not JSON is an error instead of a verdict.
TEST_F(OwnedProbe, AdoptionCheckOnTheFileItself) {
    auto o = options(false);
    std::filesystem::remove(state_.path);
    auto probe = owner::probe_verified_owned_backend(o);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->kind, Kind::Absent);

    auto malformed = state_;
    // Still valid JSON, so it is read, but the schema number is refused. The check then deletes
    // the file, as the test below confirms.
    malformed.metadata.schema_version = 2;
    ASSERT_TRUE(malformed.write().has_value());
    probe = owner::probe_verified_owned_backend(o);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->kind, Kind::Discarded);
    EXPECT_FALSE(std::filesystem::exists(state_.path));

    ASSERT_TRUE(quon_lumora::posix::write_file_atomic(state_.path, "{not json").has_value());
    probe = owner::probe_verified_owned_backend(o);
    ASSERT_FALSE(probe.has_value());
    // Only the prefix is compared; the rest of the message is left open.
    EXPECT_EQ(probe.error().rfind("read owner metadata: ", 0), 0u) << probe.error();

    // With no home there is no owner file to look for, and that counts as Absent, not as a
    // failure.
    o.home = owner::OptionalHome(std::nullopt);
    probe = owner::probe_verified_owned_backend(o);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->kind, Kind::Absent);
}

// ThisApp needs the root id, the kind and the token to match all at once; the calls below spoil
// one of them at a time. No owner at all is a class of its own, but a token without a kind is
// already OtherOwner.
TEST_F(OwnedProbe, ClassifyHealthDesktopOwner) {
    const owner::OptionalHome home(fake_->home);
    // A reference into state_, which the helper below changes. It touches only the app pid and the
    // port, so the root id and token used here stay the same.
    const auto& m = state_.metadata;
    using C = owner::HealthOwnerClass;
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, std::nullopt, std::nullopt, home), C::NoOwner);
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, "tauri", m.token_sha256, home), C::ThisApp);
    EXPECT_EQ(owner::classify_health_desktop_owner(std::nullopt, "tauri", m.token_sha256, home), C::OtherOwner);
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, "other", m.token_sha256, home), C::OtherOwner);
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, std::nullopt, m.token_sha256, home),
              C::OtherOwner);
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, "tauri", std::string(64, '0'), home),
              C::OtherOwner);
    leave_previous_run_file(std::nullopt);
    // The same arguments gave ThisApp above. Only the file has changed, and it now names an app
    // that is gone.
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, "tauri", m.token_sha256, home), C::PreviousApp);
    // Without the file there is nothing to match the token against, so even the right one counts
    // as another owner's.
    std::filesystem::remove(state_.path);
    EXPECT_EQ(owner::classify_health_desktop_owner(m.lumora_root_id, "tauri", m.token_sha256, home), C::OtherOwner);
}

}  // namespace
