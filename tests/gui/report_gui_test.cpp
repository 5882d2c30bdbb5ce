// "Copy report" on the setup screen of the GTK shell under Xvfb: the shell's
// redacted report is shown and copied; when the shell refuses, the page's
// own report stands in.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(ReportGui, CopyReportShowsTheShellsReportOrThePagesOwn) {
    HeadlessApp app(gui_probe_options("report_probe.js"));
    const Json report = probe_report(app, "[webview] QUON_REPORT_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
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
