// The managed repair and the backend update commands with the fake tool and
// the fake installer: real child processes, the real run history, the
// external-conflict guard over a free port.
#include "supervision/managed_repair.hpp"

#include "diagnostics/state.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/fake_platform.hpp"
#include "support/live_fake.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>

namespace quon_lumora::supervision {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using quon_lumora::testing::fake_backend::FakeBackend;
using quon_lumora::testing::fake_backend::ScopedEnv;
using namespace std::chrono_literals;

// Runs the repair and update commands against a fake app, a fake tool and a fake installer, each
// steered by a scenario set before the call. A test scripts the probe's answers in ready_, starts
// a command with options_, then reads what came of it: the events the fake app recorded, the
// repair groups in the diagnostics snapshot, and the logs of the fake tool and installer. The fake
// app holds the state the commands share, so a test that replaces it must fetch diagnostics_ from
// the new one.
class ManagedRepair : public ::testing::Test {
protected:
    // The environment is set before any command runs, since the fake installer is steered through
    // it. The installer starts out succeeding; a test that needs another outcome overrides that.
    void SetUp() override {
        test_home_.set_env("QUON_LUMORA_RESOURCES", resources_.dir.string());
        test_home_.set_env("FAKE_INSTALL_LOG", (test_home_.dir() / "install.jsonl").string());
        installer("ok");
        testing::fake_backend::set_up_fake_backend(home_, backend_);
        fake_ = testing::make_fake_app();
        diagnostics_ = fake_.app.state<diagnostics::DiagnosticsSnapshot>();
        // A port that was just free leaves the guard's sweep nothing to find, so a backend running
        // on the developer's machine can't make these tests refuse.
        options_.guard.sweep.ports = {testing::fake_backend::free_loopback_port()};
        options_.guard.sweep.timeout = 500ms;
        options_.update.output_drain = 1s;
        options_.install.output_drain = 1s;
        options_.install.home = home_;
        // Each probe takes the next scripted answer off the queue, and an empty queue means not
        // ready. The lambda holds the fixture rather than the queue's contents, so answers set
        // after SetUp count, also for a copy of the options.
        options_.ready_after_repair = [this] {
            if (ready_.empty()) return false;
            const bool answer = ready_.front();
            ready_.pop_front();
            return answer;
        };
    }

    void installer(const std::string& scenario) { test_home_.set_env("FAKE_INSTALL_SCENARIO", scenario); }
    // The scenario is written to the fake tool's own file, so it has to be in place before the
    // command that starts the tool.
    void update(const Json& conf) { backend_.write_scenario({{"update", conf}}); }

    // The command's own events and the elevation request, in order: the
    // remedies' own progress lines fall between them.
    std::vector<std::pair<std::string, Json>> own_events() {
        // repair-progress carries both the repair's own status lines and the output of its
        // remedies, so the text is the only way to tell them apart. A new status line must be
        // added here, or the order checks won't see it.
        static const std::vector<std::string_view> status_texts = {
            repair_update_start_text, repair_forced_installer_text, repair_update_failed_text,
            repair_still_not_ready_text};
        // The events can still be arriving from another thread while a test reads them, so the
        // record's lock is held for the whole walk.
        std::lock_guard lock(fake_.record->mutex);
        std::vector<std::pair<std::string, Json>> found;
        for (const auto& [name, payload] : fake_.record->events) {
            // The type test comes first, so that the conversion to a string is reached only for
            // payloads that are strings.
            const bool status = name == "repair-progress" && payload.is_string() &&
                                std::ranges::find(status_texts, payload.get<std::string>()) != status_texts.end();
            if (status || name == "repair-failed" || name == "repair-complete" || name == "repair-needs-elevation")
                found.emplace_back(name, payload);
        }
        return found;
    }
    std::vector<std::string> all_names() {
        std::lock_guard lock(fake_.record->mutex);
        std::vector<std::string> found;
        for (const auto& event : fake_.record->events) found.push_back(event.first);
        return found;
    }
    // Works on a copy of the snapshot, so a test can look through the groups while a command goes
    // on recording.
    std::vector<diagnostics::RepairGroupSummary> groups() {
        return diagnostics::clone_snapshot(*diagnostics_).repair_groups;
    }
    static std::vector<std::string> child_types(const diagnostics::RepairGroupSummary& group) {
        std::vector<std::string> types;
        // An attempt without a type shows up as a question mark instead of being dropped, so the
        // list keeps one entry per attempt and a comparison fails visibly.
        for (const auto& attempt : group.attempts) types.push_back(attempt.child_type.value_or("?"));
        return types;
    }

