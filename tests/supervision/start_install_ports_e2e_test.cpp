// "start_install" and "cancel_pending_elevation" through the headless
// program, with the fake installer as the bundled script and real fake
// backends on the candidate ports.
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/fake_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::fake_backend::FakeBackend;

// Runs the install command against a fake installer whose behaviour each test picks by scenario
// name, then checks the answer, the events and the installer's log. The home starts without a
// backend; tests that need an existing install call install_backend() before start(), so that the
// app finds it in place. Events are read from the running app, while the log is a file that shows
// whether an installer ran at all.
class StartInstallE2e : public ::testing::Test {
protected:
    HeadlessApp& start(const std::string& scenario, std::map<std::string, std::string> env = {}) {
        HeadlessOptions options;
        options.home = home_.path();
        options.env = std::move(env);
        // The fixed settings are written after the caller's env, so a test can add variables but
        // cannot replace these three.
        options.env["QUON_LUMORA_RESOURCES"] = resources_.dir.string();
        options.env["FAKE_INSTALL_SCENARIO"] = scenario;
        options.env["FAKE_INSTALL_LOG"] = log_.string();
        app_ = std::make_unique<HeadlessApp>(options);
        return *app_;
    }

    // Puts the fake backend and a pending owner into the home. The returned reference points into
    // the fixture, so a test can go on writing scenarios through it until the fixture ends.
    const FakeBackend& install_backend() {
        auto installed = testing::fake_backend::install_fake_backend(home_.path());
        EXPECT_TRUE(installed) << installed.error();
        fake_ = *installed;
        EXPECT_TRUE(ownership::desktop_backend_owner::new_pending_owner(home_.path()));
        return *fake_;
    }

    // Valid only after start(), since app_ is null until then.
    std::vector<Json> payloads(const std::string& event) { return app_->events(event); }

    // root_ comes before resources_ and log_, which are built from its path; app_ comes last so
    // that the program ends before the directories go.
    TempDir root_{"ql-start-install"};
    TempDir home_{"ql-start-install-home"};
    FakeInstallerResources resources_ = make_fake_installer_resources(root_.path());
    fs::path log_ = root_.path() / "install-calls.jsonl";
    std::optional<FakeBackend> fake_;
    std::unique_ptr<HeadlessApp> app_;
};

TEST_F(StartInstallE2e, InstallsTheBackendSoThePreflightFindsItReady) {
    auto& app = start("ok");
    // Shows the starting state, so that the ready verdict below can only come from the install in
    // between.
    EXPECT_EQ(app.call("desktop_preflight", std::nullopt, "main", 60s)["ok"]["disposition"], "not_installed");
    auto answer = app.call("start_install", std::nullopt, "main", 120s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], nullptr);
    // An exact comparison: the steps must arrive in this order, with none repeated.
    EXPECT_EQ(payloads("install-step"), (std::vector<Json>{"Checking system", "Installing backend", "Done"}));
    EXPECT_EQ(payloads("install-complete"), (std::vector<Json>{nullptr}));
    EXPECT_EQ(app.call("desktop_preflight", std::nullopt, "main", 60s)["ok"]["disposition"], "managed_ready");
    // Counts every record, not just calls, so the installer ran once and logged nothing else.
    EXPECT_EQ(read_install_log(log_).size(), 1u);
}

