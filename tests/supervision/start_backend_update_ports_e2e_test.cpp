// "start_backend_update" and "start_managed_repair" through the headless
// program, with the fake tool's update, the fake installer as the bundled
// script and real fake backends on the candidate ports.
#include "backend/managed_cli.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/fake_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <map>
#include <thread>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::fake_backend::FakeBackend;

// Drives the headless program through its line protocol and checks the answers, events and tool
// runs of its update, repair and install commands. The fixture prepares a temporary home with a
// fake backend and a pending owner. A test then writes a scenario if it needs one, starts the app
// on that home, sends commands and compares what comes back. Two records show what really ran: the
// fake backend's own, which count updates, and the installer's log under root_, which is shared by
// every app a test starts.
class BackendUpdateE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing::fake_backend::set_up_fake_backend(home_.path(), fake_);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a home
        // that lacks the pending owner.
        ASSERT_TRUE(ownership::desktop_backend_owner::new_pending_owner(home_.path()));
    }

    HeadlessOptions options(const std::map<std::string, std::string>& env = {}) {
        HeadlessOptions options;
        options.home = home_.path();
        options.env["QUON_LUMORA_RESOURCES"] = resources_.dir.string();
        options.env["FAKE_INSTALL_SCENARIO"] = "ok";
        options.env["FAKE_INSTALL_LOG"] = install_log().string();
        // The caller's entries are written last and replace the defaults: the "silent" scenario
        // passed by the killed-shell test wins over "ok".
        for (const auto& [name, value] : env) options.env[name] = value;
        return options;
    }

    HeadlessApp& start(const std::map<std::string, std::string>& env = {}) {
        // The new app is built before the old one is destroyed, so a second start() in one test
        // would run two programs on the same home for a moment and leave the first reference
        // dangling.
        app_ = std::make_unique<HeadlessApp>(options(env));
        return *app_;
    }

    fs::path install_log() const { return root_.path() / "install-calls.jsonl"; }

    // Reads the log afresh at each call, so it can be polled while an installer runs. Records with
    // another event, or with none, are left out.
    std::vector<Json> installer_calls() {
        std::vector<Json> calls;
        for (auto& record : read_install_log(install_log()))
            if (record.value("event", "") == "call") calls.push_back(record);
        return calls;
    }

    std::size_t update_calls() {
        std::size_t count = 0;
        // The whole argument list must match: a call with one more argument, or any other use of
        // the fake tool, is not counted.
        for (const auto& call : fake_.records("call"))
            if (call["argv"] == Json({"lumora", "update"})) ++count;
        return count;
    }

    // The order of these members matters. resources_ is built from root_.path(), so root_ comes
    // first; app_ comes last so that the program ends before its directories are removed.
    TempDir root_{"ql-update-e2e"};
    TempDir home_{"ql-update-e2e-home"};
    FakeInstallerResources resources_ = make_fake_installer_resources(root_.path());
    FakeBackend fake_;
    std::unique_ptr<HeadlessApp> app_;
};

TEST_F(BackendUpdateE2e, TheUpdateReportsThroughItsEvents) {
    fake_.write_scenario({{"update", {{"stdout_lines", {"[TAURI:STEP] Updating"}}}}});
    auto& app = start();
    auto answer = app.call("start_backend_update", std::nullopt, "main", 120s);
    // Checked before the value because indexing a missing key of a mutable Json yields null, which
    // would look just like the null of a success.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], nullptr);
    // The scenario supplies only the second line, which arrives with its prefix intact. Comparing
    // whole vectors also pins the order and rules out extra progress lines.
    EXPECT_EQ(app.events("update-progress"),
              (std::vector<Json>{"Starting backend update...", "[TAURI:STEP] Updating"}));
    EXPECT_EQ(app.events("update-complete"), (std::vector<Json>{nullptr}));
    EXPECT_TRUE(app.events("update-failed").empty());
    EXPECT_EQ(update_calls(), 1u);
}

TEST_F(BackendUpdateE2e, AHeldBackendIsStoppedBeforeTheUpdate) {
    auto& app = start();
    ASSERT_EQ(app.call("start_managed_server", Json{{"port", 8890}}, "main", 60s)["ok"], nullptr);
    auto healthy = [&] { return app.call("check_health", Json{{"port", 8890}}, "main", 30s)["ok"] == true; };
    // The backend must be seen healthy first; otherwise the negative check after the update would
    // also pass for a backend that never came up.
    ASSERT_TRUE(eventually(healthy, 60s));
    auto answer = app.call("start_backend_update", std::nullopt, "main", 120s);
    EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
    EXPECT_FALSE(healthy()) << "the held backend was stopped and not started again";
    EXPECT_EQ(update_calls(), 1u);
}

