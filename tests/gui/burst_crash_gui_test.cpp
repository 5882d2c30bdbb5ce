// The interface under a burst of backend output, in the real window under
// Xvfb: a backend that prints 20,000 lines and dies has its crash shown
// while the page still takes in its lines, and the page's requests for
// events go on after some of them failed.
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace quon_lumora::testing {
namespace {

void stop_burst_app(HeadlessApp& app) {
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30))) << app.stderr_text();
}

TEST(BurstCrashGui, ACrashAfterABurstOfOutputReachesThePageAndTheLogShowsTheTail) {
    TempDir home("ql-burst-home");
    auto fake = fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    const auto go = home.path() / "burst-go";
    fake->write_scenario(Json{{"serve",
                               {{"bind_port", 0},
                                {"flood", {{"lines", 20000}, {"bytes", 200}, {"after", go.string()}}},
                                {"exit_after_ms", 0},
                                {"exit_code", 3}}}});
    auto options = gui_probe_options("burst_crash_probe.js");
    options.home = home.path();
    HeadlessApp app(options);
    ASSERT_TRUE(page_report(app, "[webview] QUON_BURST_READY ", std::chrono::seconds(150))) << app.stderr_text();
    std::ofstream(go) << "go\n";

    const Json report = probe_report(app, "[webview] QUON_BURST_PROBE ", std::chrono::seconds(300));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["state"], "The backend stopped unexpectedly.");
    EXPECT_NE(report["error"].get<std::string>().find("(exit status: 3)"), std::string::npos) << report.dump();
    // The log view keeps its 500 lines, the last the shell's word on the exit.
    EXPECT_EQ(report["log_lines"], 500);
    stop_burst_app(app);
}

TEST(BurstCrashGui, EventsArriveAgainAfterTheRequestsForThemFailed) {
    HeadlessApp app(gui_probe_options("event_retry_probe.js"));
    const Json report = probe_report(app, "[webview] QUON_RETRY_PROBE ", std::chrono::seconds(120));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["received"], Json::array({1, 2, 3}));
    EXPECT_EQ(report["failed"], 3);
    stop_burst_app(app);
}

}  // namespace
}  // namespace quon_lumora::testing
