/*
 * Drives the backend stop code against real fake-server processes, from a backend this process
 * spawned or adopted to one that is already gone. The fixture first puts a running server into the
 * shared backend state, under its mutex; a stop then takes the handle out, ends the process and
 * raises the shutdown flag. Spawned children are ended by signals to their process group, adopted
 * ones by an HTTP request. The tests judge the result by what is left behind: live processes, the
 * open port, the owner file, the handle and the flag.
 */
#include "supervision/stop.hpp"

#include "diagnostics/state.hpp"
#include "ownership/control_client.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/live_fake.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace supervision = quon_lumora::supervision;
namespace backend = quon_lumora::backend;
namespace owner = quon_lumora::ownership::desktop_backend_owner;
namespace diagnostics = quon_lumora::diagnostics;
namespace posix = quon_lumora::posix;
namespace fb = quon_lumora::testing::fake_backend;
namespace lf = quon_lumora::testing::live_fake;
using quon_lumora::ShutdownFlag;
using Json = fb::Json;
using Handle = backend::OwnedBackendHandle;
using namespace std::chrono_literals;

namespace {

// Whether the process has set SIGTERM to be ignored (from /proc/PID/status).
bool ignores_sigterm(pid_t pid) {
    // A process that has already gone has no status file, so the stream never opens, the loop does
    // not run and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) != 0) continue;
        // The mask is hexadecimal and starts after the seven characters of the label; the
        // conversion skips the tab before it. Signal n sits at bit n - 1, so SIGTERM, 15 on Linux,
        // is bit 14: a mask of 0x4000 shifted right by 14 leaves 1.
        const auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1u;
    }
    return false;
}

// The long default limit is spent only when the condition stays false, so it costs a passing test
// nothing.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    return quon_lumora::testing::eventually(condition, limit);
}

class StopBackend : public lf::SuiteFakeTest {
protected:
    static void SetUpTestSuite() { install_suite_fake("stop-backend"); }

    // An owner file left by the previous test would upset the checks on its absence, so it goes
    // before each one. The intervals are cut to 10 ms to keep polling stops short; the number of
    // polls keeps its default.
    void SetUp() override {
        reset_suite_fake();
        std::filesystem::remove(owner_file());
        backend_ = backend::new_backend_state();
        timings_.poll_interval = 10ms;
        timings_.port_probe_interval = 10ms;
        timings_.port_close_wait = 3s;
        timings_.home = owner::OptionalHome(fake_->home);
    }

    std::filesystem::path owner_file() const { return fake_->lumora / "run" / "desktop_backend.json"; }

    // A fake server with this home's owner identity and its owner file.
    using Started = lf::OwnedFake;
    // Failure is thrown because the ASSERT macros only work in functions returning void.
    // GoogleTest reports the exception as a failure of the running test.
    Started start_server(std::uint64_t generation) {
        auto owned = lf::start_owned_fake(*fake_, generation);
        if (!owned) throw std::runtime_error("could not start the fake: " + owned.error());
        return std::move(*owned);
    }

    // Builds by hand the state a launch leaves. The generation is taken under the lock, the server
    // starts without it, and the handle is installed under a second lock. The returned object
    // still gives the port and owner state, but the child now belongs to the handle.
    Started launch() {
        std::uint64_t generation;
        {
            std::lock_guard lock(backend_->mutex);
            generation = ++backend_->generation;
        }
        auto started = start_server(generation);
        std::lock_guard lock(backend_->mutex);
        Handle::Spawned spawned;
        // The pid is read before release() gives the child away on the next line.
        spawned.pid = static_cast<std::uint32_t>(started.server.pid());
        spawned.child = started.server.release();
        spawned.owner = started.state;
        spawned.generation = generation;
        spawned.reported_port = started.server.port();
        backend_->handle = Handle::spawned(std::move(spawned));
        backend_->reported_port = started.server.port();
        return started;
    }

    // As the preflight adopts a verified backend of an earlier run.
    Started adopt() {
        // The child stays with the returned object, not with the handle, so the caller has to keep
        // that object for as long as the server should run. The 77 is the generation in both the
        // owner state and the verified record.
        auto started = start_server(77);
        auto adopted = backend::adopt_verified_backend(
            *backend_,
            backend::VerifiedOwnedBackend{started.state, std::nullopt, 77,
                                          static_cast<std::uint32_t>(started.server.pid()), started.server.port()});
        EXPECT_TRUE(adopted.has_value() && adopted->installed);
        return started;
    }

