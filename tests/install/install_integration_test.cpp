// The installer run with the fake install script: real child processes in
// their own group, real pipes, the real run history and phase logs.
#include "backend/managed_cli.hpp"
#include "install/install.hpp"

#include "backend/process_identity.hpp"
#include "diagnostics/state.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/fake_platform.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <future>
#include <thread>

namespace quon_lumora::install {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using Kind = InstallRunResult::Kind;
using quon_lumora::testing::fake_backend::ScopedEnv;
using namespace std::chrono_literals;

class InstallRun : public ::testing::Test {
protected:
    void SetUp() override {
        resources_ = testing::make_fake_installer_resources(test_home_.dir());
        test_home_.set_env("QUON_LUMORA_RESOURCES", resources_.dir.string());
        test_home_.set_env("FAKE_INSTALL_LOG", log_.string());
        test_home_.set_env("MORVANE_LUMORA_HOME", "/should/not/reach/the/installer");
        scenario("ok");
        fake_ = testing::make_fake_app();
        ASSERT_TRUE(fake_.app);
        state_ = fake_.app.state<InstallProcess>();
        diagnostics_ = fake_.app.state<diagnostics::DiagnosticsSnapshot>();
        options_.output_drain = 2s;
    }

    void scenario(const std::string& name) { test_home_.set_env("FAKE_INSTALL_SCENARIO", name); }

    InstallRunResult run(EventMode mode = EventMode::Install, std::optional<std::string> group = std::nullopt) {
        return run_installer(fake_.app, *state_, *diagnostics_, mode, std::move(group), options_);
    }

    std::vector<Json> payloads(const std::string& event) {
        std::lock_guard lock(fake_.record->mutex);
        std::vector<Json> found;
        for (const auto& [name, payload] : fake_.record->events)
            if (name == event) found.push_back(payload);
        return found;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(fake_.record->mutex);
        std::vector<std::string> found;
        for (const auto& event : fake_.record->events) found.push_back(event.first);
        return found;
    }
    bool wait_event(const std::string& event, const Json& payload) {
        return fake_.record->wait([&] {
            for (const auto& [name, value] : fake_.record->events)
                if (name == event && value == payload) return true;
            return false;
        });
    }
    std::optional<diagnostics::AttemptSummary> last_attempt() {
        auto history = diagnostics::clone_snapshot(*diagnostics_);
        if (history.install) return history.install;
        if (!history.install_history.empty()) return history.install_history.back();
        return std::nullopt;
    }

    testing::TestHome test_home_{"ql-install"};
    fs::path home_ = test_home_.path();
    fs::path log_ = test_home_.dir() / "install-calls.jsonl";
    testing::FakeInstallerResources resources_;
    testing::FakeApp fake_;
    std::shared_ptr<InstallProcess> state_;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics_;
    InstallRunOptions options_;
};

TEST_F(InstallRun, ASuccessfulInstallReportsItsStepsAndInstallsTheBackend) {
    auto result = run();
    ASSERT_EQ(result.kind, Kind::Success) << result.message;
    EXPECT_TRUE(result.to_status());

    auto progress = payloads("install-progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0], "Starting installation...");
    EXPECT_EQ(progress[1], "Using script: " + resources_.script.string());
    EXPECT_EQ(payloads("install-step"), (std::vector<Json>{"Checking system", "Installing backend", "Done"}));
    EXPECT_EQ(payloads("install-progress-detail"), (std::vector<Json>{"Python 3 found"}));
    EXPECT_EQ(payloads("install-complete"), (std::vector<Json>{nullptr}));
    EXPECT_TRUE(payloads("install-failed").empty());
    for (const auto& line : progress) {
        const auto text = line.get<std::string>();
        EXPECT_FALSE(text.starts_with("[TAURI:DL")) << "download markers are consumed: " << text;
    }
    EXPECT_EQ(names().back(), "install-complete");

    EXPECT_TRUE(fs::exists(home_ / ".morvane" / "lumora" / "morvane_lumora" / "bin" / "morvane"));
    auto calls = testing::read_install_log(log_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], Json::array({"--tauri"}));
    EXPECT_EQ(calls[0]["cwd"], (home_ / ".morvane").string());
    EXPECT_EQ(calls[0]["backend_version"], "2026.9.4");
    EXPECT_EQ(calls[0]["wheel"], resources_.wheel.string());
    EXPECT_TRUE(calls[0]["lumora_home"].is_null());
    EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]) << "the installer leads its own process group";

    auto history = diagnostics::clone_snapshot(*diagnostics_);
    ASSERT_TRUE(history.install);
    EXPECT_EQ(history.install->flow, "install");
    EXPECT_EQ(history.install->exit_status, "exit status: 0");
    EXPECT_FALSE(history.install->last_error);
    EXPECT_EQ(history.install->steps.items,
              (std::vector<std::string>{"Checking system", "Installing backend", "Done"}));
    EXPECT_EQ(history.install->diag_markers.items, (std::vector<std::string>{"platform=linux"}));
    ASSERT_FALSE(history.install->log_segments.empty());
    auto phase_log = posix::read_file(history.install->log_segments.front(), {64 << 20, "phase log too large"});
    ASSERT_TRUE(phase_log);
    EXPECT_NE(phase_log->find("[meta] Using script: "), std::string::npos);
    EXPECT_NE(phase_log->find("[stdout] [TAURI:DL] backend.whl 0 of 1 MB"), std::string::npos);
    std::lock_guard lock(state_->mutex);
    EXPECT_FALSE(state_->current_attempt);
    EXPECT_FALSE(state_->child);
}

