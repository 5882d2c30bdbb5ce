// The server-control commands through the headless program, with the fake
// backend tool in a temporary HOME: start, output, validated port, crash,
// stop, the runtime launch lock, the start deadline, the watchdog's verdict
// and the install check.
#include "backend/managed_cli.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "support/backend_start.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>

namespace quon_lumora {
namespace {

using testing::count_of;
using testing::fake_backend::FakeBackend;
using testing::fake_backend::free_loopback_port;
using testing::TempDir;
using testing::HeadlessApp;
using testing::Json;
using namespace std::chrono_literals;

// Short supervision durations; the watchdog stays out of the way unless a
// test asks for it.
Json quick_timings(Json extra = Json::object()) {
    Json timings = {{"start_watchdog_tick_ms", 50},
                    {"validation_first_delay_ms", 20},
                    {"validation_max_delay_ms", 100},
                    {"stop_poll_interval_ms", 20},
                    {"watchdog_interval_ms", 60000}};
    for (const auto& [key, value] : extra.items()) timings[key] = value;
    return timings;
}

struct Shell {
    TempDir home;
    FakeBackend fake;
    std::unique_ptr<HeadlessApp> app;

    explicit Shell(const Json& scenario, const Json& timings = quick_timings(), bool install = true) {
        if (install) {
            auto installed = testing::fake_backend::install_fake_backend(home.path());
            EXPECT_TRUE(installed) << (installed ? "" : installed.error());
            if (installed) fake = *installed;
            fake.write_scenario(scenario);
        }
        testing::HeadlessOptions options;
        options.home = home.path();
        options.env["QUON_LUMORA_TEST_TIMINGS"] = timings.dump();
        app = std::make_unique<HeadlessApp>(options);
    }

    ~Shell() {
        if (closed) return;
        // Never leave a backend behind.
        app->call("stop_server");
        app->close_stdin();
        app->wait_exit();
    }

    bool closed = false;

    std::filesystem::path owner_file() const {
        return home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";
    }

    std::optional<ownership::desktop_backend_owner::DesktopBackendMetadata> owner_metadata() const {
        auto read = ownership::desktop_backend_owner::read_metadata(owner_file());
        if (!read || !*read) return std::nullopt;
        return **read;
    }

    std::vector<std::string> server_logs() {
        auto answer = app->call("get_server_logs");
        return answer.at("ok").get<std::vector<std::string>>();
    }
};

// Waits until a health watchdog has logged that it stopped watching: it
// reports nothing after that line, so a crash it did not report by then it
// never will.
bool health_watchdog_ended(HeadlessApp& app) {
    return testing::eventually([&] {
        const std::string log = app.stderr_text();
        for (const char* last :
             {"Health watchdog: backend stopped, exiting", "Health watchdog: backend generation changed, exiting",
              "Health watchdog: shutdown flag set, exiting"}) {
            if (log.find(last) != std::string::npos) return true;
        }
        return false;
    });
}

// Stops the backend and checks that it ended as a stop, not a crash: the
// child gone, its owner file removed, the watchdog let go, no crash event.
void expect_stopped_cleanly(Shell& shell, std::uint32_t backend_pid) {
    EXPECT_EQ(shell.app->call("stop_server").at("ok"), Json(nullptr));
    EXPECT_FALSE(posix::process_alive(static_cast<pid_t>(backend_pid)));
    EXPECT_FALSE(std::filesystem::exists(shell.owner_file()));
    EXPECT_TRUE(health_watchdog_ended(*shell.app)) << shell.app->stderr_text();
    EXPECT_TRUE(shell.app->events("server-crashed").empty());
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> event_payloads(HeadlessApp& app, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& event : app.events(name)) out.push_back(event.get<std::string>());
    return out;
}

TEST(ServerControl, StartAnnouncesOutputAndValidatedPort) {
    Shell shell(Json{{"serve", {{"stdout_lines", {"hello from stdout"}}, {"stderr_lines", {"careful on stderr"}}}}});
    const auto port = free_loopback_port();

    auto answer = shell.app->call("start_managed_server", Json{{"port", port}});
    ASSERT_EQ(answer, (Json{{"id", answer.at("id")}, {"ok", nullptr}}));

    auto announced = shell.app->wait_event("server-port");
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, Json(port));

    auto metadata = shell.owner_metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->port, std::optional<std::uint16_t>(port));
    EXPECT_EQ(metadata->requested_port, port);