    std::shared_ptr<backend::BackendProcess> backend_;
    ShutdownFlag shutdown_;
    supervision::StopTimings timings_;
};

TEST_F(StopBackend, NothingHeld) {
    // With no handle there is nothing to end, yet the stop succeeds and still records the request.
    // The false asks it not to raise the flag beforehand, so the raised flag afterwards comes from
    // the success.
    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, false, timings_).has_value());
    EXPECT_TRUE(backend_->stop_requested);
    EXPECT_TRUE(shutdown_.value.load());

    // Lowered again so that the next check sees what stop_server does rather than what the first
    // stop left.
    shutdown_.value = false;
    ASSERT_TRUE(supervision::stop_server(*backend_, shutdown_, nullptr).has_value());
    EXPECT_TRUE(shutdown_.value.load());
}

TEST_F(StopBackend, SpawnedChildStopsOnSigterm) {
    auto diag = diagnostics::new_diagnostics_state(diagnostics::DiagnosticsOptions{{}, fake_->lumora});
    // The session is opened for generation 1 because launch() takes the first generation of a
    // fresh state, which makes the stop's diagnostics land on this session.
    auto session = diagnostics::begin_backend_session(*diag, 0, 1);
    auto started = launch();
    backend_->backend_log = session;
    backend_->adopted_watchdog_generation = 1;
    const auto pid = static_cast<pid_t>(started.state.metadata.backend_pid);

    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, diag.get(), false, timings_).has_value());
    EXPECT_FALSE(backend_->handle);
    EXPECT_FALSE(backend_->reported_port);
    EXPECT_FALSE(backend_->backend_log);
    EXPECT_FALSE(backend_->adopted_watchdog_generation);
    EXPECT_TRUE(backend_->stop_requested);
    // A stop takes no generation of its own: the number is still the one launch() drew.
    EXPECT_EQ(backend_->generation, 1u);
    EXPECT_TRUE(shutdown_.value.load());
    EXPECT_FALSE(posix::process_alive(pid)) << "the leader is reaped";
    EXPECT_FALSE(std::filesystem::exists(owner_file()));
    EXPECT_FALSE(owner::loopback_port_open(started.server.port(), 150ms));
    auto history = diagnostics::clone_snapshot(*diag);
    ASSERT_TRUE(history.backend);
    EXPECT_TRUE(history.backend->intentional_stop);
    EXPECT_EQ(history.backend->terminal_reason, "intentional_stop");
}

TEST_F(StopBackend, ANewerLaunchsOwnerFileStays) {
    auto started = launch();
    // Another launch has written its own file since.
    auto newer = started.state;
    // The digest is recomputed with the token so that the file is consistent in itself. It then
    // differs from the stopped backend's file by identity, not by being malformed.
    newer.metadata.token = std::string(64, 'c');
    newer.metadata.token_sha256 = owner::sha256_hex(newer.metadata.token);
    newer.metadata.backend_pid += 1;
    ASSERT_TRUE(newer.write().has_value());

    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, timings_).has_value());
    // The result has two layers: the read has to succeed, and it has to have found metadata.
    auto on_disk = owner::read_metadata(owner_file());
    ASSERT_TRUE(on_disk.has_value() && on_disk->has_value());
    EXPECT_EQ((*on_disk)->token, newer.metadata.token);
}

TEST_F(StopBackend, GroupMembersLeftBehindByTheLeaderAreKilled) {
    fake_->write_scenario({{"serve", {{"grandchild", true}, {"grandchild_ignores_sigterm", true}}}});
    auto started = launch();
    auto record = fake_->wait_for_record([](const Json& r) { return r["event"] == "grandchild"; });
    ASSERT_TRUE(record);
    const auto grandchild = (*record)["grandchild_pid"].get<pid_t>();
    // The grandchild is recorded as soon as it exists, which may be before it ignores SIGTERM. A
    // stop in that gap would end it with the first signal and leave nothing for the kill to prove.
    ASSERT_TRUE(wait_until([&] { return ignores_sigterm(grandchild); }));
    const auto pgid = static_cast<pid_t>(started.state.metadata.backend_pid);
    // Ten polls 10 ms apart give the group about 100 ms before SIGKILL.
    timings_.poll_count = 10;

    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, timings_).has_value());
    EXPECT_FALSE(posix::process_group_has_live_members(pgid));
    EXPECT_FALSE(std::filesystem::exists(owner_file()));
}

