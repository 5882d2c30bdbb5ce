/*
 * Records a run through the diagnostics functions and checks what the state then holds. Begin
 * calls return a handle or an id, later record and finish calls use it to find their entry, and
 * clone_snapshot gives a separate copy for the checks. That copy does not follow the state, so
 * tests take another after further changes. The fixture's clock moves only when a test sets it, so
 * a timestamp shows which call wrote it. Several tests fix which value wins when calls repeat,
 * come late or carry an unknown id.
 */
#include "diagnostics/records.hpp"
#include "diagnostics/state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::diagnostics {
namespace {

using quon_lumora::testing::TempDir;

// A history whose clock the test moves and whose phase logs go to a
// temporary backend home.
class History : public ::testing::Test {
protected:
    // The order of these members matters: the state's initialiser reads both `home` and `now`, and
    // members are built from top to bottom.
    TempDir home;
    // Shared because the clock function keeps its own reference to it, and atomic because the
    // threads of the last test may read it while recording.
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000);
    std::shared_ptr<DiagnosticsSnapshot> state = new_diagnostics_state(DiagnosticsOptions{
        .clock = [clock = now] { return clock->load(); },
        .lumora_home = home.path() / "lumora",
    });

    RunHistory copy() { return clone_snapshot(*state); }

    // For the tests that begin hundreds of attempts: a backend home that is a
    // file, so the writers disable themselves instead of scanning the logs.
    void without_phase_logs() {
        const auto blocked = home.path() / "not-a-dir";
        { std::ofstream(blocked) << "x"; }
        // Replaces the fixture's state, so handles begun before this call belong to the old one.
        // `now` is not passed on, and moving it has no effect on the new state.
        state = new_diagnostics_state(DiagnosticsOptions{.clock = {}, .lumora_home = blocked});
    }
};

