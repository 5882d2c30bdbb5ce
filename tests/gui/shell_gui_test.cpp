// The GTK shell under Xvfb: closing window "main" hides it while the
// process and its page keep running, the tray is built with its glyph
// written out, and SIGTERM still ends the program with 143.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

std::optional<Json> page_report(HeadlessApp& app, const std::string& marker, std::chrono::seconds limit) {
    if (!app.wait_stderr(marker, limit)) return std::nullopt;
    const std::string log = app.stderr_text();
    const auto at = log.find(marker) + marker.size();
    return Json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
}

TEST(ShellGui, ClosingHidesTheWindowAndTheProcessStays) {
    HeadlessOptions options;
    options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT", std::string(QUON_LUMORA_SOURCE_DIR) + "/tests/gui/shell_probe.js"}};
    options.program = QUON_LUMORA_GTK_BIN;
    HeadlessApp app(options);
    auto found = page_report(app, "[webview] QUON_SHELL_PROBE ", std::chrono::seconds(90));
    ASSERT_TRUE(found.has_value()) << "the page never reported; log:\n" << app.stderr_text();
    const Json report = *found;
    ASSERT_FALSE(report.contains("failure")) << report["failure"] << "\n" << app.stderr_text();
    EXPECT_EQ(report["hidden_after_close"], true);
    EXPECT_EQ(report["launched_hidden"], false);
    EXPECT_EQ(report["revealed"], true);

    // The tray's glyph went out as a PNG beside the other runtime files.
    bool png = false;
    const auto tray_dir = app.runtime_dir() / "quon-lumora-tray";
    if (std::filesystem::exists(tray_dir)) {
        for (const auto& entry : std::filesystem::directory_iterator(tray_dir)) {
            png = png || entry.path().extension() == ".png";
        }
    }
    EXPECT_TRUE(png) << "no tray icon in " << tray_dir;

    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 143);
    EXPECT_NE(app.stderr_text().find("Received Unix termination signal SIGTERM (15)"), std::string::npos);
}

}  // namespace
}  // namespace quon_lumora::testing