    // Members are initialized in the order they are declared: home_ and resources_ are built from
    // test_home_, so it has to stay above them.
    testing::TestHome test_home_{"ql-repair"};
    fs::path home_ = test_home_.path();
    testing::FakeInstallerResources resources_ = testing::make_fake_installer_resources(test_home_.dir());
    FakeBackend backend_;
    testing::FakeApp fake_;
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics_;
    MutationOptions options_;
    std::deque<bool> ready_;
};

using Events = std::vector<std::pair<std::string, Json>>;

// One path through the repair: what the update, the installer and the probe do, then what the
// caller, the page and the run history must each show for it. An empty answer_error means the
// command succeeds.
struct RepairCase {
    const char* name;
    bool force_installer;
    Json update;             // the tool's update scenario
    const char* installer;   // the fake installer's scenario
    // One entry per probe the path reaches. A remedy that fails isn't probed, so a failed update
    // followed by a good installer needs a single answer.
    std::deque<bool> ready;  // the probe's answers, in order
    std::optional<std::string> answer_error;
    Events events;
    std::string final_status;
    std::optional<std::string> last_error;
    std::vector<std::string> attempts;
};

// Take the case with the answers false and true: the update succeeds, the first probe says not
// ready, so the still-not-ready line is sent and the installer runs. The second probe says ready,
// which gives repair-complete and a group with the attempts update and install.
TEST_F(ManagedRepair, PathsWithTheirEventOrderAndGroupRecord) {
    const std::string not_ready(repair_not_ready_text);
    // An update that fails with this text ends the repair, with the text as its error and no
    // installer attempt. The same exit code 1 without it falls back to the installer.
    const std::string conflict = "Another update is already running";
    // When both remedies fail, it is the installer's error that reaches the caller, the page and
    // the group, not the update's.
    const std::string install_failed = "Installation failed: Setup could not finish.";
    const std::vector<RepairCase> cases = {
        {"forced installer, ready",
         true,
         Json::object(),
         "ok",
         {true},
         std::nullopt,
         {{"repair-progress", std::string(repair_forced_installer_text)}, {"repair-complete", nullptr}},
         "success",
         std::nullopt,
         {"install"}},
        {"update, ready",
         false,
         Json::object(),
         "ok",
         {true},
         std::nullopt,
         {{"repair-progress", std::string(repair_update_start_text)}, {"repair-complete", nullptr}},
         "success",
         std::nullopt,
         {"update"}},
        {"update not ready, installer ready",
         false,
         Json::object(),
         "ok",
         {false, true},
         std::nullopt,
         {{"repair-progress", std::string(repair_update_start_text)},
          {"repair-progress", std::string(repair_still_not_ready_text)},
          {"repair-complete", nullptr}},
         "success",
         std::nullopt,
         {"update", "install"}},
        {"update fails, installer ready",
         false,
         Json{{"exit", 1}},
         "ok",
         {true},
         std::nullopt,
         {{"repair-progress", std::string(repair_update_start_text)},
          {"repair-progress", std::string(repair_update_failed_text)},
          {"repair-complete", nullptr}},
         "success",
         std::nullopt,
         {"update", "install"}},
        {"update not ready, installer still not ready",
         false,
         Json::object(),
         "ok",
         {false, false},
         not_ready,
         {{"repair-progress", std::string(repair_update_start_text)},
          {"repair-progress", std::string(repair_still_not_ready_text)},
          {"repair-failed", not_ready}},
         "failed",
         not_ready,
         {"update", "install"}},
        {"update fails, installer fails",
         false,
         Json{{"exit", 1}},
         "error_default",
         {},
         install_failed,
         {{"repair-progress", std::string(repair_update_start_text)},
          {"repair-progress", std::string(repair_update_failed_text)},
          {"repair-failed", install_failed}},
         "failed",
         install_failed,
         {"update", "install"}},
        {"already running conflict",
         false,
         Json{{"stdout_lines", {"[TAURI:ERROR] " + conflict}}, {"exit", 1}},
         "ok",
         {},
         conflict,
         {{"repair-progress", std::string(repair_update_start_text)}, {"repair-failed", conflict}},
         "failed",
         conflict,
         {"update"}},
        {"installer needs elevation",
         true,
         Json::object(),
         "need_sudo",
         {},
         "NEEDS_ELEVATION",
         {{"repair-progress", std::string(repair_forced_installer_text)},
          {"repair-needs-elevation", Json::array({"libgomp1", "python3-venv"})}},
         "needs_elevation",
         "NEEDS_ELEVATION",
         {"install"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each case, so that the events and the group of the case before don't
        // count. The diagnostics handle has to follow it, or groups() would read the old app's
        // history.
        fake_ = testing::make_fake_app();
        diagnostics_ = fake_.app.state<diagnostics::DiagnosticsSnapshot>();
        update(c.update);
        installer(c.installer);
        ready_ = c.ready;
        auto answer = start_managed_repair(fake_.app, c.force_installer, options_);
        if (c.answer_error) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.answer_error);
        } else {
            EXPECT_TRUE(answer) << answer.error();
        }
        EXPECT_EQ(own_events(), c.events);
        // Within a repair the remedies must report under the repair's event names: the page would
        // otherwise take them for a separate update or install.
        for (const auto& name : all_names())
            EXPECT_FALSE(name.starts_with("update-") || name.starts_with("install-")) << name;
        const auto recorded = groups();
        // Both remedies are attempts within one group, so a fallback must not open a second one.
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].final_status, c.final_status);
        EXPECT_EQ(recorded[0].last_error, c.last_error);
        EXPECT_EQ(child_types(recorded[0]), c.attempts);
        // An answer left in the queue means that a probe the path needs was skipped.
        EXPECT_TRUE(ready_.empty()) << "the probe ran as often as the path asks";
    }
}