    const auto logs = shell.server_logs();
    EXPECT_TRUE(contains(logs, "hello from stdout"));
    EXPECT_TRUE(contains(logs, "[stderr] careful on stderr"));
    EXPECT_TRUE(contains(logs, fmt::format("TAURI_PORT={}", port)));
    const auto emitted = event_payloads(*shell.app, "server-log");
    EXPECT_TRUE(contains(emitted, "hello from stdout"));
    EXPECT_TRUE(contains(emitted, "[stderr] careful on stderr"));

    EXPECT_EQ(shell.app->call("check_health", Json{{"port", port}}).at("ok"), Json(true));
    EXPECT_TRUE(shell.app->wait_stderr("start_managed_server spawned generation=1 in "));

    // The child got the managed environment and the owner identity.
    auto call = shell.fake.wait_for_record(
        [](const Json& r) { return r.value("event", "") == "call" && r.at("argv").size() == 6; });
    ASSERT_TRUE(call);
    EXPECT_EQ(call->at("argv"), (Json{"lumora", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(port)}));
    const auto& env = call->at("env");
    EXPECT_EQ(env.value("MORVANE_DESKTOP_MANAGED", ""), "1");
    EXPECT_EQ(env.value("_MORVANE_LUMORA_RUNTIME_GATE_ACQUIRE", ""), "1");
    EXPECT_EQ(env.value("MORVANE_LUMORA_DESKTOP_OWNER_KIND", ""), "tauri");
    EXPECT_EQ(env.value("MORVANE_LUMORA_DESKTOP_OWNER_TOKEN", "").size(), 64u);
    EXPECT_EQ(env.value("MORVANE_LUMORA_NATIVE_PATH_LEASE_SECRET", "").size(), 43u);
    EXPECT_EQ(call->at("pgid"), call->at("pid"));
}

TEST(ServerControl, SecondStartWhileRunningIsRefused) {
    Shell shell(Json::object());
    const auto port = free_loopback_port();
    ASSERT_EQ(shell.app->call("start_server", Json{{"port", port}}).at("ok"), Json(nullptr));
    ASSERT_TRUE(shell.app->wait_event("server-port"));
    auto again = shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}});
    EXPECT_EQ(again.at("err"), "Backend is already running.");
    EXPECT_EQ(shell.fake.records("call").size(), 1u);
}

TEST(ServerControl, KilledBackendIsReportedOnceAndItsOwnerFileRemoved) {
    Shell shell(Json::object(), quick_timings({{"watchdog_interval_ms", 100}}));
    const auto port = testing::start_managed_backend(*shell.app);
    ASSERT_NE(port, 0);
    auto metadata = shell.owner_metadata();
    ASSERT_TRUE(metadata);

    ASSERT_EQ(::kill(static_cast<pid_t>(metadata->backend_pid), SIGKILL), 0);
    ASSERT_TRUE(shell.app->wait_event("server-crashed"));
    // How it ended reaches the window as the output line sent just before.
    EXPECT_EQ(shell.app->events("server-log").back(), "[shell] The backend ended: signal: 9 (SIGKILL)");
    EXPECT_TRUE(shell.app->wait_stderr("Backend process stdout closed unexpectedly (crash detected)"));
    EXPECT_TRUE(shell.app->wait_stderr("Backend stdout stream ended with status: signal: 9 (SIGKILL)"));
    // The health watchdog ticks meanwhile; it must not report it again.
    EXPECT_TRUE(health_watchdog_ended(*shell.app)) << shell.app->stderr_text();
    EXPECT_EQ(shell.app->events("server-crashed").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(shell.owner_file()));
    // The last output stays readable after a crash.
    EXPECT_TRUE(contains(shell.server_logs(), fmt::format("TAURI_PORT={}", port)));
    // And a new start works.
    ASSERT_NE(testing::start_managed_backend(*shell.app), 0);
}

TEST(ServerControl, StoppedBackendIsNotReportedAsCrashed) {
    Shell shell(Json::object(), quick_timings({{"watchdog_interval_ms", 100}}));
    const auto port = testing::start_managed_backend(*shell.app);
    ASSERT_NE(port, 0);
    auto metadata = shell.owner_metadata();
    ASSERT_TRUE(metadata);

    expect_stopped_cleanly(shell, metadata->backend_pid);
    EXPECT_EQ(shell.app->call("check_health", Json{{"port", port}}).at("ok"), Json(false));
}

