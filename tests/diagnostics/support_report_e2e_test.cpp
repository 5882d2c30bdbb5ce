// "collect_support_diagnostics" through the headless program: the decoding
// of the interface's record, and a report taken while the shell runs the
// fake backend, which must name none of the run's secrets.
#include "base/text.hpp"
#include "support/backend_start.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quon_lumora {
namespace {

using testing::fake_backend::FakeBackend;
using testing::fake_backend::free_loopback_port;
using testing::TempDir;
using testing::HeadlessApp;
using testing::Json;
using namespace std::chrono_literals;

constexpr std::string_view invalid_prefix = "invalid args `snapshot` for command `collect_support_diagnostics`: ";

Json collect(HeadlessApp& app, const std::optional<Json>& args) {
    return app.call("collect_support_diagnostics", args, "main", 30s);
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(SupportReportCommand, SnapshotDecoding) {
    HeadlessApp app;
    struct Accepted {
        Json snapshot;
        std::vector<std::string> lines;
    };
    const std::vector<Accepted> accepted = {
        {Json::object(),
         {"status=unavailable", "current_step_index=unavailable", "last_ui_log_tail:", "  unavailable",
          "  unavailable: no known backend port"}},
        {Json{{"currentStepIndex", -1}, {"notAKey", {1, 2}}, {"error", nullptr}},
         {"current_step_index=-1", "error=unavailable"}},
        {Json::array({"s", nullptr, 2, nullptr, Json::array(), {"ui line"}, "f", "u", {{"a", 1}}}),
         {"status=s", "current_step_index=2", "elevation_packages=", "  ui line", "flow=f", "update_phase=u",
          "update_progress=<non-scalar>"}},
    };
    for (const auto& c : accepted) {
        const auto answer = collect(app, Json{{"snapshot", c.snapshot}});
        ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << answer.dump();
        const std::string report = answer["ok"].get<std::string>();
        EXPECT_TRUE(report.starts_with("Vireth Lumora Support Diagnostics\n")) << c.snapshot.dump();
        for (const auto& line : c.lines) EXPECT_TRUE(has_line(report, line)) << c.snapshot.dump() << ": " << line;
    }

    const std::vector<std::pair<Json, std::string>> refused = {
        {Json{{"currentStepIndex", 1.5}}, "invalid type: floating point `1.5`, expected i64"},
        {Json{{"currentStepIndex", 9223372036854775808ull}}, "invalid value: integer `9223372036854775808`"},
        {Json{{"lastUiLogLines", {"a", 1}}}, "invalid type: integer `1`, expected a string"},
        {Json{{"status", true}}, "invalid type: boolean `true`, expected a string"},
        {Json::array({1, 2}), "invalid length 2, expected struct FrontendSupportSnapshot with 9 elements"},
        {Json("text"), "invalid type: string \"text\", expected struct FrontendSupportSnapshot"},
        {Json(nullptr), "invalid type: null, expected struct FrontendSupportSnapshot"},
    };
    for (const auto& [snapshot, reason] : refused) {
        const auto answer = collect(app, Json{{"snapshot", snapshot}});
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with(std::string(invalid_prefix) + reason))
            << answer.dump();
    }
    EXPECT_EQ(collect(app, Json::object()).value("err", ""),
              std::string(invalid_prefix) + "command collect_support_diagnostics missing required key snapshot");

    // A key given twice is refused by the request's reader: the line is
    // skipped, or answered with an error, never rendered.
    app.send_line(R"({"id":990,"cmd":"collect_support_diagnostics","window":"main",)"
                  R"("args":{"snapshot":{"status":"a","status":"b"}}})");
    if (!app.wait_stderr("duplicate key", 5s)) {
        EXPECT_TRUE(app.wait_answer(990, 5s).contains("err"));
    }
    EXPECT_TRUE(collect(app, Json{{"snapshot", Json::object()}}).contains("ok"));
    app.close_stdin();
    EXPECT_TRUE(app.wait_exit());
}

// Every secret of a run that started the backend and signed in to it.
TEST(SupportReportCommand, ReportOfARunningBackendNamesNoSecret) {
    TempDir home("ql-report-e2e");
    auto installed = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(installed) << installed.error();
    const FakeBackend fake = *installed;
    const std::string access_token = "access-" + std::string(40, 'A');
    fake.write_scenario({{"login", {{"access_token", access_token}}}});

    testing::HeadlessOptions options;
    options.home = home.path();
    options.env["QUON_LUMORA_TEST_TIMINGS"] =
        Json{{"start_watchdog_tick_ms", 50}, {"validation_first_delay_ms", 20}, {"watchdog_interval_ms", 60000}}.dump();
    HeadlessApp app(options);
    const auto port = testing::start_managed_backend(app);
    ASSERT_NE(port, 0);
    const auto auth = app.call("desktop_auth", std::nullopt, "main", 60s);
    ASSERT_TRUE(auth.contains("ok") && auth["ok"].contains("refresh_token")) << auth.dump();
    const std::string refresh_token = auth["ok"]["refresh_token"].get<std::string>();
    ASSERT_EQ(auth["ok"]["access_token"], access_token);

    const auto call = fake.wait_for_record(
        [](const Json& r) { return r.value("event", "") == "call" && r.at("argv").size() == 6; });
    ASSERT_TRUE(call);
    const std::string owner_token = call->at("env").value("MORVANE_LUMORA_DESKTOP_OWNER_TOKEN", "");
    const std::string lease_secret = call->at("env").value("MORVANE_LUMORA_NATIVE_PATH_LEASE_SECRET", "");
    const std::string desktop_secret = std::string(
        text::trim_ascii(testing::read_text(home.path() / ".morvane" / "lumora" / "auth" / ".desktop_secret")));
    ASSERT_FALSE(owner_token.empty());
    ASSERT_FALSE(lease_secret.empty());
    ASSERT_FALSE(desktop_secret.empty());

    // What a backend's own session log may hold of them, and a private key
    // whose begin line lies before the report's 64 KiB window.
    const std::string lease = "eyJ2ZXJzaW9uIjoxfQ.c2lnbmF0dXJlLWJ5dGVz";
    const std::string key_line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7cutByTheTailWindow";
    std::string session_log = "INFO: started\n-----BEGIN PRIVATE KEY-----\n";
    while (session_log.size() < 100'000) session_log += key_line + "\n";
    session_log += "-----END PRIVATE KEY-----\n";
    session_log += fmt::format("INFO: request Authorization: Bearer {}\n", access_token);
    session_log += fmt::format("INFO: refresh_token={} issued\n", refresh_token);
    session_log += fmt::format("INFO: {{\"nativePathLease\": \"{}\"}}\n", lease);
    session_log += fmt::format("INFO: X_DESKTOP_SECRET={} OWNER_TOKEN={}\n", desktop_secret, owner_token);
    testing::write_text(home.path() / ".morvane" / "lumora" / "logs" / "server" / "server-1.log", session_log);

    // The backend answers its health route with an error status.
    fake.write_scenario(
        {{"login", {{"access_token", access_token}}}, {"routes", {{"/api/health", {{"status", 500}}}}}});
    const auto answer = collect(
        app,
        Json{{"snapshot", {{"status", "running"}, {"lastUiLogLines", {"Authorization: Bearer " + access_token}}}}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const std::string report = answer["ok"].get<std::string>();

    EXPECT_TRUE(has_line(report, fmt::format("  port={}", port))) << report;
    EXPECT_TRUE(has_line(report, "  status=healthy")) << report;
    EXPECT_TRUE(has_line(report, "backend_kind=managed"));
    EXPECT_NE(report.find("file=<lumora_home>/logs/server/server-1.log label=server-1.log "
                          "source=backend-session-log"),
              std::string::npos);
    EXPECT_NE(report.find("```text\n[tail truncated to last 400 lines]\n<redacted private key>\n"), std::string::npos);
    for (const auto& [name, secret] : std::vector<std::pair<std::string, std::string>>{
             {"access token", access_token},
             {"refresh token", refresh_token},
             {"owner token", owner_token},
             {"lease secret", lease_secret},
             {"desktop secret", desktop_secret},
             {"native path lease", lease},
             {"private key body", key_line},
             {"home", home.path().string()},
         }) {
        EXPECT_EQ(report.find(secret), std::string::npos) << name << " is in the report";
    }
    app.call("stop_server");
    app.close_stdin();
    EXPECT_TRUE(app.wait_exit());
}

}  // namespace
}  // namespace quon_lumora