TEST_F(ManagedRepair, StoppedUpdateCancelsTheGroupWithoutAFallback) {
    update({{"hang", true}});
    // The command returns only when its update has ended, so it runs on another thread while the
    // test stops it.
    auto running = std::async(std::launch::async, [&] { return start_managed_repair(fake_.app, false, options_); });
    // The fake tool writes this record once it hangs, so the stop meets a running child and not
    // one still to be started.
    ASSERT_TRUE(backend_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }));
    ASSERT_TRUE(install::update::stop_update(*fake_.app.state<install::update::UpdateProcess>()));
    auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), install::update::update_stopped_text);
    // A stop is the user's wish and not a failure: neither the fallback's status line nor
    // repair-failed may follow the first line.
    EXPECT_EQ(own_events(), (Events{{"repair-progress", std::string(repair_update_start_text)}}));
    const auto recorded = groups();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].final_status, "canceled");
    EXPECT_EQ(recorded[0].last_error, std::string(install::update::update_stopped_text));
    EXPECT_EQ(child_types(recorded[0]), std::vector<std::string>{"update"});
}

// The exit began after the repair's own checks: the update refuses with the
// quitting text, and the repair ends there, quietly: no installer, no
// failure for the page.
TEST_F(ManagedRepair, AnUpdateRefusedByTheExitEndsTheRepairWithoutTheInstaller) {
    // Closing the update's child slot puts the app in the state of an exit that has begun, without
    // running an exit.
    backend::set_child_slot_closed(*fake_.app.state<install::update::UpdateProcess>(), true);
    auto answer = start_managed_repair(fake_.app, false, options_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), backend::quitting_text);
    EXPECT_EQ(own_events(), (Events{{"repair-progress", std::string(repair_update_start_text)}}));
    // The events alone would not show an installer that ran silently, so its log is checked as
    // well.
    EXPECT_TRUE(testing::read_install_log(test_home_.dir() / "install.jsonl").empty());
    const auto recorded = groups();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].final_status, "canceled");
}

