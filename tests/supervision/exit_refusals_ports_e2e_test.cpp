// Whatever way the shell leaves by, nothing it started may outlive it: a
// start queued behind a stop is refused once the exit has begun instead of
// spawning a backend the clean-up no longer sees; a second signal, which
// ends the shell at once, first kills the groups still at work; and a pkexec
// waiting for the administrator's password ends with the shell. The fakes
// ignore SIGTERM (with a grandchild that ignores it too) where that makes a
// stop slow enough for the exit to come during it.
#include "platform/posix/process.hpp"
#include "support/backend_start.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::FakeBackend;

enum class ExitBy { Sighup, EndOfInput, MenuQuit, Sigterm };

void leave(HeadlessApp& app, ExitBy exit) {
    switch (exit) {
        case ExitBy::Sighup: app.signal(SIGHUP); break;
        case ExitBy::Sigterm: app.signal(SIGTERM); break;
        case ExitBy::EndOfInput: app.close_stdin(); break;
        case ExitBy::MenuQuit: app.send_line(R"({"control":"menu","id":"app-quit"})"); break;
    }
}

int exit_code(ExitBy exit) {
    if (exit == ExitBy::Sighup) return 129;
    if (exit == ExitBy::Sigterm) return 143;
    return 0;
}

class ExitRefusals : public ::testing::Test {
protected:
    void SetUp() override { testing::fake_backend::set_up_fake_backend(home_.path(), fake_); }
    void TearDown() override {
        // Never leave a fake of a failed case behind.
        for (pid_t group : groups()) ::kill(-group, SIGKILL);
    }

    HeadlessOptions options() const {
        HeadlessOptions options;
        options.home = home_.path();
        options.env["QUON_LUMORA_RESOURCES"] = resources_.dir.string();
        options.env["FAKE_INSTALL_SCENARIO"] = "need_sudo";
        options.env["FAKE_PKEXEC_LOG"] = pkexec_log_.string();
        return options;
    }

    // The process groups of every backend and update the fake tool ran.
    std::vector<pid_t> groups() const {
        std::vector<pid_t> out;
        for (const auto& call : fake_.records("call")) {
            const auto& argv = call["argv"];
            if (std::find(argv.begin(), argv.end(), "--api-only") != argv.end() || argv == Json({"lumora", "update"}) ||
                argv == Json({"-h"}))
                out.push_back(call["pgid"].get<pid_t>());
        }
        // pkexec leads its own group.
        for (const auto& waiting : pkexec_records("waiting")) out.push_back(waiting["pid"].get<pid_t>());
        return out;
    }

    std::vector<Json> pkexec_records(const std::string& event) const {
        std::vector<Json> out;
        std::ifstream in(pkexec_log_);
        for (std::string line; std::getline(in, line);) {
            auto record = Json::parse(line, nullptr, false);
            if (record.is_object() && record.value("event", "") == event) out.push_back(record);
        }
        return out;
    }

    // Nothing of what the shell started runs, and neither the owner file
    // nor a temporary of it is left in run/.
    void expect_nothing_left(HeadlessApp& app) {
        for (pid_t group : groups()) {
            EXPECT_TRUE(eventually([&] { return !posix::process_group_has_live_members(group); }))
                << "group " << group << " still runs\n"
                << app.stderr_text();
        }
        const fs::path run = fake_.lumora / "run";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(run, error)) {
            const auto name = entry.path().filename().string();
            EXPECT_FALSE(name == "desktop_backend.json" || name.starts_with(".desktop_backend."))
                << entry.path() << "\n"
                << app.stderr_text();
        }
    }

    // A managed start whose backend ignores SIGTERM, as does the
    // grandchild it starts.
    HeadlessApp& start_stubborn_backend() {
        fake_.write_scenario(
            Json{{"serve", {{"ignore_sigterm", true}, {"grandchild", true}, {"grandchild_ignores_sigterm", true}}}});
        app_ = std::make_unique<HeadlessApp>(options());
        port_ = start_managed_backend(*app_);
        EXPECT_NE(port_, 0);
        return *app_;
    }

    // The program after an install that stopped for two system packages,
    // with pkexec waiting for the administrator's password.
    HeadlessApp& waiting_for_pkexec(const std::string& scenario) {
        auto opts = options();
        opts.env["FAKE_PKEXEC_SCENARIO"] = scenario;
        app_ = std::make_unique<HeadlessApp>(opts);
        EXPECT_EQ(app_->call("start_install", std::nullopt, "main", 120s)["err"], "NEEDS_ELEVATION");
        (void)app_->send("install_system_packages", Json{{"packages", {"libgomp1", "python3-venv"}}});
        EXPECT_TRUE(eventually([&] { return !pkexec_records("waiting").empty(); }, 60s)) << app_->stderr_text();
        return *app_;
    }

    TempDir root_{"ql-exit-refusals"};
    TempDir home_{"ql-exit-refusals-home"};
    FakeInstallerResources resources_ = make_fake_installer_resources(root_.path());
    fs::path pkexec_log_ = root_.path() / "pkexec.jsonl";
    FakeBackend fake_;
    std::unique_ptr<HeadlessApp> app_;
    std::uint16_t port_ = 0;
};

