// A backend left running by a shell that was killed: the next shell's start
// refuses to spawn a second one and keeps the orphan's owner file, its launch
// check adopts the orphan, and its exit stops it.
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/process.hpp"
#include "support/backend_start.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"
#include "support/live_fake.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>

namespace quon_lumora {
namespace {

using testing::HeadlessApp;
using testing::HeadlessOptions;
using testing::Json;
using namespace std::chrono_literals;

TEST(OrphanBackend, IsNeitherOverwrittenNorDoubledButAdoptedByTheNextShell) {
    testing::TempDir home;
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    fake->write_desktop_secret("orphan-secret");
    const auto owner_file = home.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";
    HeadlessOptions options;
    options.home = home.path();

    // The first shell starts a backend and dies without its clean-up.
    pid_t orphan = 0;
    std::uint16_t port = 0;
    {
        HeadlessApp crashed(options);
        port = testing::start_managed_backend(crashed);
        ASSERT_NE(port, 0);
        auto owner = ownership::desktop_backend_owner::read_metadata(owner_file);
        ASSERT_TRUE(owner && *owner);
        orphan = static_cast<pid_t>((*owner)->backend_pid);
        crashed.signal(SIGKILL);
        ASSERT_TRUE(crashed.wait_exit());
    }
    struct KillOnExit {
        pid_t group;
        ~KillOnExit() {
            if (posix::process_group_has_live_members(group)) ::kill(-group, SIGKILL);
        }
    } guard{orphan};
    ASSERT_TRUE(posix::process_group_has_live_members(orphan));
    const auto left = testing::read_text(owner_file);

    HeadlessApp next(options);
    auto refused = next.call("start_managed_server", Json{{"port", testing::fake_backend::free_loopback_port()}});
    EXPECT_EQ(refused["err"],
              fmt::format("A Vireth Lumora backend that this app does not control is still running (pid {}, port {}). "
                          "Quit and reopen Vireth Lumora to use it, or end that process, then start the backend again.",
                          orphan, port));
    EXPECT_EQ(testing::read_text(owner_file), left);
    // One serving call of the tool: the orphan's own.
    std::size_t serves = 0;
    for (const auto& call : fake->records("call")) serves += call.at("argv").size() == 6;
    EXPECT_EQ(serves, 1u);

    // The launch check proves it ours and adopts it; from then on the shell
    // holds it.
    auto preflight = next.call("desktop_preflight", std::nullopt, "main", 60s);
    ASSERT_TRUE(preflight.contains("ok")) << preflight.dump();
    EXPECT_EQ(preflight["ok"]["disposition"], "owned_ready") << preflight.dump();
    EXPECT_EQ(preflight["ok"]["port"], port);
    EXPECT_EQ(next.call("start_managed_server", Json{{"port", port}})["err"], "Backend is already running.");

    next.close_stdin();
    ASSERT_TRUE(next.wait_exit());
    EXPECT_TRUE(next.stderr_text().find(fmt::format("Stopping adopted desktop-owned backend on exact port {} (pid {})",
                                                    port, orphan)) != std::string::npos)
        << next.stderr_text();
    EXPECT_TRUE(testing::live_fake::wait_port_closed(port));
    EXPECT_FALSE(std::filesystem::exists(owner_file));
}

}  // namespace
}  // namespace quon_lumora
