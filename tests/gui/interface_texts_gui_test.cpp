// The interface in the real window under Xvfb, read as its user reads it:
// after a crash, while a sign-in whose browser cannot be opened waits, and on
// the install screen in the fixed 760x560 window.
#include "ownership/desktop_backend_owner.hpp"
#include "support/account_fake.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_installer.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real program as a HeadlessApp with a probe script per test, and compares the JSON
// reports that arrive on the program's stderr behind a marker. The probe reports what the page
// shows, while the test plays the world outside it: it kills the backend, stands in for the
// browser or supplies a fake installer. Fakes, directories and environment have to be ready before
// the HeadlessApp is constructed, since the options are handed over there. Where a test goes
// through several phases, it waits for one phase's report before it causes the next.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Asks for an orderly end and accepts whatever exit status comes within 30 seconds; only a missing
// status fails the test, with the log as its message. A failed ASSERT earlier in a test returns
// before this call.
void stop(HeadlessApp& app) {
    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(30));
    EXPECT_TRUE(status) << app.stderr_text();
}

TEST(InterfaceTextsGui, ACrashIsNamedAlikeInTheHeadlineAndTheErrorAndItsPortGoes) {
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    // The page asks for port 8888; the fake takes one the system picks.
    fake->write_scenario(Json{{"serve", {{"bind_port", 0}}}});

    auto options = gui_probe_options("interface_crash_probe.js");
    // The same directory the fake backend was installed under, so that the program started here
    // finds that one.
    options.home = home.path();
    HeadlessApp app(options);
    auto running = page_report(app, "[webview] QUON_CRASH_PROBE_RUNNING ", std::chrono::seconds(150));
    ASSERT_TRUE(running.has_value()) << "the page never ran the backend; log:\n" << app.stderr_text();
    // Only the host is compared, because the fake binds port 0 and the number differs from run to
    // run.
    EXPECT_TRUE((*running)["port"].get<std::string>().starts_with("127.0.0.1:")) << running->dump();
    EXPECT_EQ((*running)["state"], "The backend is running.");
    EXPECT_EQ((*running)["disposition"], "The installed backend was found.");

    // The pid comes from the owner file, so the signal hits the backend and not the window's own
    // process. Reading can fail, or succeed without finding metadata, hence the two checks before
    // the double dereference below.
    auto owner = ownership::desktop_backend_owner::read_metadata(fake->lumora / "run" / "desktop_backend.json");
    ASSERT_TRUE(owner && *owner) << "no owner file";
    // SIGKILL cannot be caught, so the backend gets no chance to exit in order and ends by signal
    // 9, the cause the error text has to name.
    ASSERT_EQ(::kill(static_cast<pid_t>((**owner).backend_pid), SIGKILL), 0);

    // The space that ends the marker matters: without it, the earlier QUON_CRASH_PROBE_RUNNING
    // line would match as well.
    const Json report = probe_report(app, "[webview] QUON_CRASH_PROBE ", std::chrono::seconds(150));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["state"], "The backend stopped unexpectedly.");
    EXPECT_TRUE(contains(report["error"], "stopped unexpectedly (signal: 9 (SIGKILL))")) << report.dump();
    EXPECT_FALSE(contains(report["error"], "could not be started")) << report.dump();
    EXPECT_EQ(report["port"], "");
    EXPECT_EQ(report["disposition_shown"], false);
    EXPECT_EQ(report["start_enabled"], true);
    stop(app);
}