// A backend whose server stack streams its answers (chunked) is validated,
// checked and stopped through the same loopback requests as any other.
TEST(ServerControl, ChunkedBackendIsValidatedAndStopped) {
    Shell shell(Json{{"serve", {{"transfer", "chunked"}}}}, quick_timings({{"watchdog_interval_ms", 100}}));
    const auto port = testing::start_managed_backend(*shell.app);
    ASSERT_NE(port, 0);
    EXPECT_EQ(shell.app->call("check_health", Json{{"port", port}}).at("ok"), Json(true));
    auto metadata = shell.owner_metadata();
    ASSERT_TRUE(metadata);

    expect_stopped_cleanly(shell, metadata->backend_pid);
}

// A start while a stop is still at work waits for it: the old child holds
// the port until it is gone, and the new one must not fail to bind and be
// reported as crashed.
TEST(ServerControl, StartDuringAStopWaitsForTheStop) {
    Shell shell(Json{{"serve", {{"ignore_sigterm", true}}}}, quick_timings({{"watchdog_interval_ms", 100}}));
    const auto port = testing::start_managed_backend(*shell.app);
    ASSERT_NE(port, 0);
    auto first = shell.owner_metadata();
    ASSERT_TRUE(first);

    const int stop = shell.app->send("stop_server");
    // The child ignores SIGTERM, so the stop lasts until it is killed.
    ASSERT_TRUE(shell.app->wait_stderr("stop_server command called"));
    const int start = shell.app->send("start_managed_server", Json{{"port", port}});
    EXPECT_EQ(shell.app->wait_answer(stop, 60s).at("ok"), Json(nullptr));
    EXPECT_EQ(shell.app->wait_answer(start, 60s).at("ok"), Json(nullptr));
    auto announced = shell.app->wait_event("server-port");
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, Json(port));
    EXPECT_FALSE(posix::process_alive(static_cast<pid_t>(first->backend_pid)));
    EXPECT_EQ(shell.app->call("check_health", Json{{"port", port}}).at("ok"), Json(true));
    // The first backend's watchdog has let it go without a verdict.
    EXPECT_TRUE(health_watchdog_ended(*shell.app)) << shell.app->stderr_text();
    EXPECT_TRUE(shell.app->events("server-crashed").empty());
}

// The page sends both at once; the stop may reach its task first. Whatever
// the order of the tasks, a stop that answers success leaves nothing running.
TEST(ServerControl, AStopSentRightAfterAStartStopsThatBackend) {
    Shell shell(Json::object());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int start = shell.app->send("start_managed_server", Json{{"port", free_loopback_port()}});
        const int stop = shell.app->send("stop_server");
        EXPECT_EQ(shell.app->wait_answer(start, 60s).at("ok"), Json(nullptr));
        EXPECT_EQ(shell.app->wait_answer(stop, 60s).at("ok"), Json(nullptr));
        for (const auto& call : shell.fake.records("call")) {
            if (call.at("argv").size() != 6) continue;
            const auto pid = call.at("pid").get<pid_t>();
            EXPECT_FALSE(posix::process_group_has_live_members(pid)) << "backend " << pid << " left running";
        }
        EXPECT_FALSE(shell.owner_metadata());
    }
}

// The watchdog's own stop of a hung backend is a stop like "stop_server":
// a start meanwhile waits for it instead of taking the dying child for a
// backend this app does not control.
TEST(ServerControl, AStartDuringTheWatchdogsStopWaitsForIt) {
    Shell shell(
        Json{{"serve", {{"announce", false}, {"ignore_sigterm", true}}}},
        quick_timings({{"watchdog_interval_ms", 100}, {"watchdog_grace_ms", 200}, {"stop_poll_interval_ms", 200}}));
    ASSERT_EQ(shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}}).at("ok"), Json(nullptr));
    // The child ignores SIGTERM: the stop lasts its 50 polls, then kills it.
    ASSERT_TRUE(shell.app->wait_stderr("Stopping spawned backend process group (pid", 60s));
    auto answer = shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}}, "main", 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], Json(nullptr));
    EXPECT_TRUE(shell.app->events("server-crashed").size() <= 1u);
}