TEST_F(BackendUpdateE2e, ATerminalBackendOfThisInstallBlocksUpdateAndRepair) {
    fake_.write_scenario({{"backend", {{"owner", "none"}}}});
    // Runs outside the app and before it, so the app meets a server it did not start.
    FakeServer server(fake_, 8889);
    auto& app = start();
    const std::string message =
        "A Vireth Lumora server for this install is already running from a terminal on port 8889. Stop that "
        "server, or run `morvane lumora update` from that terminal before using desktop repair/update.";
    EXPECT_EQ(app.call("start_backend_update", std::nullopt, "main", 60s)["err"], message);
    EXPECT_EQ(app.call("start_managed_repair", Json{{"forceInstaller", false}}, "main", 60s)["err"], message);
    // The refusal has to come before any work: the tool was not called, and neither command sent a
    // progress event.
    EXPECT_EQ(update_calls(), 0u);
    EXPECT_TRUE(app.events("repair-progress").empty());
    EXPECT_TRUE(app.events("update-progress").empty());
}

// The repair's first remedy as "forceInstaller" asks; either way the repair
// reports through its own events.
struct FirstRemedy {
    const char* name;
    // Held as Json rather than bool so that a case can send null as well as true.
    Json force_installer;
    const char* first_progress;
    // Expected number of "lumora update" calls: 0 when the installer goes first, 1 when the update
    // does.
    std::size_t update_calls;
};

class RepairFirstRemedy : public BackendUpdateE2e, public ::testing::WithParamInterface<FirstRemedy> {};

TEST_P(RepairFirstRemedy, ComesFirstAndTheRepairCompletes) {
    const auto& remedy = GetParam();
    auto& app = start();
    auto answer = app.call("start_managed_repair", Json{{"forceInstaller", remedy.force_installer}}, "main", 120s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    auto progress = app.events("repair-progress");
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), remedy.first_progress);
    EXPECT_EQ(app.events("repair-complete"), (std::vector<Json>{nullptr}));
    // A repair that runs the installer must not send the install's own completion event as well.
    EXPECT_TRUE(app.events("install-complete").empty());
    EXPECT_EQ(update_calls(), remedy.update_calls);
}

// The lambda turns each case's name into the test's suffix, so names must be unique and hold only
// characters that are valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    ForceInstaller, RepairFirstRemedy,
    ::testing::Values(FirstRemedy{"TrueRunsTheBundledInstaller", true, "Running bundled installer...", 0},
                      FirstRemedy{"NullStartsWithTheUpdate", nullptr, "Updating existing Vireth Lumora install...", 1}),
    [](const ::testing::TestParamInfo<FirstRemedy>& info) { return std::string(info.param.name); });

TEST_F(BackendUpdateE2e, QuittingDuringAnUpdateAsksThenStopsItsWholeGroup) {
    // Both the update and its grandchild ignore SIGTERM and the update hangs, so neither a polite
    // request nor patience ends them; the group empties only if it is killed.
    fake_.write_scenario(
        {{"update", {{"ignore_sigterm", true}, {"grandchild", {{"ignore_sigterm", true}}}, {"hang", true}}}});
    auto& app = start();
    (void)app.send("start_backend_update");
    auto grandchild = fake_.wait_for_record([](const Json& r) { return r["event"] == "update_grandchild"; }, 60s);
    ASSERT_TRUE(grandchild);
    // Waiting for the hang as well as the grandchild makes sure the quit arrives in the middle of
    // the update, with both processes in place.
    ASSERT_TRUE(fake_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }, 60s));
    const auto group = (*grandchild)["pgid"].get<pid_t>();

    app.send_line(R"({"control":"menu","id":"app-quit"})");
    // The default "" lets lines that carry no notice pass by until the dialog appears.
    auto dialog = app.wait_line([](const Json& j) { return j.value("notice", "") == "dialog"; });
    ASSERT_TRUE(dialog);
    EXPECT_EQ((*dialog)["title"], "Update in progress");
    // Echoes the dialog's own id so that the answer is matched to it; true confirms the quit.
    app.send_line(Json{{"control", "dialog"}, {"id", (*dialog)["id"]}, {"answer", true}}.dump());
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    // Polled, since killed processes can take a moment to disappear after the program exits.
    // Asking about the group covers the grandchild too.
    EXPECT_TRUE(eventually([&] { return !posix::process_group_has_live_members(group); }))
        << "the group still has live members";
}