TEST_F(ManagedRepair, ARunningUpdateRefusesBothCommandsBeforeAnythingIsRecorded) {
    update({{"hang", true}});
    auto state = fake_.app.state<install::update::UpdateProcess>();
    // This is the plain update command and not a repair, which is why the group list can be
    // expected to stay empty further down.
    auto running = std::async(std::launch::async, [&] { return start_backend_update(fake_.app, options_); });
    ASSERT_TRUE(backend_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }));
    // The update's lines are read on their own thread and can come after the
    // fake's record: the count is taken once the last of them has arrived.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(fake_.record->mutex);
        // The whole payload is searched as dumped text, so the check doesn't depend on which field
        // holds the line.
        return std::ranges::any_of(fake_.record->events, [](const auto& event) {
            return event.second.dump().find("Update finished") != std::string::npos;
        });
    })) << fake_.record->events.size();
    // From here on the hanging update sends nothing more, so any growth of this count would come
    // from one of the two refused commands.
    const auto before = all_names().size();

    auto repair = start_managed_repair(fake_.app, false, options_);
    ASSERT_FALSE(repair);
    // Each command refuses in its own words, although the same running update is the reason for
    // both.
    EXPECT_EQ(repair.error(), repair_already_running_text);
    auto again = start_backend_update(fake_.app, options_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), install::update::update_already_running_text);
    EXPECT_EQ(all_names().size(), before);
    EXPECT_TRUE(groups().empty());

    // The hanging update ends only when stopped, and the wait for its result below would otherwise
    // not return.
    ASSERT_TRUE(install::update::stop_update(*state));
    auto stopped = running.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), install::update::update_stopped_text);
    for (const auto& name : all_names()) EXPECT_EQ(name, "update-progress");
}

// A backend of this install that another shell started (and no port sweep
// saw yet) keeps every change of the install out: once the runtime launch
// lock is held, the update and the installer look for it and refuse.
TEST_F(ManagedRepair, ALiveBackendOfTheInstallKeepsTheUpdateAndTheInstallerOut) {
    // The owner is made first because the server is started with it. Only then are the port and
    // pid known that activation writes to the owner file, which is what the commands find.
    auto pending = ownership::desktop_backend_owner::new_pending_owner(home_);
    ASSERT_TRUE(pending) << pending.error();
    auto server = testing::live_fake::start_fake_server(backend_, *pending);
    ASSERT_TRUE(server) << server.error();
    auto recorded = ownership::desktop_backend_owner::activate_owner(*pending, server->port(), 7,
                                                                     static_cast<std::uint32_t>(server->pid()), home_);
    ASSERT_TRUE(recorded) << recorded.error();
    // In the launch's words, as every refusal over such a backend.
    const auto expected = fmt::format(
        "A Vireth Lumora backend that this app does not control is still running (pid {}, port {}), and this app "
        "cannot take it over. End that process, then start the backend again.",
        server->pid(), server->port());

    auto update = start_backend_update(fake_.app, options_);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), expected);
    // Forcing the installer skips the update, so this call shows the installer's own refusal and
    // not the update's again.
    auto repair = start_managed_repair(fake_.app, true, options_);
    ASSERT_FALSE(repair);
    EXPECT_EQ(repair.error(), expected);
    // Neither the tool's update nor the installer may have begun: a refusal after either had
    // started would come too late for the running backend.
    EXPECT_TRUE(backend_.records("update_begin").empty());
    EXPECT_TRUE(testing::read_install_log(test_home_.dir() / "install.jsonl").empty());
    // The repair's group ends with the refusal.
    ASSERT_EQ(groups().size(), 1u);
    EXPECT_EQ(groups()[0].final_status, "failed");
}