struct FailureCase {
    const char* scenario;
    std::string message;
};

class InstallFailures : public InstallRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailures, TheFailureMessageNamesTheBestEvidence) {
    scenario(GetParam().scenario);
    auto result = run();
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_EQ(result.message, GetParam().message);
    EXPECT_FALSE(is_needs_elevation(result.to_status()));
    EXPECT_EQ(payloads("install-failed"), (std::vector<Json>{GetParam().message}));
    EXPECT_TRUE(payloads("install-complete").empty());
    auto attempt = last_attempt();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->last_error, GetParam().message);
    std::lock_guard lock(state_->mutex);
    EXPECT_FALSE(state_->current_attempt);
}

const std::string security_software_after =
    " Security software blocked part of the installer, so setup did not finish and some components may already "
    "be installed. This is usually a false positive: reinstall from an official Vireth Lumora package, and if an "
    "unmodified copy is still blocked, update your security product's definitions or report it to your vendor. "
    "Do not disable endpoint protection.";
const std::string security_software_before =
    " Security software blocked the installer before it started, so no installation steps ran; only diagnostic "
    "logs may have been written. This is usually a false positive: reinstall from an official Vireth Lumora "
    "package, and if an unmodified copy is still blocked, update your security product's definitions or report "
    "it to your vendor. Do not disable endpoint protection.";
const std::string security_policy_after =
    " This machine's security policy blocked part of the installer, so setup did not finish and some components "
    "may already be installed. Ask whoever manages the device to allow it.";
const std::string security_policy_before =
    " This machine's security policy blocked the installer before it started, so no installation steps ran. Ask "
    "whoever manages the device to allow it.";
const std::string malicious =
    "Installation failed: + FullyQualifiedErrorId : "
    "ScriptContainedMaliciousContent,Microsoft.PowerShell.Commands";
const std::string blocked =
    "Installation failed: + FullyQualifiedErrorId : "
    "ScriptHasAdminBlockedContent,Microsoft.PowerShell.Commands";

INSTANTIATE_TEST_SUITE_P(
    Scenarios, InstallFailures,
    ::testing::Values(
        FailureCase{"exit2_no_packages", "Installation failed with exit code 2. Open the installer logs for details."},
        FailureCase{"error_token", "Installation failed: Download refused for <redacted token>"},
        FailureCase{"error_output_pairing", "Installation failed: Copy failed: disk full"},
        FailureCase{"error_default", "Installation failed: Setup could not finish."},
        FailureCase{"plain_exit3", "Installation failed: plain line 9"},
        FailureCase{"silent_exit5", "Installation failed with exit code 5. Open the installer logs for details."},
        FailureCase{"security_software_before", malicious + security_software_before},
        FailureCase{"security_software_after", malicious + security_software_after},
        FailureCase{"security_policy_before", blocked + security_policy_before},
        FailureCase{"security_policy_after", blocked + security_policy_after},
        FailureCase{"error_clear", "Installation failed with exit code 6. Open the installer logs for details."},
        FailureCase{"error_needs_elevation_text", "Installation failed: NEEDS_ELEVATION"},
        FailureCase{"kill_self", "Installation failed with exit code -1. Open the installer logs for details."},
        FailureCase{"odd_lines", "Installation failed: no line feed at the end"}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST_F(InstallRun, LongCarriageReturnAndInvalidBytesArriveAsLines) {
    scenario("odd_lines");
    (void)run();
    auto progress = payloads("install-progress");
    std::vector<std::string> lines;
    for (const auto& p : progress) lines.push_back(p.get<std::string>());
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(20000, 'x')), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "crlf line"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "raw \xEF\xBF\xBD byte"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "no line feed at the end"), lines.end());
}

TEST_F(InstallRun, PackagesNeedingElevationLeaveTheAttemptPending) {
    scenario("need_sudo");
    auto result = run();
    ASSERT_EQ(result.kind, Kind::NeedsElevation) << result.message;
    EXPECT_TRUE(is_needs_elevation(result.to_status()));
    EXPECT_EQ(result.packages, (std::vector<std::string>{"libgomp1", "python3-venv"}));
    EXPECT_EQ(payloads("install-needs-elevation"), (std::vector<Json>{Json::array({"libgomp1", "python3-venv"})}));
    EXPECT_TRUE(payloads("install-failed").empty());
    EXPECT_TRUE(payloads("install-complete").empty());
    EXPECT_FALSE(is_install_running(*state_)) << "a pending elevation is no running installer";
    EXPECT_FALSE(take_pending_repair_group_for_resume(*state_)) << "an install outside a repair has no group";
    {
        std::lock_guard lock(state_->mutex);
        ASSERT_TRUE(state_->current_attempt);
    }
    auto attempt = last_attempt();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->last_error, "needs_elevation");
    EXPECT_EQ(attempt->elevation_packages, (std::vector<std::string>{"libgomp1", "python3-venv"}));

    EXPECT_TRUE(record_pending_elevation_canceled(*state_, *diagnostics_));
    EXPECT_FALSE(record_pending_elevation_canceled(*state_, *diagnostics_)) << "nothing pending any more";
    attempt = last_attempt();
    EXPECT_EQ(attempt->last_error, "elevation_canceled");
    EXPECT_TRUE(attempt->intentional_stop);
}

TEST_F(InstallRun, RepairModeSendsRepairEventsOnlyAndResumesItsGroup) {
    scenario("need_sudo");
    const auto group = diagnostics::begin_repair_group(*diagnostics_);
    auto result = run(EventMode::Repair, group);
    ASSERT_EQ(result.kind, Kind::NeedsElevation);
    EXPECT_EQ(payloads("repair-needs-elevation"), (std::vector<Json>{Json::array({"libgomp1", "python3-venv"})}));
    auto repair_progress = payloads("repair-progress");
    EXPECT_EQ(repair_progress.front(), "Starting installation...");
    EXPECT_NE(std::find(repair_progress.begin(), repair_progress.end(), "[TAURI:STEP] Checking system packages"),
              repair_progress.end())
        << "a step travels whole as repair progress";
    for (const auto& name : names()) EXPECT_FALSE(name.starts_with("install-")) << name;
    auto history = diagnostics::clone_snapshot(*diagnostics_);
    ASSERT_EQ(history.repair_groups.size(), 1u);
    ASSERT_EQ(history.repair_groups[0].attempts.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].attempts[0].child_type, "install");
    EXPECT_EQ(take_pending_repair_group_for_resume(*state_), group);
    EXPECT_FALSE(take_pending_repair_group_for_resume(*state_));
}

TEST_F(InstallRun, CancelingARepairsElevationCancelsItsGroup) {
    scenario("need_sudo");
    const auto group = diagnostics::begin_repair_group(*diagnostics_);
    ASSERT_EQ(run(EventMode::Repair, group).kind, Kind::NeedsElevation);
    EXPECT_TRUE(record_pending_elevation_canceled(*state_, *diagnostics_));
    auto history = diagnostics::clone_snapshot(*diagnostics_);
    ASSERT_EQ(history.repair_groups.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].final_status, "canceled");
    EXPECT_EQ(history.repair_groups[0].last_error, "elevation_canceled");
}

TEST_F(InstallRun, AStopEndsTheWholeGroupAndSendsNoFailure) {
    scenario("term_ignored_grandchild");
    auto running = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(wait_event("install-step", "Waiting forever"));
    auto calls = testing::read_install_log(log_);
    std::optional<std::uint32_t> grandchild;
    for (const auto& call : calls)
        if (call["event"] == "grandchild") grandchild = call["grandchild_pid"].get<std::uint32_t>();
    ASSERT_TRUE(grandchild);
    ASSERT_TRUE(is_install_running(*state_));

    // Quit handling marks the attempt, then stops the installer.
    record_install_intentional_stop(*state_, *diagnostics_);
    EXPECT_TRUE(stop_install(*state_));
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    auto result = running.get();
    EXPECT_EQ(result.kind, Kind::Stopped);
    EXPECT_EQ(result.message, "Installation stopped.");
    EXPECT_TRUE(payloads("install-failed").empty());
    auto attempt = last_attempt();
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->intentional_stop);
    EXPECT_EQ(attempt->last_error, "Installation stopped.");
    EXPECT_FALSE(is_install_running(*state_));
    // SIGKILL went to the group, so the grandchild that ignored SIGTERM is
    // gone too (reaped by whoever inherited it).
    EXPECT_TRUE(testing::eventually([&] {
        return !posix::process_alive(static_cast<pid_t>(*grandchild)) ||
               backend::process_identity::is_zombie(*grandchild);
    }));
}

TEST_F(InstallRun, ASecondRunIsRefusedBeforeItBeginsAnAttempt) {
    scenario("term_ignored_grandchild");
    auto running = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(wait_event("install-step", "Waiting forever"));
    std::string running_attempt;
    {
        std::lock_guard lock(state_->mutex);
        ASSERT_TRUE(state_->current_attempt);
        running_attempt = state_->current_attempt->attempt_id;
    }
    const auto before = diagnostics::clone_snapshot(*diagnostics_);

    auto second = run();
    EXPECT_EQ(second.kind, Kind::Failed);
    EXPECT_EQ(second.message, "Installation is already running.");
    const auto after = diagnostics::clone_snapshot(*diagnostics_);
    EXPECT_EQ(after.install->attempt_id, running_attempt);
    EXPECT_EQ(after.install_history.size(), before.install_history.size());
    {
        std::lock_guard lock(state_->mutex);
        ASSERT_TRUE(state_->current_attempt);
        EXPECT_EQ(state_->current_attempt->attempt_id, running_attempt);
    }
    // The quit-time mark still reaches the running attempt.
    record_install_intentional_stop(*state_, *diagnostics_);
    EXPECT_TRUE(diagnostics::clone_snapshot(*diagnostics_).install->intentional_stop);
    (void)stop_install(*state_);
    EXPECT_EQ(running.get().kind, Kind::Stopped);
}

// The installer changes the install as an update does: under the runtime
// launch lock, which it inherits, so the install stays held while it lives,
// even past this process.
TEST_F(InstallRun, TheInstallerHoldsTheRuntimeLockForItsWholeRun) {
    scenario("term_ignored_grandchild");
    auto running = std::async(std::launch::async, [&] { return run(); });
    ASSERT_TRUE(wait_event("install-step", "Waiting forever"));
    auto busy = backend::acquire_lumora_runtime_launch_guard();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, backend::RuntimeLockErrorKind::Busy);
    EXPECT_EQ(busy.error().text, backend::runtime_lock_busy_text);

    const auto calls = testing::read_install_log(log_);
    ASSERT_FALSE(calls.empty());
    const auto installer = calls.front()["pid"].get<pid_t>();
    bool inherited = false;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", installer), error)) {
        std::error_code link_error;
        inherited |= fs::read_symlink(fd.path(), link_error).string().ends_with(".lumora-runtime.lock");
    }
    EXPECT_TRUE(inherited);

    (void)stop_install(*state_);
    EXPECT_EQ(running.get().kind, Kind::Stopped);
    // The group was killed: once its last member has closed its files,
    // nothing holds the lock.
    EXPECT_TRUE(testing::eventually([] { return backend::acquire_lumora_runtime_launch_guard().has_value(); }));
}

TEST_F(InstallRun, ALockHeldElsewhereRefusesTheRunBeforeItBeginsAnAttempt) {
    auto held = backend::acquire_lumora_runtime_launch_guard();
    ASSERT_TRUE(held) << held.error().text;
    auto refused = run();
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.message, "Installation is already running.");
    EXPECT_TRUE(testing::read_install_log(log_).empty());
    EXPECT_FALSE(last_attempt());
    EXPECT_TRUE(names().empty());
}

TEST_F(InstallRun, ABackgroundChildHoldingThePipesDoesNotHoldTheRun) {
    scenario("daemon");
    options_.output_drain = 300ms;
    auto running = std::async(std::launch::async, [&] { return run(); });
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the readers were joined forever";
    auto result = running.get();
    EXPECT_EQ(result.kind, Kind::Success) << result.message;
    std::optional<std::uint32_t> daemon;
    for (const auto& call : testing::read_install_log(log_))
        if (call["event"] == "daemon") daemon = call["daemon_pid"].get<std::uint32_t>();
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(testing::eventually([&] {
        return !posix::process_alive(static_cast<pid_t>(*daemon)) || backend::process_identity::is_zombie(*daemon);
    })) << "what was left of the group is stopped";
}

TEST_F(InstallRun, ASilentInstallerGetsHeartbeatsAndTheTimeLimitStopsIt) {
    scenario("silent");
    test_home_.set_env("FAKE_INSTALL_SILENT_MS", "2500");
    options_.watch.heartbeat_after = 1s;
    auto result = run();
    EXPECT_EQ(result.kind, Kind::Success) << result.message;
    auto progress = payloads("install-progress");
    EXPECT_NE(std::find(progress.begin(), progress.end(), "still working -- 0 min so far"), progress.end());

    test_home_.set_env("FAKE_INSTALL_SILENT_MS", "600000");
    options_.watch.max_duration = 1s;
    auto limited = run();
    EXPECT_EQ(limited.kind, Kind::Failed);
    EXPECT_EQ(limited.message, "Installation timed out after 0 min.");
    EXPECT_EQ(payloads("install-failed").back(), "Installation timed out after 0 min.");
    EXPECT_FALSE(is_install_running(*state_));
}

TEST_F(InstallRun, AFloodOfLinesArrivesCompleteAndInOrder) {
    scenario("flood");
    auto result = run();
    ASSERT_EQ(result.kind, Kind::Success);
    auto progress = payloads("install-progress");
    std::vector<std::string> flood;
    for (const auto& p : progress) {
        auto text = p.get<std::string>();
        if (text.starts_with("line ")) flood.push_back(std::move(text));
    }
    ASSERT_EQ(flood.size(), 100000u);
    EXPECT_EQ(flood.front(), "line 0 of the flood with a little text to read");
    EXPECT_EQ(flood.back(), "line 99999 of the flood with a little text to read");
}

TEST_F(InstallRun, MissingResourcesFailBeforeTheInstallerStarts) {
    fs::remove(resources_.script);
    auto result = run();
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_TRUE(
        result.message.starts_with(fmt::format("Failed to resolve bundled install.sh: install.sh not found in "
                                               "{} (QUON_LUMORA_RESOURCES). Put install.sh and backend-wheel/ "
                                               "(with exactly one morvane-*.whl) into the folder "
                                               "QUON_LUMORA_RESOURCES names, or unset it",
                                               resources_.dir.string())))
        << result.message;
    EXPECT_EQ(names(), (std::vector<std::string>{"install-progress"})) << "the caller reports an early failure";
    auto attempt = last_attempt();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->last_error, "resolve_install_script: " + result.message);
    EXPECT_TRUE(testing::read_install_log(log_).empty());
}

TEST_F(InstallRun, TwoWheelsFailAfterTheScriptWasNamed) {
    testing::write_text(resources_.wheel.parent_path() / "morvane-2026.9.5-py3-none-any.whl", "");
    auto result = run();
    EXPECT_TRUE(result.message.starts_with(
        fmt::format("More than one backend wheel in {}: the folder must hold exactly one morvane-*.whl. Put "
                    "install.sh and backend-wheel/",
                    resources_.wheel.parent_path().string())))
        << result.message;
    EXPECT_EQ(payloads("install-progress"),
              (std::vector<Json>{"Starting installation...", "Using script: " + resources_.script.string()}));
    EXPECT_EQ(last_attempt()->last_error, "bundled_backend_wheel: " + result.message);
}

TEST(BackendWheel, TheFilterKeepsOneRegularMorvaneWheel) {
    testing::TempDir dir("ql-wheel");
    const auto wheels = dir.path() / "backend-wheel";
    EXPECT_EQ(find_backend_wheel_in(wheels).error(),
              fmt::format("No backend wheel in {}: the folder must hold exactly one morvane-*.whl.", wheels.string()));
    fs::create_directories(wheels / "morvane-dir.whl");
    testing::write_text(wheels / "morvane-1.whl.bak", "");
    testing::write_text(wheels / "other-1.whl", "");
    EXPECT_FALSE(find_backend_wheel_in(wheels)) << "nothing there matches";
    testing::write_text(dir.path() / "real.whl", "");
    fs::create_symlink(dir.path() / "real.whl", wheels / "MORVANE-2026.9.4-PY3-NONE-ANY.WHL");
    auto found = find_backend_wheel_in(wheels);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->filename(), "MORVANE-2026.9.4-PY3-NONE-ANY.WHL");
}

TEST(InstallState, StopAndChecksWithoutAnInstaller) {
    InstallProcess state;
    EXPECT_FALSE(is_install_running(state));
    EXPECT_TRUE(stop_install(state));
    EXPECT_TRUE(state.stop_requested);
    auto diagnostics = diagnostics::new_diagnostics_state();
    EXPECT_FALSE(record_pending_elevation_canceled(state, *diagnostics));
    record_install_intentional_stop(state, *diagnostics);
    EXPECT_FALSE(diagnostics::clone_snapshot(*diagnostics).install);
}

}  // namespace
}  // namespace quon_lumora::install