TEST_F(StopBackend, AChildIgnoringSigtermIsKilledAfterAboutFiveSeconds) {
    fake_->write_scenario({{"serve", {{"ignore_sigterm", true}}}});
    auto started = launch();
    const auto pid = static_cast<pid_t>(started.state.metadata.backend_pid);
    supervision::StopTimings real;  // the product's 50 polls, 100 ms apart
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, real).has_value());
    const auto took = std::chrono::steady_clock::now() - begun;
    // 50 polls of 100 ms make 5 s. The lower bound shows the child got its time to leave, with
    // half a second of slack; the upper one leaves room for a loaded machine.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(posix::process_group_has_live_members(pid));
    EXPECT_FALSE(std::filesystem::exists(owner_file()));
}

// The way out of the process while stops are at work on children that
// ignore SIGTERM: one stop still polls on its own thread, the other's thread
// is gone. Both children are killed with their groups, their owner files
// go, and no stop is left listed.
TEST_F(StopBackend, TheWayOutFinishesTheStopsInProgress) {
    fake_->write_scenario({{"serve", {{"ignore_sigterm", true}}}});
    auto polled = launch();
    const auto polled_pid = static_cast<pid_t>(polled.state.metadata.backend_pid);
    ASSERT_TRUE(wait_until([&] { return ignores_sigterm(polled_pid); }));
    supervision::StopTimings slow = timings_;
    slow.poll_interval = 1s;  // 50 s before the stop's own SIGKILL
    std::thread stopping([&] { (void)supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, slow); });
    // The first stop has to have taken its handle out before the second child is installed below,
    // or that assignment would replace a handle still in use.
    ASSERT_TRUE(wait_until([&] { return backend::is_being_stopped(*backend_, polled_pid); }));
    // Its SIGTERM is ignored: it polls on.

    // A second child, taken out for a stop whose thread never ran.
    std::uint64_t generation;
    {
        // The second server gets its own generation, so its owner file and handle do not share a
        // number with the child being stopped.
        std::lock_guard lock(backend_->mutex);
        generation = ++backend_->generation;
    }
    auto abandoned = start_server(generation);
    const auto abandoned_pid = static_cast<pid_t>(abandoned.server.pid());
    ASSERT_TRUE(wait_until([&] { return ignores_sigterm(abandoned_pid); }));
    Handle::Spawned taken;
    {
        std::lock_guard lock(backend_->mutex);
        Handle::Spawned spawned;
        spawned.pid = static_cast<std::uint32_t>(abandoned_pid);
        spawned.child = abandoned.server.release();
        spawned.owner = abandoned.state;
        spawned.generation = generation;
        spawned.reported_port = abandoned.server.port();
        backend_->handle = Handle::spawned(std::move(spawned));
        // Installing and taking happen under one lock, so no other thread sees the second handle
        // in between. From here the child is listed as stopping, but no thread is working on it.
        taken = supervision::take_spawned_for_stop(*backend_);
    }
    // One port from the stop still polling, one from the child just taken out.
    EXPECT_EQ(backend::stopping_ports(*backend_).size(), 2u);

    const auto begun = std::chrono::steady_clock::now();
    supervision::finish_stops_in_progress(*backend_, timings_);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << "not the stop's own 50 s";
    // The thread uses the fixture and `slow` by reference, so it has to end before this test
    // returns.
    stopping.join();
    EXPECT_FALSE(posix::process_group_has_live_members(polled_pid));
    EXPECT_FALSE(posix::process_group_has_live_members(abandoned_pid));
    EXPECT_FALSE(std::filesystem::exists(owner_file()));
    EXPECT_TRUE(backend::stopping_ports(*backend_).empty());
    // The abandoned child is taken off the list by finish_stops_in_progress itself, since no stop
    // of its own would ever do it.
    EXPECT_FALSE(backend::is_being_stopped(*backend_, abandoned_pid));
    (void)taken.child.wait();
}