// A start that reaches the launch while a repair runs, in the moment
// between its update and its installer when neither holds the runtime
// launch lock: the repair holds the install for both of its remedies, so
// the start is refused as during either of them, and the installer runs.
TEST_F(ManagedRepair, AStartBetweenTheTwoRemediesIsRefusedAndTheInstallerRuns) {
    struct Gap {
        const char* name;
        Json update;
        bool stalled_guard;  // the installer's guard stalls: the gap after a failed update
    };
    const Gap gaps[] = {{"after a failed update", Json{{"exit", 1}}, true},
                        {"after an update that left the install not ready", Json::object(), false}};
    for (const auto& gap : gaps) {
        SCOPED_TRACE(gap.name);
        fake_ = testing::make_fake_app();
        diagnostics_ = fake_.app.state<diagnostics::DiagnosticsSnapshot>();
        update(gap.update);
        installer("ok");
        std::optional<Status> started;
        // Called at the moment each gap is open. The result is kept in an optional, so that a
        // start never tried can be told from one that was refused.
        auto start_now = [&] {
            started = start_server_command(fake_.app, testing::fake_backend::free_loopback_port(),
                                           StartCommand::StartManagedServer);
        };
        // A copy, so that the ports, timeout and probe set for one gap don't carry over to the
        // next.
        auto options = options_;
        testing::ScriptedHttpServer guard_port;
        if (gap.stalled_guard) {
            // The sweep before the update answers at once; the one before the
            // installer waits, and the start comes meanwhile.
            guard_port.push(testing::http_answer(404, ""));
            guard_port.push(testing::ScriptedAnswer{"", false, true});
            options.guard.sweep.ports = {guard_port.port()};
            // Longer than the fixture's 500ms, to leave the start time to arrive while the
            // installer's sweep is still waiting.
            options.guard.sweep.timeout = 3s;
            // One answer is enough: the failed update isn't probed, so the only probe comes after
            // the installer.
            ready_ = {true};
        } else {
            // The first probe falls between the two remedies, so the start is made from inside it,
            // and the false then sends the repair on to the installer. The second probe, after the
            // installer, answers true. The counter lives in the lambda, which therefore has to be
            // mutable.
            options.ready_after_repair = [&, asked = 0]() mutable {
                if (asked++ > 0) return true;
                start_now();
                return false;
            };
        }
        auto repair = std::async(std::launch::async, [&] { return start_managed_repair(fake_.app, false, options); });
        if (gap.stalled_guard) {
            // The second request is the installer's sweep, so by the time it is seen the update
            // has already failed and the gap is open.
            ASSERT_TRUE(guard_port.wait_requests(2, 60s));
            start_now();
        }
        // Waiting for the repair comes before reading the start's result, since in the second gap
        // the repair's call of the probe is what sets it.
        auto answer = repair.get();
        ASSERT_TRUE(started);
        ASSERT_FALSE(*started) << "a backend was launched during the repair";
        EXPECT_EQ(started->error(), std::string(backend::runtime_lock_busy_text));
        EXPECT_TRUE(answer) << answer.error();
        const auto recorded = groups();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].final_status, "success");
        EXPECT_EQ(child_types(recorded[0]), (std::vector<std::string>{"update", "install"}));
        // Nothing was left running either way.
        ASSERT_TRUE(stop_backend_inner(*fake_.app.state<backend::BackendProcess>(), *fake_.app.state<ShutdownFlag>(),
                                       nullptr, true));
    }
}

TEST_F(ManagedRepair, ARepairAfterAnElevationStopResumesItsGroup) {
    installer("need_sudo");
    // The installer asks for elevation before any probe, so no answer is scripted for this run.
    ASSERT_FALSE(start_managed_repair(fake_.app, true, options_));
    installer("ok");
    ready_ = {true};
    ASSERT_TRUE(start_managed_repair(fake_.app, true, options_));
    const auto recorded = groups();
    ASSERT_EQ(recorded.size(), 1u) << "the second repair joined the first one's group";
    EXPECT_EQ(recorded[0].final_status, "success");
    // The first run left NEEDS_ELEVATION as the group's error, and the success of the second must
    // clear it.
    EXPECT_FALSE(recorded[0].last_error);
    // The attempt that stopped for elevation stays in the record, followed by the one that
    // finished the work.
    EXPECT_EQ(child_types(recorded[0]), (std::vector<std::string>{"install", "install"}));
}

TEST_F(ManagedRepair, BackendUpdateCommandReportsThroughUpdateEvents) {
    ASSERT_TRUE(start_backend_update(fake_.app, options_));
    const auto names = all_names();
    ASSERT_FALSE(names.empty());
    // Only the last name is fixed, because the number of progress events before it depends on the
    // tool's output.
    EXPECT_EQ(names.back(), "update-complete");
    EXPECT_TRUE(groups().empty());
    // One call in the tool's log: a successful update command runs the tool once and doesn't
    // repeat it.
    EXPECT_EQ(backend_.records("call").size(), 1u);
}

}  // namespace
}  // namespace quon_lumora::supervision
