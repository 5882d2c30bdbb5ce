// The whole report for a seeded HOME, compared with the text kept in
// golden/support_report.txt. One test in its own program, so the run ids the
// history hands out count the same on every run. Set
// QUON_LUMORA_UPDATE_GOLDEN=1 to write the file anew after a deliberate change.
#include "diagnostics/preflight_outcome.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/state.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace quon_lumora::diagnostics {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::read_text;
using quon_lumora::testing::set_mtime;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

constexpr std::uint64_t now_ms = 1'789'000'000'000;

// What differs between machines and runs and is not the report's logic.
std::string normalized(std::string report, std::uint16_t port) {
    report = std::regex_replace(report, std::regex("\ncpu_logical_count=[0-9]+\n"), "\ncpu_logical_count=<cpus>\n");
    report = std::regex_replace(report, std::regex("\ndebug_build=(true|false)\n"), "\ndebug_build=<build>\n");
    report = std::regex_replace(report, std::regex(fmt::format("port={}\\b", port), std::regex::icase), "port=<port>");
    // Run ids carry the wall clock: "install-<ms>-2".
    report = std::regex_replace(report, std::regex("([a-z_]+)-[0-9]{13}-([0-9]+)"), "$1-<ms>-$2");
    return report;
}

// Run ids end in a sequence of the whole process, of which the tests run
// before this one in the same program took some: it is moved on to a fixed
// point past them, so the report is the same however many ran.
void advance_id_sequence() {
    constexpr std::uint64_t fixed_point = 10'000;
    for (;;) {
        const std::string id = new_id("spent");
        if (std::stoull(id.substr(id.rfind('-') + 1)) + 1 >= fixed_point) return;
    }
}

