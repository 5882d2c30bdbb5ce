// The backend-setup screen in the real window under Xvfb where a first run
// meets a dead end: a failed installer and no installer at all. Each
// screen names the way out.
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

Json dead_end_report(HeadlessApp& app) {
    return probe_report(app, "[webview] QUON_DEAD_END_PROBE ", std::chrono::seconds(200));
}

void stop_dead_end_app(HeadlessApp& app) {
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30))) << app.stderr_text();
}

// The output pane ends with the failure, not with "Starting installation...";
// under the error the installer's exit status and the next step; Start,
// which would only find no backend, is off.
TEST(SetupDeadEndGui, AFailedInstallerGivesItsExitStatusAndTheWayOn) {
    TempDir root("ql-dead-end-install");
    auto resources = make_fake_installer_resources(root.path());
    HeadlessOptions options = gui_probe_options("setup_dead_end_probe.js");
    options.env["QUON_LUMORA_RESOURCES"] = resources.dir.string();
    options.env["FAKE_INSTALL_SCENARIO"] = "plain_exit3";
    HeadlessApp app(options);
    const Json report = dead_end_report(app);
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["status"], "install-error") << report.dump();
    EXPECT_TRUE(report["error"].get<std::string>().starts_with("Installation failed: ")) << report.dump();
    EXPECT_EQ(report["hint"],
              "The installer ended (exit status: 3); its output is below; press Install backend to try again.");
    EXPECT_EQ(report["last_log_line"], report["error"]);
    EXPECT_EQ(report["start_enabled"], false);
    EXPECT_EQ(report["install_offered"], true);
    stop_dead_end_app(app);
}

// No resource folder holds an installer: the window says first where to
// put one, then the shell's own words.
TEST(SetupDeadEndGui, NoInstallerSaysWhereToPutOneFirst) {
    TempDir root("ql-dead-end-missing");
    HeadlessOptions options = gui_probe_options("setup_dead_end_probe.js");
    // A folder of its own, empty, rather than whatever the machine's folders hold.
    options.env["QUON_LUMORA_RESOURCES"] = root.path().string();
    HeadlessApp app(options);
    const Json report = dead_end_report(app);
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["status"], "install-error") << report.dump();
    const std::string error = report["error"];
    EXPECT_TRUE(error.starts_with("Put install.sh and backend-wheel/")) << error;
    EXPECT_NE(error.find(" QUON_LUMORA_RESOURCES names, or unset it and put them into "), std::string::npos) << error;
    EXPECT_NE(error.find("\nFailed to resolve bundled install.sh: install.sh not found in "), std::string::npos)
        << error;
    EXPECT_EQ(report["start_enabled"], false);
    stop_dead_end_app(app);
}

}  // namespace
}  // namespace quon_lumora::testing