// Sent together, the update is meant to follow the start: it stops that
// backend first, whichever task runs first, and never runs beside it.
TEST_F(BackendUpdateE2e, AnUpdateSentRightAfterAStartNeverRunsBesideTheBackend) {
    auto& app = start();
    // Which task runs first is left to scheduling, so several rounds give both orders a chance to
    // occur.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // send() returns an id without waiting for the answer, so both commands are outstanding at
        // once; the ids pick out their answers below.
        const int started = app.send("start_managed_server",
                                     Json{{"port", testing::fake_backend::free_loopback_port()}});
        const int updated = app.send("start_backend_update");
        EXPECT_EQ(app.wait_answer(started, 60s)["ok"], nullptr);
        auto answer = app.wait_answer(updated, 120s);
        EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
    }
    const auto begun = fake_.records("update_begin");
    // One update per round. Without this count the loop below would pass on an empty list.
    EXPECT_EQ(begun.size(), 3u);
    for (const auto& record : begun) EXPECT_EQ(record["live_servers"], Json::array()) << record.dump();
}

// A repair sent while an update holds the install is refused with its
// "already running" text; no installer runs beside the update.
TEST_F(BackendUpdateE2e, ARepairSentWithAnUpdateIsRefusedAndRunsNoInstaller) {
    // The delay keeps the update busy while the repair request arrives; an update that ended at
    // once could leave the install free for the repair.
    fake_.write_scenario({{"update", {{"delay_ms", 1500}}}});
    auto& app = start();
    const int updated = app.send("start_backend_update");
    const int repaired = app.send("start_managed_repair");
    auto repair = app.wait_answer(repaired, 120s);
    EXPECT_EQ(repair["err"], "Repair is already running.") << repair.dump();
    auto update = app.wait_answer(updated, 120s);
    EXPECT_EQ(update["ok"], nullptr) << update.dump();
    EXPECT_TRUE(installer_calls().empty());
    EXPECT_EQ(update_calls(), 1u);
}

// An installer holds the runtime launch lock its shell handed it: a shell
// killed with -9 takes the installer's group with it, so the next shell
// finds the install free and installs. (A holder left by an older shell is
// named in the refusals: ALockHeldByAnEarlierRunsProcessIsNamed.)
TEST_F(BackendUpdateE2e, AnInstallerOfAKilledShellEndsAndTheNextShellInstalls) {
    // Two minutes of silence outlast the waits in this test, so a vanished installer was ended,
    // not finished.
    const std::map<std::string, std::string> silent = {{"FAKE_INSTALL_SCENARIO", "silent"},
                                                       {"FAKE_INSTALL_SILENT_MS", "120000"}};
    pid_t group = 0;
    {
        HeadlessApp first(options(silent));
        first.send("start_install");
        eventually([&] { return !installer_calls().empty(); }, 60s);
        ASSERT_EQ(installer_calls().size(), 1u);
        group = installer_calls().front()["pgid"].get<pid_t>();
        // SIGKILL cannot be caught, so the shell gets no chance to clean up after itself.
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait_exit());
    }
    // Ends a surviving installer however the test leaves its scope, even through a failed
    // assertion. It is built only once group holds a real id: with 0, the kill would address the
    // test's own process group.
    struct KillOnExit {
        pid_t group;
        ~KillOnExit() {
            if (posix::process_group_has_live_members(group)) ::kill(-group, SIGKILL);
        }
    } cleanup{group};
    EXPECT_TRUE(eventually([&] { return !posix::process_group_has_live_members(group); }))
        << "the installer of the killed shell still runs";

    auto& next = start();
    auto install = next.call("start_install", std::nullopt, "main", 60s);
    EXPECT_EQ(install["ok"], nullptr) << install.dump();
    // Both shells write to the same log: one call from the killed shell and one from the next make
    // 2.
    EXPECT_EQ(installer_calls().size(), 2u);
}