class QueuedStarts : public ExitRefusals, public ::testing::WithParamInterface<ExitBy> {};

// Starts and stops sent without waiting, and the way out right behind
// them, while the stops wait for the stubborn backend: whatever the clean-up
// and the commands meet first, no backend started after the exit began
// outlives the shell, nor does its owner file.
TEST_P(QueuedStarts, AStartQueuedBehindAStopIsRefusedOnceTheExitHasBegun) {
    auto& app = start_stubborn_backend();
    ASSERT_NE(port_, 0);
    const Json port = {{"port", port_}};
    (void)app.send("desktop_auth");
    (void)app.send("stop_server");
    for (int i = 0; i < 3; ++i) {
        (void)app.send("start_managed_server", port);
        (void)app.send("stop_server");
    }
    (void)app.send("start_managed_server", port);
    leave(app, GetParam());
    auto status = app.wait_exit(120s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), std::optional<int>(exit_code(GetParam()))) << status->to_string();
    expect_nothing_left(app);
}

INSTANTIATE_TEST_SUITE_P(Ways, QueuedStarts, ::testing::Values(ExitBy::Sighup, ExitBy::EndOfInput, ExitBy::MenuQuit),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ExitBy::Sighup: return std::string("sighup");
                                 case ExitBy::EndOfInput: return std::string("end_of_input");
                                 case ExitBy::MenuQuit: return std::string("menu_quit");
                                 case ExitBy::Sigterm: break;
                             }
                             return std::string("sigterm");
                         });

// After the exit, the commands that would start something answer the
// short refusal, and none of them runs a child.
TEST_F(ExitRefusals, EveryStartAfterTheCleanupIsRefusedWithoutAChild) {
    auto& app = start_stubborn_backend();
    ASSERT_NE(port_, 0);
    // The clean-up runs on the signal's own thread while the loop still
    // answers: the commands sent after its first stop line meet the mark.
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_stderr("Stopping spawned backend process group", 60s)) << app.stderr_text();
    // All at once: the stubborn backend holds the clean-up for five seconds.
    std::vector<std::pair<std::string, int>> sent;
    for (const char* command : {"start_managed_server", "start_server"})
        sent.emplace_back(command, app.send(command, Json{{"port", port_}}));
    for (const char* command : {"start_install", "start_backend_update", "start_managed_repair"})
        sent.emplace_back(command, app.send(command));
    for (const auto& [command, id] : sent)
        EXPECT_EQ(app.wait_answer(id, 60s)["err"], "Vireth Lumora is quitting, so nothing new is started.") << command;
    auto status = app.wait_exit(120s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 143);
    EXPECT_EQ(count_of(app.stderr_text(), "Starting backend: "), 1u) << app.stderr_text();
    EXPECT_EQ(fake_.records("update_begin").size(), 0u);
    expect_nothing_left(app);
}

// A backend this run is stopping still answers on its port, on a port the
// sweep looks at: "desktop_auth" must not attach to it and take tokens
// from it, as the preflight does not.
TEST_F(ExitRefusals, DesktopAuthDoesNotAttachToABackendThisRunIsStopping) {
    fake_.write_desktop_secret("stopping-secret");
    fake_.write_scenario(Json{{"serve", {{"ignore_sigterm", true}}}});
    app_ = std::make_unique<HeadlessApp>(options());
    auto& app = *app_;
    ASSERT_EQ(app.call("start_managed_server", Json{{"port", 8888}}, "main", 60s)["ok"], nullptr);
    ASSERT_EQ(app.wait_event("server-port", 60s), Json(8888)) << app.stderr_text();
    const int stop = app.send("stop_server");
    ASSERT_TRUE(app.wait_stderr("Stopping spawned backend process group", 60s)) << app.stderr_text();
    EXPECT_EQ(app.call("desktop_auth", std::nullopt, "main", 60s)["err"], "Backend is not ready");
    EXPECT_EQ(app.wait_answer(stop, 60s)["ok"], nullptr);
    EXPECT_EQ(app.stderr_text().find("Desktop auth: exchanging"), std::string::npos) << app.stderr_text();
}

enum class AtWork { Backend, Update, Pkexec };

class SecondSignal : public ExitRefusals, public ::testing::WithParamInterface<AtWork> {};

