// The self-update commands through the GTK program, called by its page:
// the shipped settings have no endpoint, so nothing is offered, and nothing
// warns of it.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(DesktopUpdateGui, CommandsAnswerThePage) {
    HeadlessApp app(gui_probe_options("desktop_update_probe.js"));
    auto found = page_report(app, "[webview] QUON_DESKTOP_UPDATE_PROBE ", std::chrono::seconds(90));
    ASSERT_TRUE(found.has_value()) << "the page never reported; log:\n" << app.stderr_text();
    const Json report = *found;
    ASSERT_TRUE(report.is_object()) << app.stderr_text();
    EXPECT_EQ(report["desktop_update_policy"]["ok"]["mode"], "in_app");
    EXPECT_EQ(report["desktop_update_policy"]["ok"]["releaseTagPrefix"], "v");
    EXPECT_EQ(report["check_desktop_manual_update"].dump(), R"({"ok":null})");
    EXPECT_EQ(report["check_desktop_update"]["err"], "Updater does not have any endpoints set.");
    EXPECT_EQ(report["desktop_update_bundle_status"]["ok"].dump(),
              R"({"version":null,"downloaded":false,"downloading":false})");
    EXPECT_EQ(report["download_desktop_update"]["err"], "No desktop update has been checked.");
    EXPECT_EQ(report["install_desktop_update"]["err"], "No desktop update has been checked.");
    EXPECT_EQ(report["desktop_update_cleanup_armed"].dump(), R"({"ok":true})");
    EXPECT_EQ(report["resume_desktop_update_cleanup"].dump(), R"({"ok":null})");
}

// The interface's own check, soon after start, in a build without endpoints:
// the shell's one Info line says the self-update is off, and the page logs
// no warning of it.
TEST(DesktopUpdateGui, OffBuildWarnsOfNothing) {
    HeadlessApp app(gui_probe_options("desktop_update_probe.js"));
    ASSERT_TRUE(app.wait_stderr("[webview] Desktop self-update is off: Updater does not have any endpoints set.",
                                std::chrono::seconds(90)))
        << app.stderr_text();
    const auto log = app.stderr_text();
    EXPECT_EQ(log.find("Desktop update check failed"), std::string::npos) << log;
    const std::string line = "[INFO] Desktop self-update is off: this build has no update endpoint.";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace quon_lumora::testing