TEST(ServerControl, QuittingStopsTheBackend) {
    Shell shell(Json::object());
    ASSERT_NE(testing::start_managed_backend(*shell.app), 0);
    auto metadata = shell.owner_metadata();
    ASSERT_TRUE(metadata);
    shell.closed = true;
    shell.app->close_stdin();
    ASSERT_TRUE(shell.app->wait_exit());
    EXPECT_FALSE(posix::process_group_has_live_members(static_cast<pid_t>(metadata->backend_pid)));
    EXPECT_TRUE(shell.app->events("server-crashed").empty());
}

TEST(ServerControl, HeldRuntimeLockRefusesTheStart) {
    Shell shell(Json::object());
    auto guard = backend::acquire_lumora_runtime_launch_guard_in(shell.home.path() / ".morvane" / "lumora");
    ASSERT_TRUE(guard) << guard.error().text;
    auto answer = shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}});
    // Held by another process (the test): the refusal names it.
    EXPECT_EQ(answer.at("err"),
              fmt::format("Vireth Lumora installation is modifying the managed environment (pid {}: {}). Wait for it "
                          "to finish or end that process, then start the backend again.",
                          ::getpid(), posix::process_command_line(::getpid()).value_or("?")));
    EXPECT_TRUE(shell.fake.records("call").empty());
}

TEST(ServerControl, StartWithoutInstalledToolNamesTheInstall) {
    Shell shell(Json::object(), quick_timings(), /*install=*/false);
    auto answer = shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}});
    EXPECT_EQ(answer.at("err"), "Vireth Lumora binary not found. Please install Vireth Lumora first.");
}

struct TimeoutCase {
    const char* name;
    int lines;
    std::string expected_tail;  // the message after its first line
};

class StartDeadline : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(StartDeadline, SilentBackendGetsTheTimeoutWithItsNewestLines) {
    const auto& c = GetParam();
    Json lines = Json::array();
    for (int i = 1; i <= c.lines; ++i) lines.push_back(fmt::format("line {}", i));
    // The deadline must strike after the backend has printed its lines; the
    // launch starts counting at once, so it leaves a loaded machine ample
    // time to start the interpreter.
    Shell shell(Json{{"serve", {{"announce", false}, {"stdout_lines", lines}}}},
                quick_timings({{"start_deadline_ms", 10000}}));
    ASSERT_EQ(shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}}).at("ok"), Json(nullptr));

    auto timeout = shell.app->wait_event("server-start-timeout", 60s);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->get<std::string>(), c.expected_tail);
    EXPECT_TRUE(shell.app->wait_stderr("Backend start deadline exceeded after 10s"));
    // The child is left running for the health watchdog to judge.
    EXPECT_EQ(shell.app->call("check_health", Json{{"port", 1}}).at("ok"), Json(false));
    // The start watchdog logs its verdict just before it reports it and
    // then ends: both came, once.
    EXPECT_EQ(count_of(shell.app->stderr_text(), "Backend start deadline exceeded after"), 1u);
    EXPECT_EQ(shell.app->events("server-start-timeout").size(), 1u);
    EXPECT_TRUE(shell.app->events("server-crashed").empty());
}