// The first signal's clean-up is slow with a child that ignores SIGTERM; a
// second signal exits at once with its own status, and the groups go with
// the shell.
TEST_P(SecondSignal, KillsTheGroupsStillAtWorkBeforeItExits) {
    HeadlessApp* app = nullptr;
    std::string stop_line;
    switch (GetParam()) {
        case AtWork::Backend:
            app = &start_stubborn_backend();
            ASSERT_NE(port_, 0);
            stop_line = "Stopping spawned backend process group";
            break;
        case AtWork::Update: {
            fake_.write_scenario(
                {{"update", {{"ignore_sigterm", true}, {"grandchild", {{"ignore_sigterm", true}}}, {"hang", true}}}});
            app_ = std::make_unique<HeadlessApp>(options());
            app = app_.get();
            (void)app->send("start_backend_update");
            ASSERT_TRUE(fake_.wait_for_record([](const Json& r) { return r["event"] == "update_hang"; }, 60s))
                << app->stderr_text();
            stop_line = "Stopping update process group";
            break;
        }
        case AtWork::Pkexec:
            app = &waiting_for_pkexec("ignore_term");
            stop_line = "Stopping the system package install";
            break;
    }
    app->signal(SIGTERM);
    ASSERT_TRUE(app->wait_stderr(stop_line, 60s)) << app->stderr_text();
    app->signal(SIGINT);
    auto status = app->wait_exit(60s);
    ASSERT_TRUE(status) << app->stderr_text();
    EXPECT_EQ(status->code(), 130) << status->to_string();
    EXPECT_NE(app->stderr_text().find("Received SIGINT (2) while cleaning up, exiting immediately"), std::string::npos)
        << app->stderr_text();
    for (pid_t group : groups()) {
        EXPECT_TRUE(eventually([&] { return !posix::process_group_has_live_members(group); }))
            << "group " << group << " still runs\n"
            << app->stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Children, SecondSignal, ::testing::Values(AtWork::Backend, AtWork::Update, AtWork::Pkexec),
                         [](const auto& info) {
                             switch (info.param) {
                                 case AtWork::Backend: return std::string("backend");
                                 case AtWork::Update: return std::string("update");
                                 case AtWork::Pkexec: break;
                             }
                             return std::string("pkexec");
                         });

struct PkexecCase {
    const char* name;
    ExitBy exit;
    const char* scenario;
};

class PkexecAtExit : public ExitRefusals, public ::testing::WithParamInterface<PkexecCase> {};

// Every way out ends a pkexec that still waits for the password, as the
// cancel does; one that ignores SIGTERM is killed after the grace.
TEST_P(PkexecAtExit, EndsWithTheShell) {
    const auto& c = GetParam();
    auto& app = waiting_for_pkexec(c.scenario);
    const auto waiting = pkexec_records("waiting");
    ASSERT_FALSE(waiting.empty());
    leave(app, c.exit);
    auto status = app.wait_exit(120s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), std::optional<int>(exit_code(c.exit))) << status->to_string();
    // Gone by the time the shell is: no waiting here.
    EXPECT_FALSE(posix::process_group_has_live_members(waiting.front()["pid"].get<pid_t>())) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Ways, PkexecAtExit,
                         ::testing::Values(PkexecCase{"end_of_input", ExitBy::EndOfInput, "wait"},
                                           PkexecCase{"sigterm", ExitBy::Sigterm, "wait"},
                                           PkexecCase{"menu_quit", ExitBy::MenuQuit, "wait"},
                                           PkexecCase{"sigterm_ignored", ExitBy::Sigterm, "ignore_term"}),
                         [](const auto& info) { return std::string(info.param.name); });

class HangingToolCalls : public ExitRefusals, public ::testing::WithParamInterface<ExitBy> {};

// An install check and a preflight probe whose `morvane -h` hangs: nobody
// stops such a call, so the exit's clean-up ends it, whatever the way out.
TEST_P(HangingToolCalls, EndWithTheShell) {
    fake_.write_scenario(Json{{"help", {{"delay_ms", 600000}}}});
    app_ = std::make_unique<HeadlessApp>(options());
    (void)app_->send("check_install_status");
    (void)app_->send("desktop_preflight");
    std::vector<pid_t> calls;
    ASSERT_TRUE(eventually(
        [&] {
            calls.clear();
            for (const auto& call : fake_.records("call"))
                if (call["argv"] == Json({"-h"})) calls.push_back(call["pgid"].get<pid_t>());
            return calls.size() == 2;
        },
        60s))
        << app_->stderr_text();
    leave(*app_, GetParam());
    auto status = app_->wait_exit(120s);
    ASSERT_TRUE(status) << app_->stderr_text();
    EXPECT_EQ(status->code(), std::optional<int>(exit_code(GetParam()))) << status->to_string();
    // Gone by the time the shell is: no waiting here.
    for (pid_t group : calls)
        EXPECT_FALSE(posix::process_group_has_live_members(group)) << "group " << group << "\n" << app_->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Ways, HangingToolCalls,
                         ::testing::Values(ExitBy::Sigterm, ExitBy::EndOfInput, ExitBy::MenuQuit),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ExitBy::Sighup: return std::string("sighup");
                                 case ExitBy::EndOfInput: return std::string("end_of_input");
                                 case ExitBy::MenuQuit: return std::string("menu_quit");
                                 case ExitBy::Sigterm: return std::string("sigterm");
                             }
                             return std::string("unknown");
                         });

}  // namespace
}  // namespace quon_lumora::testing
