// A live backend of this install that nobody here holds, named by the owner
// file its launch wrote: a start refuses to overwrite that file and names
// the remedy that can work, the guard of an install, update or repair names
// the same, and the launch check agrees that no start is possible (with the
// same remedy), for every kind of such a backend.
#include "backend/process_identity.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/preflight.hpp"
#include "supervision/command_order.hpp"
#include "supervision/launch.hpp"
#include "supervision/server_control.hpp"
#include "supervision/stop.hpp"

#include "support/fake_backend.hpp"
#include "support/live_fake.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <functional>

namespace quon_lumora::supervision {
namespace {

namespace lf = quon_lumora::testing::live_fake;
namespace owner = ownership::desktop_backend_owner;
namespace preflight = ownership::preflight;
using Disposition = preflight::DesktopPreflightDisposition;
using Json = testing::fake_backend::Json;
using namespace std::chrono_literals;

// What the case makes of the backend and of the file that names it.
struct OrphanCase {
    const char* name;
    Json scenario;  // the fake's, besides its serving section
    bool secret = true;
    bool owner_app_alive = false;
    std::string root_id;      // the file's and the backend's, when not this install's
    bool port_swept = true;   // whether it serves on a candidate port of the check
    const char* launch_text;  // "{pid}" and "{port}" filled in
    Disposition disposition;
    std::string reason;
};

class LiveOrphan : public lf::SuiteFakeTest, public ::testing::WithParamInterface<OrphanCase> {
protected:
    static void SetUpTestSuite() { install_suite_fake("live-orphan"); }
    void SetUp() override {
        reset_suite_fake();
        std::filesystem::remove(owner_file());
    }
    void TearDown() override {
        if (owner_app_) {
            (void)owner_app_->signal_group(SIGKILL);
            (void)owner_app_->wait();
        }
    }

    std::filesystem::path owner_file() const { return fake_->lumora / "run" / "desktop_backend.json"; }

    LaunchEnvironment launch_environment() const {
        LaunchEnvironment env;
        env.backend = backend::new_backend_state();
        env.shutdown = std::make_shared<ShutdownFlag>();
        env.timings.stop.poll_interval = 10ms;
        return env;
    }

    std::optional<posix::Child> owner_app_;
    testing::fake_backend::ScopedEnv home_env_{"HOME", fake_->home.string()};
};

constexpr const char* desktop_owned_change_text =
    "A desktop-owned Vireth Lumora server for this install is already running on port {}. Quit the other desktop app "
    "instance, then try again.";
constexpr const char* reopen_text =
    "A Vireth Lumora backend that this app does not control is still running (pid {pid}, port {port}). Quit and "
    "reopen Vireth Lumora to use it, or end that process, then start the backend again.";
constexpr const char* no_secret_text =
    "A Vireth Lumora backend that this app does not control is still running (pid {pid}, port {port}), and without a "
    "desktop secret this app cannot take it over. End that process, then start the backend again.";
constexpr const char* cannot_take_over_text =
    "A Vireth Lumora backend that this app does not control is still running (pid {pid}, port {port}), and this app "
    "cannot take it over. End that process, then start the backend again.";
constexpr const char* other_app_text =
    "A Vireth Lumora backend that another Vireth Lumora app controls is still running (pid {pid}, port {port}). Quit "
    "the other desktop app instance, then start the backend again.";

TEST_P(LiveOrphan, TheStartNamesTheRemedyAndTheLaunchCheckAgrees) {
    const auto& c = GetParam();
    Json scenario = c.scenario;
    if (!c.root_id.empty()) scenario["backend"]["root_id"] = c.root_id;
    fake_->write_scenario(scenario);
    if (!c.secret) std::filesystem::remove(fake_->lumora / "auth" / ".desktop_secret");

    // A backend as a launch of an earlier run started it, its shell gone
    // (or, for one case, still running: started before its backend, as a
    // shell is).
    std::uint32_t app_pid = lf::dead_pid();
    if (c.owner_app_alive) {
        posix::SpawnOptions sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"60"};
        auto spawned = posix::spawn(sleeper);
        ASSERT_TRUE(spawned) << spawned.error();
        owner_app_ = std::move(*spawned);
        app_pid = static_cast<std::uint32_t>(owner_app_->pid());
    }
    auto orphan = lf::start_owned_fake(*fake_, 7);
    ASSERT_TRUE(orphan) << orphan.error();
    orphan->state.metadata.app_pid = app_pid;
    orphan->state.metadata.app_start_ticks = backend::process_identity::process_start_ticks(app_pid);
    orphan->state.metadata.port = orphan->server.port();
    if (!c.root_id.empty()) orphan->state.metadata.lumora_root_id = c.root_id;
    ASSERT_TRUE(orphan->state.write());
    ASSERT_TRUE(owner::live_recorded_backend(fake_->home));
    const auto before = testing::read_text(owner_file());

