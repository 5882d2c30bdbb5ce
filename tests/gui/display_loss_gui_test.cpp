// The GTK program loses its display while it supervises a backend: the X
// server it runs on (one of the test's own) ends. The program stops the
// backend with the same clean-up a quit runs, says so in its log, and
// exits; nothing of the backend's is left behind.
#include "gui/own_x_server.hpp"
#include "support/headless_driver.hpp"
#include "support/live_fake.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace quon_lumora::testing {
namespace {

TEST(DisplayLossGui, TheEndOfTheDisplayStopsTheBackendBeforeTheProgramExits) {
    // A backend an earlier run left behind, which the page's launch check
    // adopts: the program then supervises it.
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    fake->write_desktop_secret("gui-display-secret");
    auto earlier = testing::live_fake::start_owned_fake(*fake, 1);
    ASSERT_TRUE(earlier) << earlier.error();
    earlier->state.metadata.app_pid = testing::live_fake::dead_pid();
    earlier->state.metadata.port = earlier->server.port();
    ASSERT_TRUE(earlier->state.write());
    const auto record = home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";
    ASSERT_TRUE(std::filesystem::exists(record));

    OwnXServer x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HeadlessApp app(x.program_options(home.path()));
    ASSERT_TRUE(app.wait_stderr("desktop_preflight completed disposition=OwnedReady", std::chrono::seconds(90)))
        << app.stderr_text();

    ASSERT_NO_FATAL_FAILURE(x.end_under(app));
    EXPECT_NE(app.stderr_text().find(fmt::format("Stopping adopted desktop-owned backend on exact port {} (pid {})",
                                                 earlier->server.port(), earlier->server.pid())),
              std::string::npos)
        << app.stderr_text();
    auto stopped = earlier->server.child().wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(stopped && *stopped) << "the backend still runs";
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace quon_lumora::testing