// The headless program's standard input is its protocol: an installer that
// reads its own must find it empty, not wait on lines meant for the shell.
TEST_F(StartInstallE2e, TheInstallerReadsAnEmptyStandardInput) {
    auto& app = start("reads_stdin");
    auto answer = app.call("start_install", std::nullopt, "main", 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const auto calls = read_install_log(log_);
    const auto read = std::find_if(calls.begin(), calls.end(),
                                   [](const Json& c) { return c.value("event", "") == "stdin"; });
    // Fatal, because the iterator is dereferenced next and the end iterator must not be.
    ASSERT_NE(read, calls.end());
    EXPECT_EQ((*read)["bytes"], 0);
}

TEST_F(StartInstallE2e, ABackendOfThisInstallStartedFromATerminalBlocksTheInstall) {
    // The install must exist first: the refusal is about a server that belongs to the install in
    // this home.
    auto& fake = install_backend();
    fake.write_scenario({{"backend", {{"owner", "none"}}}});
    FakeServer server(fake, 8889);
    auto& app = start("ok");
    auto answer = app.call("start_install", std::nullopt, "main", 60s);
    EXPECT_EQ(answer["err"],
              "A Vireth Lumora server for this install is already running from a terminal on port 8889. Stop that "
              "server, or run `morvane lumora update` from that terminal before using desktop repair/update.");
    EXPECT_TRUE(read_install_log(log_).empty()) << "no installer ran";
    // The refusal comes before the install reports any progress.
    EXPECT_TRUE(app.events("install-progress").empty());
}

TEST_F(StartInstallE2e, AHeldBackendIsNeverStoppedForAnInstall) {
    install_backend();
    auto& app = start("ok");
    ASSERT_EQ(app.call("start_managed_server", Json{{"port", 8890}}, "main", 60s)["ok"], nullptr);
    auto healthy = [&] { return app.call("check_health", Json{{"port", 8890}}, "main", 30s)["ok"] == true; };
    // Gives the backend time to come up, so that the install request meets a running one.
    eventually(healthy, 60s);
    auto answer = app.call("start_install", std::nullopt, "main", 60s);
    EXPECT_EQ(answer["err"], "The Vireth Lumora backend is still running. Stop it before starting installation.");
    EXPECT_TRUE(read_install_log(log_).empty());
    // The same probe as before the request. An update stops a held backend by itself; an install
    // must refuse and leave it serving.
    EXPECT_TRUE(healthy()) << "the backend still runs";
    EXPECT_EQ(app.call("stop_server", std::nullopt, "main", 60s)["ok"], nullptr);
}

TEST_F(StartInstallE2e, AnElevationRequestNamesThePackagesAndCanBeCanceled) {
    auto& app = start("need_sudo");
    auto answer = app.call("start_install", std::nullopt, "main", 60s);
    // A fixed code rather than a message; the package names travel in the event instead.
    EXPECT_EQ(answer["err"], "NEEDS_ELEVATION");
    // One event whose payload is itself an array: the outer vector holds a single entry with both
    // names.
    EXPECT_EQ(payloads("install-needs-elevation"), (std::vector<Json>{Json::array({"libgomp1", "python3-venv"})}));
    // A request for elevation is not a failure and must not be reported as one.
    EXPECT_TRUE(app.events("install-failed").empty());
    EXPECT_EQ(app.call("cancel_pending_elevation")["ok"], nullptr);
    EXPECT_EQ(app.call("cancel_pending_elevation")["ok"], nullptr) << "nothing pending answers null too";
}

TEST_F(StartInstallE2e, AFailedInstallAnswersAndSendsItsMessage) {
    auto& app = start("error_output_pairing");
    auto answer = app.call("start_install", std::nullopt, "main", 60s);
    EXPECT_EQ(answer["err"], "Installation failed: Copy failed: disk full");
    // The event repeats the answer's text in full and is sent once.
    EXPECT_EQ(payloads("install-failed"), (std::vector<Json>{"Installation failed: Copy failed: disk full"}));
}

TEST_F(StartInstallE2e, HeartbeatsUseTheShortenedClock) {
    // With a heartbeat every 1000 ms and 2500 ms of silence, there is room for beats at about 1 s
    // and 2 s before the installer goes on.
    auto& app = start("silent", {{"QUON_LUMORA_TEST_TIMINGS", R"({"install_heartbeat_ms":1000})"},
                                 {"FAKE_INSTALL_SILENT_MS", "2500"}});
    ASSERT_EQ(app.call("start_install", std::nullopt, "main", 60s)["ok"], nullptr);
    auto progress = payloads("install-progress");
    // Looks for one beat instead of counting them, so small timing shifts do not matter. The text
    // says 0 min because less than a minute has passed.
    EXPECT_NE(std::find(progress.begin(), progress.end(), "still working -- 0 min so far"), progress.end());
}

TEST_F(StartInstallE2e, QuittingDuringAnInstallAsksThenStopsTheInstaller) {
    auto& app = start("term_ignored_grandchild");
    // Sent without waiting, because the quit has to arrive while the install is still unanswered.
    const int id = app.send("start_install");
    // The first step shows that the installer is running, so its pid can be read from the log and
    // the quit interrupts real work.
    ASSERT_TRUE(app.wait_event("install-step", 60s));
    auto calls = read_install_log(log_);
    ASSERT_FALSE(calls.empty());
    const auto installer = calls.front()["pid"].get<pid_t>();

    app.send_line(R"({"control":"menu","id":"app-quit"})");
    auto dialog = app.wait_line([](const Json& j) { return j.value("notice", "") == "dialog"; });
    ASSERT_TRUE(dialog);
    EXPECT_EQ((*dialog)["title"], "Installation in progress");
    // The answer carries the id of the dialog just received; true confirms the quit.
    app.send_line(Json{{"control", "dialog"}, {"id", (*dialog)["id"]}, {"answer", true}}.dump());
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    (void)id;
    // The installer ignored SIGTERM: the group was killed.
    EXPECT_TRUE(eventually([&] { return ::kill(installer, 0) != 0; })) << "the installer still runs";
}

}  // namespace
}  // namespace quon_lumora::testing
