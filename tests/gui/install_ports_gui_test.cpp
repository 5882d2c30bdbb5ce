// The real window under Xvfb, with no backend installed: the page offers the
// install, the click runs the fake installer, and the page lands on the
// managed backend it then starts on port 8888.
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(InstallGui, ClickingInstallRunsTheInstallerAndStartsTheBackend) {
    TempDir root("ql-install-gui");
    auto resources = make_fake_installer_resources(root.path());
    HeadlessOptions options = gui_probe_options("install_probe.js");
    options.env["QUON_LUMORA_RESOURCES"] = resources.dir.string();
    options.env["FAKE_INSTALL_SCENARIO"] = "ok";
    options.env["FAKE_INSTALL_LOG"] = (root.path() / "install-calls.jsonl").string();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_INSTALL_PROBE ", std::chrono::seconds(200));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["offered"], true);
    EXPECT_EQ(report["steps"], Json::array({"Checking system", "Installing backend", "Done"}));
    EXPECT_EQ(report["port"], "127.0.0.1:8888");
    EXPECT_EQ(report["screen_left"], true);
    EXPECT_EQ(report["log_has_completion"], true);
    auto states = report["states"];
    EXPECT_NE(std::find(states.begin(), states.end(), "installing"), states.end()) << states.dump();
    EXPECT_EQ(read_install_log(root.path() / "install-calls.jsonl").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(app.home() / ".morvane/lumora/morvane_lumora/bin/morvane"));

    // The termination clean-up stops the backend the page started.
    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
