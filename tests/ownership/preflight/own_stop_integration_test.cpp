// The launch check while this run's own stop of its backend is still at
// work: the child ignores SIGTERM and keeps answering on its port until the
// stop kills it. That port is this run's, not a backend to attach to.
#include "ownership/preflight/preflight.hpp"

#include "supervision/stop.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/live_fake.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quon_lumora::ownership::preflight {
namespace {

namespace lf = quon_lumora::testing::live_fake;
using Disposition = DesktopPreflightDisposition;
using Handle = backend::OwnedBackendHandle;
using namespace std::chrono_literals;

class PreflightDuringOwnStop : public lf::SuiteFakeTest {
protected:
    static void SetUpTestSuite() { install_suite_fake("own-stop"); }
    void SetUp() override { reset_suite_fake(); }

    PreflightOptions options(std::uint16_t port) const {
        PreflightOptions out;
        out.sweep.ports = {port};
        out.sweep.home = ownership::desktop_backend_owner::OptionalHome(fake_->home);
        return out;
    }

    testing::fake_backend::ScopedEnv home_env_{"HOME", fake_->home.string()};
};

TEST_F(PreflightDuringOwnStop, ItsPortIsNotAnAttachableBackend) {
    fake_->write_scenario({{"serve", {{"ignore_sigterm", true}}}});
    auto started = lf::start_owned_fake(*fake_, 1);
    ASSERT_TRUE(started) << started.error();
    const auto port = started->server.port();
    const auto pid = static_cast<std::uint32_t>(started->server.pid());

    auto record = backend::new_backend_state();
    {
        std::lock_guard lock(record->mutex);
        record->generation = 1;
        Handle::Spawned spawned;
        spawned.pid = pid;
        spawned.child = started->server.release();
        spawned.owner = started->state;
        spawned.generation = 1;
        spawned.reported_port = port;
        record->handle = Handle::spawned(std::move(spawned));
        record->reported_port = port;
    }
    // Before the stop, the held child is this run's own ready backend.
    auto held = desktop_preflight_result_with_state(*record, options(port));
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->result.disposition, Disposition::OwnedReady);

    // A stop whose SIGTERM is ignored: it polls for 50 s before its SIGKILL.
    ShutdownFlag shutdown;
    supervision::StopTimings slow;
    slow.poll_interval = 1s;
    std::thread stopping([&] { (void)supervision::stop_backend_inner(*record, shutdown, nullptr, true, slow); });
    ASSERT_TRUE(testing::eventually([&] { return backend::is_being_stopped(*record, pid); }));
    ASSERT_TRUE(testing::fake_backend::loopback_http(port, "GET", "/api/health")) << "the child still answers";

    auto during = desktop_preflight_result_with_state(*record, options(port));
    ASSERT_TRUE(during) << during.error();
    EXPECT_NE(during->result.disposition, Disposition::AttachedReady);
    EXPECT_EQ(during->result.disposition, Disposition::ManagedReady);
    EXPECT_EQ(during->result.port, std::nullopt);
    EXPECT_EQ(during->follow_up.kind, AdoptionFollowUp::Kind::None);

    supervision::finish_stops_in_progress(*record);
    stopping.join();
    EXPECT_FALSE(posix::process_group_has_live_members(static_cast<pid_t>(pid)));
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight
