// The backend update run with the fake tool: real child processes in their
// own group, real pipes, the real runtime launch lock and run history.
#include "install/update.hpp"

#include "backend/managed_cli.hpp"
#include "diagnostics/state.hpp"
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

namespace quon_lumora::install::update {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using quon_lumora::testing::fake_backend::FakeBackend;
using quon_lumora::testing::fake_backend::ScopedEnv;
using namespace std::chrono_literals;

// Each test works on a scratch home with a fake backend tree and on a fake app that records the
// events sent to it. The usual order is to write a scenario for the fake tool, call run(), then
// compare three views of the same update: the events, the records the tool wrote about itself, and
// the attempt kept in the run history.
class UpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The update must drop these values instead of passing them on; the success test checks
        // that the child sees neither name.
        test_home_.set_env("MORVANE_LUMORA_HOME", "/not/for/the/update");
        test_home_.set_env("LUMORA_HOME", "/not/for/the/update");
        testing::fake_backend::set_up_fake_backend(home_, backend_);
        // The tool would not even start with these.
        test_home_.set_env("PYTHONHOME", "/not/for/the/update");
        test_home_.set_env("PYTHONPATH", "/not/for/the/update");
        fake_ = testing::make_fake_app();
        // State and history are the app's own objects, so the run, a stop from the test thread and
        // the checks all look at the same ones.
        state_ = fake_.app.state<UpdateProcess>();
        diagnostics_ = fake_.app.state<diagnostics::DiagnosticsSnapshot>();
        options_.wheel = wheel_;
        options_.output_drain = 1s;
    }

    // Blocks until the update has ended. Without a group the run sends update-* events; with one
    // it sends repair-progress instead.
    UpdateStatus run(std::optional<std::string> group = std::nullopt) {
        return run_update(fake_.app, *state_, *diagnostics_, std::move(group), options_);
    }

    // Copied under the record's mutex because a run on another thread may still be adding events.
    // The caller can then walk the copy without the lock.
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(fake_.record->mutex);
        return {fake_.record->events.begin(), fake_.record->events.end()};
    }
    std::vector<std::string> names() {
        std::vector<std::string> found;
        for (const auto& event : events()) found.push_back(event.first);
        return found;
    }
    std::optional<diagnostics::AttemptSummary> attempt() { return diagnostics::clone_snapshot(*diagnostics_).update; }

    // Takes the launch lock as a probe. The guard is a temporary that is gone when the call
    // returns, so a successful probe does not block the next run.
    bool lock_free() { return static_cast<bool>(backend::acquire_lumora_runtime_launch_guard_in(backend_.lumora)); }

    // Must stay the first member: home_ and wheel_ are initialised from it, and members are built
    // in the order they are declared.
    testing::TestHome test_home_{"ql-update"};
    fs::path home_ = test_home_.path();
    // Only the path is set here. The 2026.9.4 in the name is the version the success test expects
    // to find in the child's environment.
    fs::path wheel_ = test_home_.dir() / "morvane-2026.9.4-py3-none-any.whl";
    FakeBackend backend_;
    testing::FakeApp fake_;
    std::shared_ptr<UpdateProcess> state_;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics_;
    UpdateRunOptions options_;
};

TEST_F(UpdateRun, SuccessStreamsLinesWithTheUpdateEnvironmentAndHandsTheLockOn) {
    backend_.write_scenario(
        {{"update", {{"stdout_lines", {"[TAURI:STEP] Fetching", "plain"}}, {"stderr_lines", {"warning: slow"}}}}});
    ASSERT_TRUE(run());

    const auto seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<std::string, Json>("update-progress", "Starting backend update...")));
    EXPECT_EQ(seen.back().first, "update-complete");
    auto has = [&](const std::string& line) {
        // Exactly one match is asked for, so a line sent twice fails as surely as a lost one.
        // Lines from stderr arrive as the same event as those from stdout, and no order between
        // the two streams is checked.
        return std::ranges::count(seen, std::pair<std::string, Json>("update-progress", line)) == 1;
    };
    EXPECT_TRUE(has("[TAURI:STEP] Fetching"));
    EXPECT_TRUE(has("plain"));
    EXPECT_TRUE(has("warning: slow"));
    EXPECT_EQ(std::ranges::count(names(), "update-failed"), 0);

    const auto calls = backend_.records("call");
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["argv"], Json({"lumora", "update"}));
    // A process whose group id equals its pid leads that group. Signals sent to the group then
    // reach the tool and its children but not the test process.
    EXPECT_EQ(call["pgid"], call["pid"]) << "the update leads its own group";
    const auto& env = call["env"];
    for (const char* gone : {"PYTHONHOME", "PYTHONPATH", "MORVANE_LUMORA_HOME", "LUMORA_HOME"})
        EXPECT_FALSE(env.contains(gone)) << gone;
    // value() gives an empty string for a missing name, so an absent variable shows up as a failed
    // comparison.
    for (const char* one : {"MORVANE_TAURI_UPDATE", "SKIP_LUMORA_FRONTEND", "_MORVANE_LUMORA_RUNTIME_GATE_HANDOFF",
                            "MORVANE_DESKTOP_MANAGED"})
        EXPECT_EQ(env.value(one, ""), "1") << one;
    EXPECT_EQ(env.value("MORVANE_DESKTOP_BACKEND_VERSION", ""), "2026.9.4");
    EXPECT_EQ(env.value("VIRETH_BACKEND_WHEEL", ""), wheel_.string());
    // The update holds the install even if this process dies under it.
    std::size_t lock_fds = 0;
    // The tool lists its open descriptors with their targets. One match shows that the lock file
    // was passed to the child; none would mean that only the parent holds it.
    for (const auto& fd : call["fds"]) lock_fds += fd["target"].get<std::string>().ends_with(".lumora-runtime.lock");
    EXPECT_EQ(lock_fds, 1u);

    const auto recorded = attempt();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->exit_status, "exit status: 0");
    EXPECT_FALSE(recorded->last_error);
    EXPECT_FALSE(is_update_running(*state_));
    EXPECT_TRUE(lock_free());
}

struct ExitCase {
    const char* name;
    std::vector<std::string> lines;
    int exit;
    std::optional<std::string> failure;  // none: success
};

// The exit code decides between success and failure, and the markers only supply the text. With
// exit 1, the second marker replaces the first and is trimmed to "second problem", while the third
// trims to nothing and is skipped. With exit 3 and no marker, the text is built from the code.
TEST_F(UpdateRun, ExitAndErrorMarkers) {
    const std::vector<ExitCase> cases = {
        {"later error wins, empty one ignored",
         {"[TAURI:ERROR] first problem", "[TAURI:ERROR]  second problem  ", "[TAURI:ERROR]    "},
         1,
         "second problem"},
        {"exit 0 after errors is a success", {"[TAURI:ERROR] ignored"}, 0, std::nullopt},
        {"no error line", {"working"}, 3, "Update exited with code 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // All cases share one fake app, so its events are cleared first; otherwise the last
            // event could belong to the case before.
            std::lock_guard lock(fake_.record->mutex);
            fake_.record->events.clear();
        }
        Json lines = Json::array();
        for (const auto& line : c.lines) lines.push_back(line);
        backend_.write_scenario({{"update", {{"stdout_lines", lines}, {"exit", c.exit}}}});
        const auto result = run();
        const auto seen = names();
        if (!c.failure) {
            EXPECT_TRUE(result);
            EXPECT_EQ(seen.back(), "update-complete");
            continue;
        }
        // Has to leave the test on a success, since the lines below read the error of the result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, *c.failure);
        // One text goes three ways: back to the caller, into the final event and into the history.
        EXPECT_EQ(events().back(), (std::pair<std::string, Json>("update-failed", *c.failure)));
        EXPECT_EQ(attempt()->last_error, *c.failure);
        EXPECT_EQ(attempt()->exit_status, "exit status: " + std::to_string(c.exit));
    }
}

TEST_F(UpdateRun, ErrorTextIsRedactedAndCappedBeforeItIsShownOrRecorded) {
    // The path stands near the start of the message, well within the first 4096 characters.
    // Cutting the text could not hide it, so its absence below proves the redaction.
    const std::string secret_path = (home_ / ".morvane" / "lumora" / "auth" / ".desktop_secret").string();
    backend_.write_scenario(
        {{"update",
          {{"stdout_lines", {"[TAURI:ERROR] cannot read " + secret_path + " " + std::string(9000, 'x')}},
           {"exit", 1}}}});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.find(home_.string()), std::string::npos) << "the home path is redacted";
    // The limit is 4096 characters of text plus the 12 of the marker, so 4108 at most, although
    // the tool printed more than 9000.
    EXPECT_LE(result.error().text.size(), 4096u + std::string_view(" [truncated]").size());
    EXPECT_TRUE(result.error().text.ends_with(" [truncated]"));
    EXPECT_EQ(attempt()->last_error, result.error().text);
}