TEST(SupportReportGolden, SeededHome) {
    advance_id_sequence();
    TempDir home("ql-golden");
    const fs::path lumora = home.path() / ".morvane" / "lumora";
    auto state = new_diagnostics_state(DiagnosticsOptions{.clock = [] { return now_ms; }, .lumora_home = lumora});

    // The backend's health route answers with more than the report keeps.
    testing::ScriptedHttpServer health_route;
    health_route.push(testing::http_answer(
        200, R"({"status":"healthy","service":"Morvane UI Backend","version":"2026.9.4","device_type":"cuda",)"
             R"("chat_only":false,"desktop_protocol_version":1,"desktop_manageability_version":2,)"
             R"("supports_api_only":true,"supports_desktop_auth":true,"supports_desktop_backend_ownership":{"v":1},)"
             R"("lumora_root_id":"not kept","inference_active":false})"));
    const std::uint16_t port = health_route.port();

    // An install that needed packages and failed, then an update.
    AttemptLog install = begin_attempt(*state, "install");
    record_step(*state, install, "Installing Python dependencies");
    record_progress(*state, install, "Downloading torch 45%");
    record_diag_marker(*state, install, "uv_cache=" + (home.path() / ".cache" / "uv").string());
    record_elevation_packages(*state, install, {"python3-venv", "build-essential"});
    append_phase_line(install.writer, "stdout", "[TAURI:STEP] Installing Python dependencies");
    append_phase_line(install.writer, "stderr", "error: HF_TOKEN=hf_AbCdEfGhIjKlMnOpQrSt rejected for bob@example.org");
    finish_attempt(*state, install, "exit status: 1", false, "Installer exited with status 1");
    AttemptLog update = begin_attempt(*state, "update");
    record_step(*state, update, "Updating the backend");
    append_phase_line(update.writer, "stdout", "fetching https://user:pa55@mirror.example.com/simple/ ok");
    finish_attempt(*state, update, "exit status: 0", false, std::nullopt);

    // A repair with two children.
    const std::string group = begin_repair_group(*state);
    AttemptLog stop_child = begin_repair_child(*state, group, "stop_backend");
    append_phase_line(stop_child.writer, "meta", "stopping the backend on port 8888");
    finish_attempt(*state, stop_child, "exit status: 0", true, std::nullopt);
    AttemptLog installer_child = begin_repair_child(*state, group, "installer");
    record_diag_marker(*state, installer_child, "repair_reason=stale_venv");
    append_phase_line(installer_child.writer, "stdout", "\x1b[32mRepaired\x1b[0m " + (lumora / ".venv").string());
    finish_attempt(*state, installer_child, "exit status: 0", false, std::nullopt);
    finish_repair_group(*state, group, "succeeded", std::nullopt);

    // The backend this run started, and a failed desktop login before it.
    BackendLog backend = begin_backend_session(*state, port, 1);
    append_phase_line(backend.writer, "stdout", fmt::format("TAURI_PORT={}", port));
    append_phase_line(backend.writer, "error", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig was refused");
    record_backend_port(*state, backend.session_id, port);
    record_auth_failure(*state, "desktop_auth", port, "Desktop auth failed");
    diagnostics::DesktopPreflightResult checked;
    checked.disposition = diagnostics::DesktopPreflightDisposition::ManagedReady;
    checked.managed_bin = lumora / "morvane_lumora" / "bin" / "morvane";
    checked.port = port;
    record_preflight(*state, checked);

    write_text(lumora / "tauri.log",
               "12:00:01 [INFO] Vireth Lumora desktop app starting\r\n"
               "12:00:02 [WARN] Cookie: session=abc; theme=dark\n"
               "12:00:03 [INFO] opened " +
                   (home.path() / "Documents" / "notes.txt").string() + "\n");
    write_text(lumora / "tauri.log.1", "11:59:59 [INFO] previous run\n");
    write_text(lumora / "logs" / "server" / "server-20260918-120000.log",
               "INFO: Uvicorn running on http://127.0.0.1:8888\nGET /api/models?page=2&token=abc 200\n");
    write_text(lumora / "logs" / "server" / "server-20260917-090000.log", "INFO: older session\n");
    write_text(lumora / "logs" / "server" / "server-20260916-090000.log", "INFO: oldest session, not shown\n");
    write_text(lumora / "logs" / "server" / "notes.txt", "not a session log\n");

    const RunHistory history = clone_snapshot(*state);
    for (const auto& path : fs::recursive_directory_iterator(lumora)) {
        if (path.is_regular_file()) set_mtime(path.path(), 1'788'990'000);
    }
    set_mtime(lumora / "logs" / "server" / "server-20260918-120000.log", 1'788'999'000);
    set_mtime(lumora / "logs" / "server" / "server-20260917-090000.log", 1'788'998'000);

    FrontendSupportSnapshot frontend;
    frontend.status = "install-error";
    frontend.error = "Installing the backend failed.\nSee the log.";
    frontend.current_step_index = 3;
    frontend.progress_detail = "Downloading torch 45%";
    frontend.elevation_packages = std::vector<std::string>{"python3-venv", "build-essential"};
    frontend.last_ui_log_lines = std::vector<std::string>{"Collecting torch", "Authorization: Bearer abc.def"};
    frontend.flow = "install";
    frontend.update_phase = "idle";
    frontend.update_progress = ReportJson{{"downloaded", 10}, {"total", 100}};

    const auto section = collect_backend_health(port);
    ASSERT_FALSE(section.warning) << *section.warning;
    ReportOptions options;
    options.lumora_home = lumora;
    options.redaction = RedactionPaths{lumora, home.path()};
    options.clock = [] { return now_ms + 5; };
    const std::string report = normalized(render_report(history, frontend, section, options), port);

    const fs::path golden = fs::path(QUON_LUMORA_SOURCE_DIR) / "tests" / "diagnostics" / "golden" /
                            "support_report.txt";
    if (std::getenv("QUON_LUMORA_UPDATE_GOLDEN") != nullptr) {
        write_text(golden, report);
        GTEST_SKIP() << "wrote " << golden;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(report, read_text(golden));
    EXPECT_EQ(report.find(home.path().string()), std::string::npos);
}

}  // namespace
}  // namespace quon_lumora::diagnostics