    const std::string text = fmt::format(fmt::runtime(c.launch_text), fmt::arg("pid", orphan->server.pid()),
                                         fmt::arg("port", orphan->server.port()));
    auto env = launch_environment();
    auto started = start_backend(env, testing::fake_backend::free_loopback_port());
    ASSERT_FALSE(started) << "a second backend was started";
    EXPECT_EQ(started.error(), text);
    EXPECT_EQ(testing::read_text(owner_file()), before);

    preflight::PreflightOptions options;
    if (c.port_swept) {
        options.sweep.ports = {orphan->server.port()};
    } else {
        options.sweep.ports = {testing::fake_backend::free_loopback_port()};
    }
    options.sweep.home = owner::OptionalHome(fake_->home);

    // The guard of an install, update or repair: the sweep of the ports,
    // then the look at the owner file once the install is held. Whichever
    // refuses, it names the launch's remedy; a backend another desktop app
    // controls is one to quit before trying again, as the guard's
    // desktop-owned message says.
    ConflictGuardOptions guard;
    guard.sweep = options.sweep;
    auto guarded = block_external_conflict({}, guard);
    if (guarded) guarded = tree_is_idle(*backend::new_backend_state(), backend::TreeJob::Install);
    ASSERT_FALSE(guarded) << "the guard let an install run beside it";
    EXPECT_EQ(guarded.error(), std::string_view(c.launch_text) == other_app_text
                                   ? fmt::format(fmt::runtime(desktop_owned_change_text), orphan->server.port())
                                   : text);

    auto record = backend::new_backend_state();
    auto decision = preflight::desktop_preflight_result_with_state(*record, options);
    ASSERT_TRUE(decision) << decision.error();
    EXPECT_EQ(preflight::disposition_variant_name(decision->result.disposition),
              preflight::disposition_variant_name(c.disposition));
    EXPECT_EQ(decision->result.reason.value_or(""), c.reason);
    EXPECT_EQ(decision->result.port, std::optional<std::uint16_t>(orphan->server.port()));
}

const std::string foreign_root_id = owner::sha256_hex("another install");

INSTANTIATE_TEST_SUITE_P(
    Kinds, LiveOrphan,
    ::testing::Values(
        // Only this one can be taken over by a new run: its launch check
        // adopts it.
        OrphanCase{"adoptable", Json::object(), true, false, "", true, reopen_text, Disposition::OwnedReady, ""},
        OrphanCase{"no_desktop_secret", Json::object(), false, false, "", true, no_secret_text,
                   Disposition::ExternalConflict, "desktop_owned_backend_unmanageable:desktop_auth_secret_missing"},
        OrphanCase{"changed_desktop_secret",
                   {{"login", {{"secret", "the-secret-it-was-started-with"}}}},
                   true,
                   false,
                   "",
                   true,
                   cannot_take_over_text,
                   Disposition::ExternalConflict,
                   "desktop_owned_backend_unmanageable:desktop_auth_secret_rejected"},
        OrphanCase{"owner_does_not_verify",
                   {{"backend", {{"owner", "wrong_digest"}}}},
                   true,
                   false,
                   "",
                   true,
                   cannot_take_over_text,
                   Disposition::ExternalConflict,
                   "desktop_owned_backend_unmanageable:owned_backend_owner_mismatch"},
        OrphanCase{"another_root_id", Json::object(), true, false, foreign_root_id, true, cannot_take_over_text,
                   Disposition::ExternalConflict, "desktop_owned_backend_unmanageable:lumora_root_id_mismatch"},
        OrphanCase{"another_root_id_off_the_swept_ports", Json::object(), true, false, foreign_root_id, false,
                   cannot_take_over_text, Disposition::ExternalConflict,
                   "desktop_owned_backend_unmanageable:lumora_root_id_mismatch"},
        OrphanCase{"its_shell_still_runs", Json::object(), true, true, "", true, other_app_text,
                   Disposition::ExternalConflict, "desktop_owned_backend_active"},
        OrphanCase{"its_shell_still_runs_off_the_swept_ports", Json::object(), true, true, "", false, other_app_text,
                   Disposition::ExternalConflict, "desktop_owned_backend_active"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora::supervision
