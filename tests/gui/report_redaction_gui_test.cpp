// The support report of the GTK shell keeps none of the secret forms that
// backends commonly log: the page hands them over as its own log lines and
// looks for each secret in the report the shell answers.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(ReportRedactionGui, TheReportShowsNoneOfTheCommonSecretForms) {
    HeadlessApp app(gui_probe_options("report_redaction_probe.js"));
    const Json report = probe_report(app, "[webview] QUON_REPORT_REDACTION_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["first_line"], "Vireth Lumora Support Diagnostics");
    EXPECT_EQ(report["leaked"], Json::array()) << report.dump(2);
    app.signal(SIGTERM);
    (void)app.wait_exit(std::chrono::seconds(10));
}

}  // namespace
}  // namespace quon_lumora::testing