// Held elsewhere means another install or update of this tree runs.
TEST_F(UpdateRun, LockHeldElsewhereFailsAsAlreadyRunningAndSpawnsNothing) {
    // The guard stays in scope to the end of the test, so the run finds the lock taken during its
    // whole life.
    auto held = backend::acquire_lumora_runtime_launch_guard_in(backend_.lumora);
    ASSERT_TRUE(held);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, update_already_running_text);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::AlreadyRunning);
    EXPECT_EQ(events().back(),
              (std::pair<std::string, Json>("update-failed", std::string(update_already_running_text))));
    EXPECT_TRUE(backend_.records("call").empty());
    EXPECT_EQ(attempt()->last_error, std::string(update_already_running_text));
}

// Unlike the other failures, this one sends no event, not even the starting line. The caller
// learns of it from the returned error, and the history still records it.
TEST_F(UpdateRun, MissingToolEndsQuietly) {
    fs::remove_all(backend_.tree);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, tool_not_found_text);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(attempt()->last_error, std::string(tool_not_found_text));
}

struct StopCase {
    const char* name;
    bool leader_ignores;
    bool grandchild_ignores;
};

// The stop ends only when the whole group is gone: a leader that dies on
// SIGTERM does not end it while a grandchild lives on.
TEST_F(UpdateRun, StopWaitsForTheWholeGroup) {
    // In the last two cases a process survives SIGTERM, so a stop that sent nothing stronger would
    // leave the group alive.
    for (const auto& c : {StopCase{"both end on TERM", false, false}, StopCase{"grandchild ignores TERM", false, true},
                          StopCase{"both ignore TERM", true, true}}) {
        SCOPED_TRACE(c.name);
        // Records of the previous case would satisfy the waits below at once and hand over the id
        // of a group that is already gone.
        fs::remove(backend_.log);
        {
            std::lock_guard lock(fake_.record->mutex);
            fake_.record->events.clear();
        }
        backend_.write_scenario({{"update",
                                  {{"stdout_lines", {"[TAURI:STEP] Working"}},
                                   {"ignore_sigterm", c.leader_ignores},
                                   {"grandchild", {{"ignore_sigterm", c.grandchild_ignores}}},
                                   {"hang", true}}}});
        // run() blocks, so it needs a thread of its own; a deferred launch would not start it
        // before get(). The future also waits in its destructor, so an ASSERT that leaves early
        // does not destroy the fixture under a running update.
        auto running = std::async(std::launch::async, [&] { return run(); });
        // Both records are awaited before the stop. Without them it could arrive before the
        // grandchild exists, and the check on the whole group would prove nothing.
        auto grandchild = backend_.wait_for_record([](const Json& r) { return r["event"] == "update_grandchild"; });
        ASSERT_TRUE(grandchild);
        ASSERT_TRUE(backend_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }));
        const pid_t group = (*grandchild)["pgid"].get<pid_t>();
        ASSERT_TRUE(is_update_running(*state_));
        // The intent is noted while the update still runs, then the stop ends it. The attempt must
        // end up with both the mark and the stopped text.
        record_update_intentional_stop(*state_, *diagnostics_);
        ASSERT_TRUE(stop_update(*state_));
        // Checked before get(), so the promise is tested on the return of stop_update itself and
        // not on the later end of the run.
        EXPECT_FALSE(posix::process_group_has_live_members(group)) << "stopped means the whole group is gone";
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, update_stopped_text);
        EXPECT_EQ(result.error().kind, UpdateErrorKind::Stopped);
        // A stopped run ends without update-failed or update-complete; only the progress lines
        // sent before the stop remain.
        for (const auto& name : names()) EXPECT_EQ(name, "update-progress");
        EXPECT_TRUE(attempt()->intentional_stop);
        EXPECT_EQ(attempt()->last_error, std::string(update_stopped_text));
        // A run that saw a member of its group still alive as it ended
        // hands the lock to a watcher, which lets go once the group is
        // gone: the lock is free then, not always the moment the run returns.
        EXPECT_TRUE(testing::eventually([&] { return lock_free(); }));
        EXPECT_FALSE(is_update_running(*state_));
    }
}

// With nothing running, a stop counts as done, so a caller need not ask is_update_running first.
TEST_F(UpdateRun, StopWithoutAnUpdateSucceeds) { EXPECT_TRUE(stop_update(*state_)); }

