// "Copy report" on the setup screen of the GTK shell under Xvfb: the shell's
// redacted report is shown and copied; when the shell refuses, the page's
// own report stands in. "Open logs folder" beside it opens the backend home.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace quon_lumora::testing {
namespace {

TEST(ReportGui, CopyReportShowsTheShellsReportOrThePagesOwn) {
    TempDir opener("ql-report-opener");
    auto options = gui_probe_options("report_probe.js");
    options.env["PATH"] = std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + std::getenv("PATH");
    options.env["QUON_FAKE_OPENER_LOG"] = (opener.path() / "opened.jsonl").string();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_REPORT_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["logs_status"], "Opened the logs folder.");
    // The opener is not waited for: its record comes when it comes.
    const auto opened = opener.path() / "opened.jsonl";
    ASSERT_TRUE(eventually([&] { return read_text(opened).ends_with("\n"); })) << app.stderr_text();
    EXPECT_EQ(Json::parse(read_text(opened))["argv"], Json::array({(app.home() / ".morvane" / "lumora").string()}));
    EXPECT_EQ(report["first_line"], "Vireth Lumora Support Diagnostics");
    EXPECT_TRUE(report["status_line"].is_string()) << report.dump();
    EXPECT_EQ(report["shown"], true);
    EXPECT_TRUE(report["copied"].get<std::string>().starts_with("Support report copied (")) << report.dump();
    EXPECT_EQ(report["fallback_lines"][0], "Vireth Lumora Support Diagnostics (built by the interface)");
    EXPECT_TRUE(report["fallback_lines"][1].get<std::string>().starts_with(
        "collection_warning=collect_support_diagnostics failed: invalid args `snapshot`"))
        << report.dump();
    EXPECT_EQ(report["fallback_log"], true);
    app.signal(SIGTERM);
    (void)app.wait_exit(std::chrono::seconds(10));
}

}  // namespace
}  // namespace quon_lumora::testing