// The limit of 4096 counts bytes of the original text. The marker comes on top, so a cut text can
// be up to 4108 bytes long.
TEST(TextCap, KeepsWholeCharactersAndMarksTheCut) {
    const std::string two_byte = "\xC3\xA9";  // é
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // After 4095 letters the accented character takes bytes 4096 and 4097 and is dropped whole,
    // leaving 4095. After 4094 letters it ends exactly at byte 4096 and stays.
    const std::vector<Case> cases = {
        {"exactly 4096 bytes", std::string(4096, 'a'), std::string(4096, 'a')},
        {"4097 ASCII bytes", std::string(4097, 'a'), std::string(4096, 'a') + " [truncated]"},
        {"character across byte 4096", std::string(4095, 'a') + two_byte + "tail",
         std::string(4095, 'a') + " [truncated]"},
        {"character ending at byte 4096", std::string(4094, 'a') + two_byte + "tail",
         std::string(4094, 'a') + two_byte + " [truncated]"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cap_recorded_text(c.input), c.expected) << c.name;
}

TEST(Ids, PrefixIsSanitizedPerCharacter) {
    // Eight characters, two accented letters and a blank among them.
    const std::string id = new_id("cr\xC3\xA8me b\xC3\xBC");
    // The accented letters take two bytes each but become one underscore each, so eight characters
    // give eight, and the ninth is the dash before the rest of the id.
    EXPECT_EQ(id.substr(0, 9), "cr_me_b_-") << id;
    const std::string other = new_id("cr\xC3\xA8me b\xC3\xBC");
    // Equal prefixes must still give different ids, since records are matched to their entries by
    // id.
    EXPECT_NE(id, other);
    // A stray continuation byte is a character of its own.
    EXPECT_EQ(sanitize_component("a\x80z"), "a_z");
    // Dots are kept and slashes replaced, so this input can no longer climb or enter directories
    // when it is used in a file name.
    EXPECT_EQ(sanitize_component("../etc/passwd"), ".._etc_passwd");
}

TEST(Ids, CounterPartGrowsByOne) {
    const std::string first = new_id("x");
    const std::string second = new_id("x");
    // Takes the digits after the last dash, because a prefix may contain dashes itself, as in
    // "adopted-backend-".
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    // The ids are drawn one right after the other; another id drawn in between could widen the
    // gap.
    EXPECT_EQ(counter(second), counter(first) + 1);
    EXPECT_GE(counter(first), 1u);
}

TEST_F(History, NewStateIsEmptyWithAnAppSession) {
    const auto history = copy();
    EXPECT_TRUE(history.app_session_id.starts_with("app-1")) << history.app_session_id;
    // Comes from the injected clock, read while the state is being built.
    EXPECT_EQ(history.app_started_at_ms, 1'000u);
    EXPECT_FALSE(history.install || history.update || history.backend || history.preflight || history.auth_failure);
    EXPECT_TRUE(history.install_history.empty() && history.repair_groups.empty());
}

TEST_F(History, AttemptsAreFiledIntoTheirSlots) {
    const auto first_install = begin_attempt(*state, "install");
    // Beginning a second install moves the first into install_history and takes over its place as
    // the current one.
    const auto second_install = begin_attempt(*state, "install");
    const auto first_update = begin_attempt(*state, "update");
    const auto second_update = begin_attempt(*state, "update");
    const auto group = begin_repair_group(*state);
    // The child is stored inside its group and leaves the install slot alone; otherwise
    // install_history would hold three entries below and not two.
    const auto child = begin_repair_child(*state, group, "install");
    // Flow "repair" without a group is filed like an install.
    const auto odd = begin_attempt(*state, "repair");

    const auto history = copy();
    ASSERT_TRUE(history.install && history.update);
    EXPECT_EQ(history.install->attempt_id, odd.attempt_id);
    // Three attempts passed through the install slot: two were moved out, oldest first, and the
    // one with flow "repair" is still current.
    ASSERT_EQ(history.install_history.size(), 2u);
    EXPECT_EQ(history.install_history[0].attempt_id, first_install.attempt_id);
    EXPECT_EQ(history.install_history[1].attempt_id, second_install.attempt_id);
    // The update slot now holds the second attempt alone; the first one's id is checked only
    // through its handle.
    EXPECT_EQ(history.update->attempt_id, second_update.attempt_id);
    ASSERT_EQ(history.repair_groups.size(), 1u);
    ASSERT_EQ(history.repair_groups[0].attempts.size(), 1u);
    const auto& repair = history.repair_groups[0].attempts[0];
    EXPECT_EQ(repair.attempt_id, child.attempt_id);
    // The flow of a child is always stored as "repair"; the type asked for is kept in child_type.
    EXPECT_EQ(repair.flow, "repair");
    EXPECT_EQ(repair.repair_group_id, group);
    EXPECT_EQ(repair.child_type, "install");
    // A repair child's id comes from its child type, others' from the flow.
    EXPECT_TRUE(child.attempt_id.starts_with("install-")) << child.attempt_id;
    EXPECT_TRUE(first_update.attempt_id.starts_with("update-"));
    EXPECT_TRUE(group.starts_with("repair-"));
    EXPECT_EQ(history.install->started_at_ms, 1'000u);
}

TEST_F(History, InstallHistoryKeepsTheNewest200) {
    without_phase_logs();
    std::vector<std::string> ids;
    // The last of the 202 stays current and 201 are moved out. One more than the limit, so ids[0]
    // is dropped and ids[1] to ids[200] remain.
    for (int i = 0; i < 202; ++i) ids.push_back(begin_attempt(*state, "install").attempt_id);
    const auto history = copy();
    ASSERT_EQ(history.install_history.size(), 200u);
    EXPECT_EQ(history.install_history.front().attempt_id, ids[1]);
    EXPECT_EQ(history.install_history.back().attempt_id, ids[200]);
    EXPECT_EQ(history.install->attempt_id, ids[201]);
}

TEST_F(History, RepairGroupsAndTheirAttemptsKeepTheNewest200) {
    without_phase_logs();
    std::vector<std::string> groups;
    for (int i = 0; i < 201; ++i) groups.push_back(begin_repair_group(*state));
    std::vector<std::string> attempts;
    // The children go to the last group begun, which is sure to survive the group limit. The limit
    // on attempts then drops attempts[0].
    for (int i = 0; i < 201; ++i) attempts.push_back(begin_repair_child(*state, groups.back(), "update").attempt_id);
    const auto history = copy();
    ASSERT_EQ(history.repair_groups.size(), 200u);
    EXPECT_EQ(history.repair_groups.front().repair_group_id, groups[1]);
    const auto& newest = history.repair_groups.back();
    ASSERT_EQ(newest.attempts.size(), 200u);
    EXPECT_EQ(newest.attempts.front().attempt_id, attempts[1]);
    EXPECT_EQ(newest.attempts.back().attempt_id, attempts[200]);
}

TEST_F(History, CappedListsKeepTheNewestAndCountTheDropped) {
    const auto log = begin_attempt(*state, "install");
    // One step above the limit of 200: "step 1" is dropped and counted in `omitted`, so the report
    // can still tell that something is missing.
    for (int i = 1; i <= 201; ++i) record_step(*state, log, "step " + std::to_string(i));
    // The length limit on a text is separate from the limit on the list: this entry is shortened
    // and still counts as one item.
    record_progress(*state, log, std::string(5000, 'p'));
    record_diag_marker(*state, log, "marker");
    const auto history = copy();
    const auto& steps = history.install->steps;
    ASSERT_EQ(steps.items.size(), 200u);
    EXPECT_EQ(steps.items.front(), "step 2");
    EXPECT_EQ(steps.items.back(), "step 201");
    EXPECT_EQ(steps.omitted, 1u);
    ASSERT_EQ(history.install->progress_details.items.size(), 1u);
    EXPECT_EQ(history.install->progress_details.items[0], std::string(4096, 'p') + " [truncated]");
    EXPECT_EQ(history.install->diag_markers.items, std::vector<std::string>{"marker"});
}

TEST_F(History, RecordsThroughAMovedOrUnknownHandleAreDropped) {
    const auto old_install = begin_attempt(*state, "install");
    record_step(*state, old_install, "kept");
    const auto new_install = begin_attempt(*state, "install");
    // The old handle's attempt has left the current slot, and these calls look only there. The
    // record is dropped, neither added to the history entry nor to the new install.
    record_step(*state, old_install, "dropped");
    finish_attempt(*state, old_install, "exit status: 1", true, "late");
    record_elevation_packages(*state, old_install, {"gcc"});

    // Same flow, different id: the id must match too, or a stale handle would write into whichever
    // attempt is current.
    AttemptLog stranger = new_install;
    stranger.attempt_id = "install-0-0";
    record_step(*state, stranger, "nobody's");
    AttemptLog lost_child = new_install;
    // A group id sends the lookup to the repair groups. An unknown one is dropped, with no group
    // created and no fallback to the install that shares the attempt id.
    lost_child.repair_group_id = "repair-nowhere";
    record_step(*state, lost_child, "no group");

    const auto history = copy();
    ASSERT_EQ(history.install_history.size(), 1u);
    const auto& moved = history.install_history[0];
    // The step recorded before the move went along with the attempt; what came afterwards left no
    // trace in the other fields either.
    EXPECT_EQ(moved.steps.items, std::vector<std::string>{"kept"});
    EXPECT_FALSE(moved.ended_at_ms || moved.exit_status || moved.last_error);
    EXPECT_FALSE(moved.intentional_stop);
    EXPECT_TRUE(moved.elevation_packages.empty());
    EXPECT_TRUE(history.install->steps.items.empty());
    EXPECT_TRUE(history.repair_groups.empty());
}

TEST_F(History, FinishAttemptKeepsFirstEndAndStickyFields) {
    const auto log = begin_attempt(*state, "update");
    *now = 2'000;
    // The first finish fixes the end time at 2'000, which later calls do not move.
    finish_attempt(*state, log, "exit status: 1", true, "needs_elevation");
    *now = 3'000;
    // A finish without values erases nothing: the status, the error and the stop flag keep what
    // the first call gave them.
    finish_attempt(*state, log, std::nullopt, false, std::nullopt);
    auto history = copy();
    EXPECT_EQ(history.update->ended_at_ms, 2'000u);
    EXPECT_TRUE(history.update->intentional_stop);
    EXPECT_EQ(history.update->last_error, "needs_elevation");
    EXPECT_EQ(history.update->exit_status, "exit status: 1");

    // Values that are present do replace the older status and error. The stop flag is different:
    // once true, a later false does not clear it.
    finish_attempt(*state, log, "signal: 9 (SIGKILL)", false, "intentional_stop");
    history = copy();
    EXPECT_EQ(history.update->ended_at_ms, 2'000u);
    EXPECT_EQ(history.update->exit_status, "signal: 9 (SIGKILL)");
    EXPECT_EQ(history.update->last_error, "intentional_stop");
    EXPECT_TRUE(history.update->intentional_stop);
}

// Sends an oversized text through the recording functions one by one, since each must apply the
// cap itself and a forgotten one would let unlimited text into the state.
TEST_F(History, EveryRecordedTextIsCapped) {
    const std::string huge(10'000, 'x');
    const std::string capped = std::string(4096, 'x') + " [truncated]";
    const auto install = begin_attempt(*state, "install");
    finish_attempt(*state, install, huge, false, huge);
    record_elevation_packages(*state, install, {huge});
    const auto group = begin_repair_group(*state);
    finish_repair_group(*state, group, huge, huge);
    record_auth_failure(*state, "desktop_auth", 8888, huge);
    diagnostics::DesktopPreflightResult result;
    result.reason = huge;
    record_preflight(*state, result);
    const auto session = begin_backend_session(*state, 8888, 1);
    record_backend_exit(*state, session.session_id, huge, false, huge);

    auto history = copy();
    EXPECT_EQ(history.install->exit_status, capped);
    EXPECT_EQ(history.install->last_error, capped);
    EXPECT_EQ(history.install->elevation_packages, std::vector<std::string>{capped});
    EXPECT_EQ(history.repair_groups[0].final_status, capped);
    EXPECT_EQ(history.repair_groups[0].last_error, capped);
    EXPECT_EQ(history.auth_failure->message, capped);
    EXPECT_EQ(history.preflight->reason, capped);
    EXPECT_EQ(history.backend->exit_status, capped);
    EXPECT_EQ(history.backend->terminal_reason, capped);

    // The session's fields are checked before this call, because a failed start writes to the same
    // backend slot.
    record_backend_start_failure(*state, 8888, std::nullopt, "spawn_backend", huge);
    history = copy();
    EXPECT_EQ(history.backend->last_error, capped);
}

TEST_F(History, ElevationPackagesKeepTheFirst100) {
    const auto log = begin_attempt(*state, "install");
    std::vector<std::string> packages;
    for (int i = 0; i < 150; ++i) packages.push_back("pkg" + std::to_string(i));
    // The first 100 are kept here, while steps and attempts keep the newest. Recording the same
    // list again leaves the result unchanged, with pkg99 still last.
    record_elevation_packages(*state, log, packages);
    record_elevation_packages(*state, log, packages);
    const auto history = copy();
    ASSERT_EQ(history.install->elevation_packages.size(), 100u);
    EXPECT_EQ(history.install->elevation_packages.front(), "pkg0");
    EXPECT_EQ(history.install->elevation_packages.back(), "pkg99");
}

TEST_F(History, FinishRepairGroup) {
    const auto group = begin_repair_group(*state);
    *now = 2'000;
    finish_repair_group(*state, group, "failed", "boom");
    *now = 3'000;
    // Unlike an attempt, a group takes the latest finish as a whole: the end moves to 3'000 and
    // the missing error clears "boom".
    finish_repair_group(*state, group, "success", std::nullopt);
    *now = 4'000;
    // An unknown id creates the group on the spot, with start and end both at 4'000, so its
    // outcome is kept even though its beginning was not recorded.
    finish_repair_group(*state, "repair-unknown-7", "canceled", "user");
    const auto history = copy();
    ASSERT_EQ(history.repair_groups.size(), 2u);
    const auto& known = history.repair_groups[0];
    EXPECT_EQ(known.started_at_ms, 1'000u);
    EXPECT_EQ(known.ended_at_ms, 3'000u);
    EXPECT_EQ(known.final_status, "success");
    EXPECT_FALSE(known.last_error);
    const auto& created = history.repair_groups[1];
    EXPECT_EQ(created.repair_group_id, "repair-unknown-7");
    EXPECT_EQ(created.started_at_ms, 4'000u);
    EXPECT_EQ(created.ended_at_ms, 4'000u);
    EXPECT_EQ(created.final_status, "canceled");
    EXPECT_EQ(created.last_error, "user");
}

TEST_F(History, BackendSessionLifecycle) {
    const auto session = begin_backend_session(*state, 8890, 3);
    auto history = copy();
    ASSERT_TRUE(history.backend);
    EXPECT_EQ(history.backend->kind, "managed");
    EXPECT_EQ(history.backend->session_id, session.session_id);
    EXPECT_TRUE(session.session_id.starts_with("backend-"));
    EXPECT_EQ(history.backend->generation, 3u);
    EXPECT_EQ(history.backend->requested_port, 8890);
    EXPECT_EQ(history.backend->started_at_ms, 1'000u);
    EXPECT_FALSE(history.backend->ended_at_ms || history.backend->reported_port);

    // Another session's id is ignored, so a late message from an earlier backend cannot overwrite
    // the port of the present one.
    record_backend_port(*state, "backend-other", 9000);
    record_backend_port(*state, session.session_id, 8891);
    *now = 2'000;
    // The same check guards the exit: neither the end time nor the stop flag of the running
    // session may change.
    record_backend_exit(*state, "backend-other", "exit status: 1", true, std::nullopt);
    history = copy();
    EXPECT_EQ(history.backend->reported_port, 8891);
    EXPECT_FALSE(history.backend->ended_at_ms || history.backend->exit_status || history.backend->terminal_reason);

    // Without a given reason, and with no stop intended, the reason becomes "process_exit".
    record_backend_exit(*state, session.session_id, "exit status: 0", false, std::nullopt);
    *now = 3'000;
    // The second exit changes one thing only. End time, status and reason stay as first recorded,
    // but the stop flag still turns true.
    record_backend_exit(*state, session.session_id, std::nullopt, true, "later");
    history = copy();
    EXPECT_EQ(history.backend->ended_at_ms, 2'000u);
    EXPECT_EQ(history.backend->exit_status, "exit status: 0");
    EXPECT_EQ(history.backend->terminal_reason, "process_exit");
    EXPECT_TRUE(history.backend->intentional_stop);
}

TEST_F(History, FirstBackendReasonStands) {
    struct Case {
        std::string name;
        // Each case receives the state and the id of a session begun just for it.
        std::function<void(DiagnosticsSnapshot&, const std::string& session)> actions;
        std::string reason;
        bool intentional;
    };
    const std::vector<Case> cases = {
        {"exit without reason", [](auto& s, auto& id) { record_backend_exit(s, id, "exit status: 1", false, {}); },
         "process_exit", false},
        {"exit after a stop", [](auto& s, auto& id) { record_backend_exit(s, id, "signal: 15 (SIGTERM)", true, {}); },
         "intentional_stop", true},
        {"exit with a reason", [](auto& s, auto& id) { record_backend_exit(s, id, {}, true, "crashed"); }, "crashed",
         true},
        {"watchdog then stop",
         [](auto& s, auto& id) {
             // The generation 5 matches the session begun in the loop below, so this sets the
             // reason.
             record_backend_watchdog(s, 5, "unresponsive_health_check");
             // The restart that follows a watchdog finding also stops the process. That stop
             // changes neither the reason nor the flag, so the run still counts as a failure.
             record_backend_intentional_stop(s);
             record_backend_exit(s, id, "signal: 15 (SIGTERM)", false, {});
         },
         "unresponsive_health_check", false},
        {"missing port then stop",
         [](auto& s, auto&) {
             record_backend_watchdog(s, 5, "missing_validated_port");
             // A missing port blocks the flag in the same way as a failed health check does.
             record_backend_intentional_stop(s);
         },
         "missing_validated_port", false},
        {"adopted port missing then stop",
         [](auto& s, auto&) {
             record_backend_watchdog(s, 5, "adopted_port_missing");
             // Here the flag does turn true while the reason stays, so this watchdog reason is not
             // treated like the two above.
             record_backend_intentional_stop(s);
         },
         "adopted_port_missing", true},
        {"exit then stop",
         [](auto& s, auto& id) {
             record_backend_exit(s, id, "exit status: 1", false, {});
             // A stop after the exit still sets the flag, but "process_exit" was there first and
             // remains.
             record_backend_intentional_stop(s);
         },
         "process_exit", true},
        {"stop then watchdog",
         [](auto& s, auto&) {
             record_backend_intentional_stop(s);
             // In the reverse order the stop has already set the reason, and the watchdog cannot
             // replace it.
             record_backend_watchdog(s, 5, "unresponsive_health_check");
         },
         "intentional_stop", true},
        {"watchdog of another generation",
         [](auto& s, auto& id) {
             // Generation 4 does not match the session's 5, so the finding is dropped and the exit
             // supplies the reason.
             record_backend_watchdog(s, 4, "unresponsive_health_check");
             record_backend_exit(s, id, {}, false, {});
         },
         "process_exit", false},
    };
    for (const auto& c : cases) {
        // A new session replaces the previous summary, so the reason and flag of one case do not
        // reach the next.
        const auto session = begin_backend_session(*state, 8888, 5);
        c.actions(*state, session.session_id);
        const auto history = copy();
        EXPECT_EQ(history.backend->terminal_reason, c.reason) << c.name;
        EXPECT_EQ(history.backend->intentional_stop, c.intentional) << c.name;
    }
}

TEST_F(History, WatchdogStampsTheEnd) {
    begin_backend_session(*state, 8888, 9);
    *now = 5'000;
    // The watchdog ends the session by itself: the end time is set although no exit has been
    // recorded.
    record_backend_watchdog(*state, 9, "missing_validated_port");
    EXPECT_EQ(copy().backend->ended_at_ms, 5'000u);
}

TEST_F(History, StartFailureAdoptionAndAttachedBackends) {
    record_backend_intentional_stop(*state);  // no backend yet: nothing happens
    EXPECT_FALSE(copy().backend);

    // The failed stage becomes the reason. No process ran, so there is no session id, and start
    // and end carry the same time.
    record_backend_start_failure(*state, 8888, std::nullopt, "resolve_backend_binary", "not found");
    auto history = copy();
    EXPECT_EQ(history.backend->kind, "managed");
    EXPECT_FALSE(history.backend->session_id);
    EXPECT_EQ(history.backend->terminal_reason, "resolve_backend_binary");
    EXPECT_EQ(history.backend->last_error, "not found");
    EXPECT_EQ(history.backend->started_at_ms, 1'000u);
    EXPECT_EQ(history.backend->ended_at_ms, 1'000u);

    // A failed start has no session id, so an attached backend replaces it.
    record_attached_external_backend(*state, 8895);
    history = copy();
    EXPECT_EQ(history.backend->kind, "attached_external");
    EXPECT_EQ(history.backend->reported_port, 8895);
    // The attached summary replaces the failed start completely; its start time must not linger.
    EXPECT_FALSE(history.backend->session_id || history.backend->generation || history.backend->started_at_ms);

    // An adopted backend already listens on its port, so the same number fills both the requested
    // and the reported field.
    begin_adopted_backend_session(*state, 8897, 12);
    history = copy();
    EXPECT_EQ(history.backend->kind, "adopted");
    EXPECT_TRUE(history.backend->session_id->starts_with("adopted-backend-"));
    EXPECT_EQ(history.backend->requested_port, 8897);
    EXPECT_EQ(history.backend->reported_port, 8897);
    EXPECT_EQ(history.backend->generation, 12u);

    const auto session = begin_backend_session(*state, 8888, 13);
    // A backend with a session id is one this run keeps track of, and an attached one must not
    // push it out.
    record_attached_external_backend(*state, 8899);
    history = copy();
    EXPECT_EQ(history.backend->kind, "managed");
    EXPECT_EQ(history.backend->session_id, session.session_id);
}

TEST_F(History, PreflightAndAuthFailure) {
    diagnostics::DesktopPreflightResult result;
    result.disposition = diagnostics::DesktopPreflightDisposition::AttachedReady;
    result.reason = "compatible_backend";
    // Ready but without a port: the result is stored, yet there is nothing to describe a backend
    // with.
    record_preflight(*state, result);
    auto history = copy();
    EXPECT_EQ(history.preflight->disposition, "attached_ready");
    EXPECT_FALSE(history.backend) << "no port, no backend summary";

    result.port = 8893;
    result.managed_bin = "/x/bin/morvane";
    result.can_auto_repair = true;
    *now = 7'000;
    // The same disposition with a port also creates an attached backend, so one call fills two
    // parts of the history.
    record_preflight(*state, result);
    history = copy();
    EXPECT_EQ(history.preflight->port, 8893);
    EXPECT_EQ(history.preflight->managed_bin, std::filesystem::path("/x/bin/morvane"));
    EXPECT_TRUE(history.preflight->can_auto_repair);
    EXPECT_EQ(history.preflight->recorded_at_ms, 7'000u);
    ASSERT_TRUE(history.backend);
    EXPECT_EQ(history.backend->kind, "attached_external");
    EXPECT_EQ(history.backend->reported_port, 8893);

    result.disposition = diagnostics::DesktopPreflightDisposition::ExternalConflict;
    result.port = 8894;
    // A conflict updates the preflight entry alone. The backend keeps 8893 and does not take 8894,
    // the port of the conflicting process.
    record_preflight(*state, result);
    EXPECT_EQ(copy().preflight->disposition, "external_conflict");
    EXPECT_EQ(copy().backend->reported_port, 8893);

    record_auth_failure(*state, "desktop_auth", std::nullopt, "Desktop auth failed");
    history = copy();
    EXPECT_EQ(history.auth_failure->stage, "desktop_auth");
    EXPECT_EQ(history.auth_failure->message, "Desktop auth failed");
    EXPECT_FALSE(history.auth_failure->port);
    // The clock has not moved since the second preflight, hence the same 7'000.
    EXPECT_EQ(history.auth_failure->failed_at_ms, 7'000u);
}

TEST_F(History, SegmentPathsAreListedOncePerOwner) {
    const auto install = begin_attempt(*state, "install");
    // Segments are filed by owner, here the attempt's id, and not through the handle that
    // record_step takes.
    const SegmentOwner owner = segment_owner::Install{install.attempt_id};
    const auto first = copy().install->log_segments;
    ASSERT_EQ(first.size(), 1u) << "the first segment is reported by the writer";
    record_segment_path(*state, owner, "/tmp/extra.log");
    // The repeated path is ignored: the writer's own first segment and this one make two.
    record_segment_path(*state, owner, "/tmp/extra.log");
    EXPECT_EQ(copy().install->log_segments.size(), 2u);
    forget_segment_path(*state, owner, "/tmp/extra.log");
    // Compares the whole list, so forgetting must remove just the named path and keep the writer's
    // segment.
    EXPECT_EQ(copy().install->log_segments, first);

    // Segments of a moved install attempt still reach its history entry.
    begin_attempt(*state, "install");
    // The lookup by id includes moved attempts, unlike that of steps and results, so a writer that
    // is still open can report its files after a newer install has begun.
    record_segment_path(*state, owner, "/tmp/late.log");
    const auto history = copy();
    EXPECT_EQ(history.install_history[0].log_segments.back(), std::filesystem::path("/tmp/late.log"));
    EXPECT_EQ(history.install->log_segments.size(), 1u);
}

TEST_F(History, AWriterThatCannotOpenStillRecordsTheAttempt) {
    // The backend home is a file, so "logs" cannot be made inside it.
    const auto blocked = home.path() / "blocked";
    { std::ofstream(blocked) << "x"; }
    auto blocked_state = new_diagnostics_state(DiagnosticsOptions{.clock = {}, .lumora_home = blocked});
    const auto log = begin_attempt(*blocked_state, "install");
    // The handle still carries a writer, marked as disabled with the cause, so callers need not
    // treat this case differently.
    ASSERT_TRUE(log.writer);
    EXPECT_TRUE(log.writer->disabled);
    EXPECT_TRUE(log.writer->disabled_reason->starts_with("failed to create diagnostics log dir: "))
        << *log.writer->disabled_reason;
    // Writing to a disabled writer must simply do nothing; the step recorded next shows that the
    // state does not depend on the log files.
    append_phase_line(log.writer, "meta", "goes nowhere");
    record_step(*blocked_state, log, "still recorded");
    const auto history = clone_snapshot(*blocked_state);
    EXPECT_EQ(history.install->steps.items, std::vector<std::string>{"still recorded"});
    // No file was opened, so no path may be listed.
    EXPECT_TRUE(history.install->log_segments.empty());
}

TEST_F(History, ConcurrentRecordsAndLinesAllArrive) {
    const auto install = begin_attempt(*state, "install");
    const auto session = begin_backend_session(*state, 8888, 1);
    std::vector<std::thread> threads;
    // Four threads with 50 steps each give exactly the 200 the list can hold. More would push
    // steps out and hide whether one was lost.
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads start. The rest is
        // captured by reference, which holds because the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                record_step(*state, install, "t" + std::to_string(t));
                append_phase_line(install.writer, "stdout", "line");
                append_phase_line(session.writer, "stderr", "line");
                // The threads overwrite each other's port, so the final value depends on timing
                // and is not checked; the point is that the calls overlap.
                record_backend_port(*state, session.session_id, static_cast<std::uint16_t>(9000 + t));
                (void)clone_snapshot(*state);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto history = copy();
    EXPECT_EQ(history.install->steps.items.size(), 200u);
    // Together with the full list, zero omitted means that 200 steps arrived, no more and no
    // fewer.
    EXPECT_EQ(history.install->steps.omitted, 0u);
    // The lines are few enough to stay in one segment, so a second path would mean that the file
    // was opened or reported twice.
    ASSERT_EQ(history.backend->log_segments.size(), 1u);
}

}  // namespace
}  // namespace quon_lumora::diagnostics
