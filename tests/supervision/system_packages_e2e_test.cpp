// "install_system_packages" through the headless program: after an install
// that needs elevation, the packages it named go to the fake pkexec (first
// in PATH), and "cancel_pending_elevation" ends a pkexec that still waits.
#include "support/eventually.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts its own program through needing_elevation and judges it by two things: the
// answers to its calls and the records the fake pkexec leaves in log_. Members are built in
// declaration order, so root_ has to stay ahead of resources_ and log_, which take their paths
// from it. app_ comes last and is therefore destroyed first, while the directory its program uses
// is still there.
class SystemPackagesE2e : public ::testing::Test {
protected:
    // The program after an install that stopped for two system packages.
    HeadlessApp& needing_elevation(const std::string& pkexec_scenario) {
        HeadlessOptions options;
        options.env["QUON_LUMORA_RESOURCES"] = resources_.dir.string();
        options.env["FAKE_INSTALL_SCENARIO"] = "need_sudo";
        options.env["FAKE_PKEXEC_SCENARIO"] = pkexec_scenario;
        options.env["FAKE_PKEXEC_LOG"] = log_.string();
        app_ = std::make_unique<HeadlessApp>(options);
        // The install is driven to its NEEDS_ELEVATION answer before the app is handed out. EXPECT
        // is used because an ASSERT returns void and would not compile in a function that returns
        // a reference.
        EXPECT_EQ(app_->call("start_install", std::nullopt, "main", 120s)["err"], "NEEDS_ELEVATION");
        return *app_;
    }

    // Reads the log afresh on every call, one JSON object per line, so it can be polled. Before
    // the log exists the stream fails to open and the result is empty.
    std::vector<Json> pkexec_records(const std::string& event) const {
        std::vector<Json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            auto record = Json::parse(line);
            if (record.value("event", "") == event) out.push_back(record);
        }
        return out;
    }

    TempDir root_{"ql-system-packages"};
    FakeInstallerResources resources_ = make_fake_installer_resources(root_.path());
    fs::path log_ = root_.path() / "pkexec.jsonl";
    const Json packages = Json::array({"libgomp1", "python3-venv"});
    std::unique_ptr<HeadlessApp> app_;
};

TEST_F(SystemPackagesE2e, TheInstallersPackagesAreInstalledThroughPkexec) {
    auto& app = needing_elevation("ok");
    EXPECT_EQ(app.call("install_system_packages", Json{{"packages", packages}}, "main", 60s)["ok"], nullptr);
    const auto calls = pkexec_records("call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], Json::array({"/usr/bin/apt-get", "install", "-y", "--", "libgomp1", "python3-venv"}));
    // A name the installer did not ask for never gets there.
    EXPECT_EQ(app.call("install_system_packages", Json{{"packages", {"curl"}}}, "main", 60s)["err"],
              "The installer did not ask for the system package curl; nothing was installed.");
    // The count is still the one from the first call, so curl was refused before pkexec was
    // started.
    EXPECT_EQ(pkexec_records("call").size(), 1u);
}

TEST_F(SystemPackagesE2e, ADeclineIsAnsweredWithTheCommandToRunByHand) {
    auto& app = needing_elevation("decline");
    EXPECT_EQ(app.call("install_system_packages", Json{{"packages", packages}}, "main", 60s)["err"],
              "The administrator authorization was declined. Run `sudo apt install libgomp1 python3-venv` in a "
              "terminal (without sudo, as root: `su -c 'apt install libgomp1 python3-venv'`), then try again.");
    EXPECT_TRUE(app.wait_stderr("the administrator authorization was dismissed (pkexec exit status: 126)"));
}

TEST_F(SystemPackagesE2e, ACancelEndsAPkexecThatStillWaitsForTheUser) {
    auto& app = needing_elevation("wait");
    // send returns the id without waiting for the answer, which leaves the test free to cancel
    // while the install is pending.
    const int id = app.send("install_system_packages", Json{{"packages", packages}});
    // The "waiting" record shows that pkexec is running and carries the pid checked at the end.
    ASSERT_TRUE(eventually([&] { return !pkexec_records("waiting").empty(); }, 60s)) << app.stderr_text();
    const pid_t pid = pkexec_records("waiting").front()["pid"].get<pid_t>();
    EXPECT_EQ(app.call("cancel_pending_elevation")["ok"], nullptr);
    const Json answer = app.wait_answer(id, 60s);
    EXPECT_EQ(answer["err"],
              "The system package install was canceled. Run `sudo apt install libgomp1 python3-venv` "
              "in a terminal (without sudo, as root: `su -c 'apt install libgomp1 python3-venv'`), then "
              "try again.");
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, so the check also needs pkexec to have been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the waiting pkexec is gone";
}

}  // namespace
}  // namespace quon_lumora::testing