TEST_F(UpdateRun, GrandchildOutlivingTheLeaderIsEndedBeforeTheLockIsReleased) {
    // There is no hang here: the leader exits by itself with 0 and leaves a child that ignores
    // SIGTERM. The run still has to end that child before it returns, and the result stays a
    // success because the leader's exit code decides it.
    backend_.write_scenario({{"update", {{"grandchild", {{"ignore_sigterm", true}}}}}});
    ASSERT_TRUE(run());
    const auto grandchild = backend_.records("update_grandchild");
    ASSERT_EQ(grandchild.size(), 1u);
    EXPECT_FALSE(posix::process_group_has_live_members(grandchild[0]["pgid"].get<pid_t>()));
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(names().back(), "update-complete");
}

TEST_F(UpdateRun, HangUnderAShortenedLimitTimesOutAsAFailure) {
    options_.wait_polls = 5;
    // The limit counts only once the update hangs with its grandchild, however
    // slowly a loaded machine gets it there.
    bool hung = false;
    options_.after_spawn = [&] {
        // Called inside the run, this holds it back until the tool reports its hang. If no record
        // comes within 60 seconds, hung stays false.
        hung = backend_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }, 60s).has_value();
    };
    backend_.write_scenario(
        {{"update", {{"ignore_sigterm", true}, {"grandchild", {{"ignore_sigterm", true}}}, {"hang", true}}}});
    auto result = run();
    // Tested first, because a timeout without the hang would say nothing about cleaning up the
    // grandchild.
    ASSERT_TRUE(hung);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, update_timed_out_text);
    // A timeout differs from a requested stop in three ways: its kind is Other, it sends
    // update-failed, and the attempt is not marked as intentional.
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Other);
    EXPECT_EQ(events().back(), (std::pair<std::string, Json>("update-failed", std::string(update_timed_out_text))));
    const auto grandchild = backend_.records("update_grandchild");
    ASSERT_EQ(grandchild.size(), 1u);
    EXPECT_FALSE(posix::process_group_has_live_members(grandchild[0]["pgid"].get<pid_t>()))
        << "the lock is released only after the group is gone";
    EXPECT_TRUE(lock_free());
    EXPECT_FALSE(attempt()->intentional_stop);
}

TEST_F(UpdateRun, InARepairGroupOnlyRepairProgressIsSent) {
    const auto group = diagnostics::begin_repair_group(*diagnostics_);
    ASSERT_TRUE(run(group));
    // Even the end of the run is not announced with an update-* event, and the attempt is filed
    // under the group as a child of type "update".
    for (const auto& name : names()) EXPECT_EQ(name, "repair-progress");
    EXPECT_EQ(events().front(), (std::pair<std::string, Json>("repair-progress", "Starting backend update...")));
    const auto history = diagnostics::clone_snapshot(*diagnostics_);
    ASSERT_EQ(history.repair_groups.size(), 1u);
    ASSERT_EQ(history.repair_groups[0].attempts.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].attempts[0].child_type, "update");
}

TEST_F(UpdateRun, RefusedReconciliationEndsTheRunBeforeAnySpawn) {
    // A backup whose runtime a live process of the install still runs.
    const fs::path backup = backend_.lumora / ".update-prev";
    fs::create_directories(backup / "morvane_lumora");
    testing::write_text(backup / "PENDING.json", R"({"previous_entries":["morvane_lumora"]})");
    const fs::path sleeper = backend_.tree / "bin" / "sleeper";
    // The program is copied into the tree so that the running process belongs to this install by
    // its own path; /bin/sleep itself would lie outside it.
    fs::copy_file("/bin/sleep", sleeper);
    fs::permissions(sleeper, fs::perms::owner_all);
    posix::SpawnOptions sleep;
    sleep.program = sleeper.string();
    sleep.args = {"60"};
    auto child = posix::spawn(sleep);
    ASSERT_TRUE(child);
    // Can be written only after the spawn, since both name and content carry the pid: for pid
    // 4321, lumora-8888-4321.pid holds "4321".
    testing::write_text(backend_.lumora / ("lumora-8888-" + std::to_string(child->pid()) + ".pid"),
                        std::to_string(child->pid()) + "\n");

    // The result is kept and the sleeper killed and reaped before any ASSERT can leave the test,
    // so no process stays behind. Its 60 seconds are meant to outlast the run.
    auto result = run();
    (void)child->signal(SIGKILL);
    (void)child->wait();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("still waiting on a running backend"), std::string::npos) << result.error().text;
    EXPECT_TRUE(backend_.records("call").empty());
    EXPECT_EQ(names().back(), "update-failed");
}

}  // namespace
}  // namespace quon_lumora::install::update
