// The self-update commands through the GTK program, called by its page:
// the shipped settings have no endpoint, so nothing is offered.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(DesktopUpdateGui, CommandsAnswerThePage) {
    HeadlessOptions options;
    options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT",
                    std::string(QUON_LUMORA_SOURCE_DIR) + "/tests/gui/desktop_update_probe.js"}};
    options.program = QUON_LUMORA_GTK_BIN;
    HeadlessApp app(options);
    const std::string marker = "[webview] QUON_DESKTOP_UPDATE_PROBE ";
    ASSERT_TRUE(app.wait_stderr(marker, std::chrono::seconds(90))) << "the page never reported; log:\n"
                                                                   << app.stderr_text();
    const std::string log = app.stderr_text();
    const auto at = log.find(marker) + marker.size();
    const Json report = Json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
    ASSERT_TRUE(report.is_object()) << log;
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

}  // namespace
}  // namespace quon_lumora::testing