TEST(InterfaceTextsGui, ABrowserThatCannotOpenShowsTheAddressWhileTheSignInWaitsForIt) {
    TempDir root("ql-texts-browser");
    // An opener that fails the way xdg-open does without a browser to hand
    // the link to: exit status 3.
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    const fs::path opened = root.path() / "opened.txt";
    {
        // The inner block closes the stream before the program starts. An unflushed script would
        // be incomplete, and Linux refuses to execute a file that is still open for writing.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\nexit 3\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    account_fake::AccountFake service;

    auto options = gui_probe_options("interface_sign_in_probe.js");
    // The fake's directory comes first, so it shadows an installed xdg-open while other commands
    // are still found.
    options.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    options.env["QUON_LUMORA_ACCOUNT_SERVICE_URL"] = service.base_url();
    options.env["QUON_LUMORA_ACCOUNT_CLIENT_KEY"] = std::string(account_fake::TEST_CLIENT_KEY);
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_SIGN_IN_PROBE ", std::chrono::seconds(150));
    ASSERT_FALSE(report.is_null());

    std::ifstream log(opened);
    std::string url;
    std::getline(log, url);
    // An ASSERT, since the address is visited twice further down. If the opener never ran, the
    // line read is empty and the test ends here.
    ASSERT_TRUE(url.starts_with(service.base_url() + "/auth/v1/authorize?provider=google&redirect_to=")) << url;
    const std::string error = report["error"];
    EXPECT_TRUE(error.starts_with("Could not open the browser: ")) << error;
    EXPECT_TRUE(contains(error, "status 3")) << "the opener's exit status is not named: " << error;
    EXPECT_TRUE(contains(error, "this sign-in waits for it")) << error;
    EXPECT_EQ(report["address_shown"], true);
    // The address on show is the very one the opener was given, so opening it by hand continues
    // this sign-in and not another.
    EXPECT_EQ(report["address"], url);
    EXPECT_EQ(report["state"], "Finish signing in in your browser.");
    EXPECT_EQ(report["sign_in_shown"], false);
    EXPECT_EQ(report["cancel_shown"], true);
    EXPECT_EQ(report["copy"], "Copied");
    // Well within the ten minutes a sign-in may wait for its browser.
    EXPECT_LT(report["seconds"].get<double>(), 30.0);

    // The service refuses the code the address brought back: the block says
    // so beside Cancel, and the sign-in waits on.
    service.set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    // The failure is set before the visit, so the code this visit brings back already meets it;
    // the other way round, the sign-in could succeed first.
    auto refused_visit = account_fake::follow_authorize(url);
    ASSERT_TRUE(refused_visit) << refused_visit.error();
    const Json refused = probe_report(app, "[webview] QUON_SIGN_IN_REFUSED_PROBE ", std::chrono::seconds(150));
    ASSERT_FALSE(refused.is_null());
    EXPECT_EQ(refused["error"],
              "The account service refused the code your browser brought back (503 Service "
              "Unavailable). This sign-in goes on waiting: sign in again in the browser, or cancel it.");
    EXPECT_EQ(refused["error_shown"], true);
    EXPECT_EQ(refused["state"], "Finish signing in in your browser.");
    EXPECT_EQ(refused["cancel_shown"], true);

    // The address, opened by hand once more, signs in.
    service.set_scenario(Json::object());
    // The same address as in the refused visit: the refusal must not have used up the waiting
    // sign-in.
    auto visit = account_fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    const Json done = probe_report(app, "[webview] QUON_SIGN_IN_DONE_PROBE ", std::chrono::seconds(150));
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["name"], "Ana Souza");
    EXPECT_EQ(done["address_shown"], false);
    EXPECT_EQ(done["error_shown"], false);
    EXPECT_EQ(done["cancel_shown"], false);
    stop(app);
}

TEST(InterfaceTextsGui, TheInstallScreenShowsWordsNotMarkersAndEveryPanelIsReachable) {
    TempDir root("ql-texts-install");
    auto resources = make_fake_installer_resources(root.path());
    HeadlessOptions options = gui_probe_options("interface_install_probe.js");
    options.env["QUON_LUMORA_RESOURCES"] = resources.dir.string();
    options.env["FAKE_INSTALL_SCENARIO"] = "need_sudo";
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_INSTALL_TEXTS_PROBE ", std::chrono::seconds(200));
    ASSERT_FALSE(report.is_null());

    // The overlap and reachability results below count only for a page of this size.
    EXPECT_EQ(report["viewport"], (Json{{"width", 760}, {"height", 560}}));
    // Where a backend comes from, before Install is pressed.
    EXPECT_EQ(report["disposition"],
              "\u201cInstall backend\u201d installs it from the backend's install.sh and backend-wheel/, put in your "
              "or the admin's resource folder of this app, or in the folder QUON_LUMORA_RESOURCES names.");
    EXPECT_EQ(report["state"], "System packages are needed to continue.");
    EXPECT_EQ(report["steps"], Json::array({"Checking system packages"}));
    EXPECT_EQ(report["packages"], Json::array({"libgomp1", "python3-venv"}));
    const auto& log = report["log"];
    for (const auto& line : log) EXPECT_FALSE(contains(line, "[TAURI:")) << log.dump();
    for (const char* line : {"Step: Checking system packages", "System packages needed: libgomp1, python3-venv"}) {
        // Compares whole log entries, so a line with anything added before or after these words
        // does not pass.
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << " in " << log.dump();
    }
    EXPECT_EQ(report["overlaps"], Json::array()) << report.dump();
    // Keeps the empty "unreachable" list below from passing merely because the probe found hardly
    // any panels to check.
    EXPECT_GE(report["panels"].get<int>(), 5) << report.dump();
    EXPECT_EQ(report["unreachable"], Json::array()) << report.dump();
    // The cause in one sentence; the command once, in its copy box, with
    // the root alternative for a system without sudo.
    EXPECT_EQ(report["approval_error"], "The administrator authorization was declined.");
    EXPECT_EQ(report["install_offered_again"], true);
    EXPECT_EQ(report["manual_shown"], true);
    EXPECT_EQ(report["manual_command"], "sudo apt install libgomp1 python3-venv");
    EXPECT_EQ(report["manual_root"], "Without sudo, run it as root instead: su -c 'apt install libgomp1 python3-venv'");
    const std::string shown = report["shown_text"];
    EXPECT_FALSE(contains(shown, "`")) << shown;
    const auto first = shown.find("sudo apt install libgomp1");
    EXPECT_NE(first, std::string::npos) << shown;
    // Searches again from one past the first hit. The root alternative reads "su -c 'apt install",
    // so it does not count as a second one. If the first search found nothing, npos + 1 wraps to 0
    // and this search finds nothing either, leaving the check above to fail alone.
    EXPECT_EQ(shown.find("sudo apt install libgomp1", first + 1), std::string::npos) << shown;
    EXPECT_EQ(report["manual_copy"], "Copied.");
    stop(app);
}

}  // namespace
}  // namespace quon_lumora::testing