std::string newest_twenty_of_fifty() {
    std::string joined;
    for (int i = 31; i <= 50; ++i) joined += fmt::format("{}line {}", i == 31 ? "" : "\n", i);
    return "The Vireth Lumora backend did not start within 10 seconds. Its last output was:\n" + joined;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartDeadline,
    ::testing::Values(TimeoutCase{"fifty_lines", 50, newest_twenty_of_fifty()},
                      TimeoutCase{"no_output", 0,
                                  "The Vireth Lumora backend did not start within 10 seconds and produced no output "
                                  "at all. It is still running but is not responding."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerControl, WatchdogStopsABackendThatNeverValidatesAPort) {
    Shell shell(Json{{"serve", {{"announce", false}}}},
                quick_timings({{"watchdog_interval_ms", 100}, {"watchdog_grace_ms", 200}}));
    ASSERT_EQ(shell.app->call("start_managed_server", Json{{"port", free_loopback_port()}}).at("ok"), Json(nullptr));

    ASSERT_TRUE(shell.app->wait_event("server-crashed"));
    EXPECT_TRUE(shell.app->wait_stderr("Health watchdog: missing validated port failure 3/3"));
    EXPECT_TRUE(
        shell.app->wait_stderr("Health watchdog: backend never reported a validated port, killing and declaring dead"));
    // On a loaded machine the watchdog can kill the fake before its
    // interpreter has written a record; whatever did start must be gone.
    if (auto call = shell.fake.wait_for_record([](const Json& r) { return r.value("event", "") == "listening"; },
                                               std::chrono::milliseconds(0))) {
        EXPECT_FALSE(posix::process_alive(static_cast<pid_t>(call->at("pid").get<int>())));
    }
    // The report is the watchdog's last act, after its verdict line and
    // the stop it ran; it gives only one verdict.
    EXPECT_EQ(count_of(shell.app->stderr_text(), "Health watchdog: backend never reported a validated port"), 1u);
    EXPECT_EQ(shell.app->events("server-crashed").size(), 1u);
}

struct InstallCheckCase {
    const char* name;
    Json help;
    bool expected;
    std::string warning;
    // Short only where the limit is what is tested: on a loaded machine the
    // interpreter alone may take longer than a second to start.
    int limit_ms = 30000;
};

class InstallCheck : public ::testing::TestWithParam<InstallCheckCase> {};

TEST_P(InstallCheck, AnswersFromTheToolsExit) {
    const auto& c = GetParam();
    Shell shell(Json{{"help", c.help}}, quick_timings({{"install_check_timeout_ms", c.limit_ms}}));
    EXPECT_EQ(shell.app->call("check_install_status").at("ok"), Json(c.expected));
    if (!c.warning.empty()) {
        EXPECT_TRUE(shell.app->wait_stderr(c.warning));
    }
    const auto is_help_call = [](const Json& r) {
        return r.value("event", "") == "call" && r.at("argv") == Json{"-h"};
    };
    // A tool killed at a short limit may not have written its record yet:
    // the interpreter alone can take longer to start on a loaded machine.
    const bool killed_at_limit = c.limit_ms < InstallCheckCase{}.limit_ms;
    auto call = killed_at_limit ? shell.fake.wait_for_record(is_help_call, std::chrono::milliseconds(0))
                                : shell.fake.wait_for_record(is_help_call);
    if (killed_at_limit && !call) return;
    ASSERT_TRUE(call);
    EXPECT_EQ(call->at("env").value("MORVANE_DESKTOP_MANAGED", ""), "1");
    // Reaped or killed, never left behind.
    EXPECT_FALSE(posix::process_alive(static_cast<pid_t>(call->at("pid").get<int>())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallCheck,
    ::testing::Values(
        InstallCheckCase{"exit_0", Json::object(), true, ""},
        InstallCheckCase{"exit_2", {{"exit", 2}}, false, "Install check: `morvane -h` exited with exit status: 2"},
        InstallCheckCase{"hang", {{"delay_ms", 60000}}, false, "Install check: `morvane -h` timed out after 1s", 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerControl, InstallCheckWithoutToolAnswersFalseQuietly) {
    Shell shell(Json::object(), quick_timings(), /*install=*/false);
    EXPECT_EQ(shell.app->call("check_install_status").at("ok"), Json(false));
    EXPECT_EQ(shell.app->stderr_text().find("Install check"), std::string::npos);
}

TEST(ServerControl, FoldersOpenOnlyWhenTheyExistAndOnlyForMain) {
    Shell shell(Json::object());
    const auto lumora = shell.home.path() / ".morvane" / "lumora";
    EXPECT_EQ(shell.app->call("open_logs_dir").at("ok"), Json(nullptr));
    auto opened = shell.app->wait_line([](const Json& line) { return line.contains("opened"); });
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->at("opened"), lumora.string());

    const std::string main_only = "Native path commands are only available to the main window.";
    EXPECT_EQ(shell.app->call("open_logs_dir", std::nullopt, "other").at("err"), main_only);
    EXPECT_EQ(shell.app->call("open_models_dir", Json{{"path", lumora.string()}}, "other").at("err"), main_only);

    const auto file = lumora / "not-a-folder.txt";
    testing::write_text(file, "x");
    EXPECT_EQ(shell.app->call("open_models_dir", Json{{"path", file.string()}}).at("err"),
              "Directory does not exist: " + file.string());
    EXPECT_EQ(shell.app->call("open_models_dir", Json{{"path", lumora.string()}}).at("ok"), Json(nullptr));

    EXPECT_EQ(shell.app->call("get_server_logs").at("ok"), Json::array());
    EXPECT_EQ(shell.app->call("install_system_packages", Json{{"packages", Json::array()}}).at("err"),
              "No system packages to install.");
}

}  // namespace
}  // namespace quon_lumora