TEST_F(StopBackend, AdoptedStopsOverTheBearerPath) {
    auto started = adopt();
    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, timings_).has_value());
    EXPECT_FALSE(backend_->handle);
    EXPECT_FALSE(backend_->reported_port);
    EXPECT_TRUE(shutdown_.value.load());
    EXPECT_FALSE(std::filesystem::exists(owner_file()));
    EXPECT_FALSE(owner::loopback_port_open(started.server.port(), 150ms));
    EXPECT_FALSE(fake_->records("shutdown").empty());
    bool bearer = false;
    // The request log shows which credentials were sent; the last request to the route decides.
    for (auto& r : fake_->records("request"))
        if (r["path"] == "/api/shutdown") bearer = r["headers"].contains("Authorization");
    EXPECT_TRUE(bearer);
}

TEST_F(StopBackend, AdoptedStopsOverTheMultiLoginPath) {
    fake_->write_scenario({{"login", {{"mode", "multi"}}}});
    auto started = adopt();
    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, false, timings_).has_value());
    EXPECT_FALSE(backend_->handle);
    EXPECT_TRUE(shutdown_.value.load());
    EXPECT_FALSE(std::filesystem::exists(owner_file()));
    bool secret_route = false;
    // In this login mode the stop uses a different route and proves itself with the desktop secret
    // in a header instead of a bearer token.
    for (auto& r : fake_->records("request"))
        if (r["path"] == "/api/desktop/shutdown") secret_route = r["headers"]["X-Desktop-Secret"] == "the-secret";
    EXPECT_TRUE(secret_route);
}

TEST_F(StopBackend, AdoptedRefusals) {
    struct Case {
        const char* name;
        Json scenario;
        std::string_view error;
    };
    const Case cases[] = {
        {"ownership_not_verified",
         {{"backend", {{"owner", "wrong_digest"}}}},
         supervision::adopted_ownership_refusal_text},
        {"shutdown_refused",
         {{"routes", {{"/api/shutdown", {{"status", 500}}}}}},
         supervision::adopted_shutdown_refusal_text},
        {"port_stays_open_after_shutdown",
         {{"routes", {{"/api/shutdown", {{"exit", false}}}}}},
         supervision::adopted_shutdown_refusal_text},
    };
    // The third case answers the shutdown request but keeps running, so the stop waits this limit
    // out; at the fixture's 3 s the test would only be slower.
    timings_.port_close_wait = 300ms;
    auto started = adopt();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->write_scenario(c.scenario);
        // The flag starts lowered in each round. The stop raises it first, as its fourth argument
        // asks, and a refusal has to bring it back to this value.
        shutdown_.value = false;
        auto stopped = supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, timings_);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), c.error);
        EXPECT_FALSE(shutdown_.value.load()) << "the earlier value is put back";
        // One adopted server serves all the cases, so a refusal that dropped the handle or ended
        // the process would also spoil the next round.
        ASSERT_TRUE(backend_->handle && backend_->handle->is_adopted());
        EXPECT_TRUE(std::filesystem::exists(owner_file()));
        // A connect answers at once while the port is open; the long limit only
        // keeps a loaded machine from failing it.
        EXPECT_TRUE(owner::loopback_port_open(started.server.port(), 5s));
    }
    // Without set-first the flag is not touched by a failure.
    fake_->write_scenario({{"backend", {{"owner", "wrong_digest"}}}});
    ASSERT_FALSE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, false, timings_).has_value());
    EXPECT_FALSE(shutdown_.value.load());
}

TEST_F(StopBackend, AdoptedBackendAlreadyGone) {
    auto started = adopt();
    auto child = started.server.release();
    ASSERT_TRUE(child.signal_group(SIGKILL).has_value());
    // Reaping and then waiting for the port make sure the stop meets a backend that is wholly
    // gone, not one still on its way out.
    ASSERT_TRUE(child.wait().has_value());
    ASSERT_TRUE(lf::wait_port_closed(started.server.port()));

    ASSERT_TRUE(supervision::stop_backend_inner(*backend_, shutdown_, nullptr, true, timings_).has_value());
    EXPECT_FALSE(backend_->handle);
    EXPECT_TRUE(shutdown_.value.load());
    // Success here means there was nothing left to stop; the handle is dropped, but the file on
    // disk is not removed with it.
    EXPECT_TRUE(std::filesystem::exists(owner_file())) << "the owner file stays";
}

}  // namespace
