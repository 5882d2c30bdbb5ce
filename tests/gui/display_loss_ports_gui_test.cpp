// The GTK program loses its display while a backend it started itself runs:
// the page's launch check finds the managed install and starts it, then the
// X server the program runs on (one of the test's own) ends. The program
// stops the backend's whole process group with the clean-up a quit runs,
// says so in its log, and exits; the backend's record goes with it.
// The page's own launch check looks at the fixed backend ports, which must
// hold no other test's backend: hence a ports test.
#include "gui/own_x_server.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace quon_lumora::testing {
namespace {

TEST(DisplayLossSpawnedGui, TheEndOfTheDisplayStopsTheBackendTheProgramStarted) {
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    // The page starts its backend on the managed port; the fake binds a
    // port of the system's choice instead and announces that one.
    fake->write_scenario({{"serve", {{"bind_port", 0}}}});
    const auto record = home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";

    OwnXServer x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HeadlessApp app(x.program_options(home.path()));
    ASSERT_TRUE(app.wait_stderr("start_managed_server spawned generation=", std::chrono::seconds(120)))
        << app.stderr_text();
    // Running once its port is validated and recorded.
    std::optional<backend::DesktopBackendMetadata> started;
    ASSERT_TRUE(eventually(
        [&] {
            auto read = ownership::desktop_backend_owner::read_metadata(record);
            if (!read || !*read || !(*read)->port) return false;
            started = **read;
            return true;
        },
        std::chrono::seconds(60)))
        << app.stderr_text();
    const auto pid = static_cast<pid_t>(started->backend_pid);
    ASSERT_TRUE(posix::process_alive(pid));

    ASSERT_NO_FATAL_FAILURE(x.end_under(app));
    EXPECT_NE(app.stderr_text().find(fmt::format("Stopping spawned backend process group (pid {})", pid)),
              std::string::npos)
        << app.stderr_text();
    EXPECT_TRUE(eventually([&] { return !posix::process_group_has_live_members(pid); }, std::chrono::seconds(30)))
        << "the backend's process group still runs";
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace quon_lumora::testing