// The lock held by a process of an earlier run (here one the test starts,
// holding the lock file open, as an installer a killed shell of an older
// version left running does): the install and the start refuse, and name
// that process so that it can be ended.
TEST_F(BackendUpdateE2e, ALockHeldByAnEarlierRunsProcessIsNamed) {
    const auto lumora = home_.path() / ".morvane" / "lumora";
    posix::SpawnOptions holder_options;
    holder_options.program = "/usr/bin/python3";
    // Mode 'a' creates the lock file if needed without truncating it. The lock lasts as long as
    // the process keeps the file open, and the sleep holds it there.
    holder_options.args = {"-c",
                           "import fcntl, sys, time\n"
                           "f = open(sys.argv[1], 'a')\n"
                           "fcntl.flock(f, fcntl.LOCK_EX)\n"
                           "print('held', flush=True)\n"
                           "time.sleep(600)\n",
                           (lumora / std::string(backend::runtime_lock_file)).string()};
    auto holder = posix::spawn(holder_options);
    ASSERT_TRUE(holder) << holder.error();
    // Declared after holder, so it runs while the child object still exists; it kills the group
    // first and then waits, so that no zombie is left.
    struct EndHolder {
        posix::Child& child;
        ~EndHolder() {
            (void)child.signal_group(SIGKILL);
            (void)child.wait();
        }
    } end_holder{*holder};
    // Polls until the test itself cannot take the lock, which shows that the child has it.
    // Commands sent earlier could find the install free.
    ASSERT_TRUE(eventually([&] { return !backend::acquire_lumora_runtime_launch_guard_in(lumora).has_value(); }));
    const auto command = posix::process_command_line(holder->pid());
    ASSERT_TRUE(command);
    // Built from the live process, so that the expected text carries the real pid and command
    // line.
    const std::string named = fmt::format("pid {}: {}", holder->pid(), *command);

    auto& app = start();
    EXPECT_EQ(
        app.call("start_install", std::nullopt, "main", 60s)["err"],
        fmt::format("The Vireth Lumora install is being changed by another process ({}). Wait for it to finish or "
                    "end that process, then try again.",
                    named));
    // The start has its own wording, but names the holder in the same form as the install.
    EXPECT_EQ(app.call("start_managed_server", Json{{"port", testing::fake_backend::free_loopback_port()}})["err"],
              fmt::format("Vireth Lumora installation is modifying the managed environment ({}). Wait for it to "
                          "finish or end that process, then start the backend again.",
                          named));
    EXPECT_TRUE(installer_calls().empty());
}

// Another process holds the install (here the test itself, as another
// shell's installer would): install, update and repair say so instead of
// "already running", the launch check names it with no repair offered, and
// the next check after it ends finds the install as it is.
TEST_F(BackendUpdateE2e, AnInstallChangedByAnotherProcessIsNamedUntilItEnds) {
    // The guard must stay alive through all the refusals below; release() ends it at a chosen
    // point.
    auto held = backend::acquire_lumora_runtime_launch_guard_in(home_.path() / ".morvane" / "lumora");
    ASSERT_TRUE(held) << held.error().text;
    auto& app = start();
    // The test itself is the holder the refusals name.
    const std::string elsewhere = fmt::format(
        "The Vireth Lumora install is being changed by another process (pid {}: {}). Wait for it to finish or end "
        "that process, then try again.",
        ::getpid(), posix::process_command_line(::getpid()).value_or("?"));
    const std::string bin = (home_.path() / ".morvane/lumora/morvane_lumora/bin/morvane").string();

    auto busy = app.call("desktop_preflight", std::nullopt, "main", 60s);
    // Comparing the dumps covers the whole object, so a missing or added field fails as well as a
    // changed one.
    EXPECT_EQ(busy["ok"].dump(), (Json{{"disposition", "managed_stale"},
                                       {"reason", "managed_install_busy"},
                                       {"port", nullptr},
                                       {"can_auto_repair", false},
                                       {"managed_bin", bin}})
                                     .dump());
    EXPECT_EQ(app.call("start_backend_update", std::nullopt, "main", 60s)["err"], elsewhere);
    EXPECT_EQ(app.call("start_install", std::nullopt, "main", 60s)["err"], elsewhere);
    EXPECT_EQ(app.call("start_managed_repair", std::nullopt, "main", 60s)["err"], elsewhere);
    // The repair's refusal also goes out as an event, exactly once and with the same text as its
    // answer.
    EXPECT_EQ(app.events("repair-failed"), (std::vector<Json>{elsewhere}));
    EXPECT_TRUE(installer_calls().empty());
    EXPECT_EQ(update_calls(), 0u);

    held->release();
    // Asked of the same running app, so the earlier busy verdict must not be remembered.
    auto free = app.call("desktop_preflight", std::nullopt, "main", 60s);
    EXPECT_EQ(free["ok"]["disposition"], "managed_ready") << free.dump();
}

}  // namespace
}  // namespace quon_lumora::testing
