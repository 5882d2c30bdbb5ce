// The shell ends while a stop of its backend is still at work: the stop has
// taken the child out of the record and sent SIGTERM, which this backend
// ignores. Whatever the way out, the shell must not leave the child running
// with its owner file behind, where no later shell could adopt or replace it.
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/process.hpp"
#include "support/backend_start.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <functional>

namespace quon_lumora {
namespace {

using testing::fake_backend::free_loopback_port;
using testing::HeadlessApp;
using testing::HeadlessOptions;
using testing::Json;
using namespace std::chrono_literals;

enum class StopBy { StopCommand, Watchdog };
enum class ExitBy { MenuQuit, Sigterm, EndOfInput };

struct ExitCase {
    const char* name;
    StopBy stop;
    ExitBy exit;
};

class ExitDuringStop : public ::testing::TestWithParam<ExitCase> {
protected:
    void TearDown() override {
        // Never leave a backend of a failed case behind.
        if (backend_pid_ > 0 && posix::process_group_has_live_members(backend_pid_)) ::kill(-backend_pid_, SIGKILL);
    }

    std::filesystem::path owner_file() const {
        return home_.path() / ".morvane" / "lumora" / "run" / "desktop_backend.json";
    }

    testing::TempDir home_;
    pid_t backend_pid_ = 0;
};

TEST_P(ExitDuringStop, LeavesNoBackendAndNoOwnerFile) {
    const auto& c = GetParam();
    auto fake = testing::fake_backend::install_fake_backend(home_.path());
    ASSERT_TRUE(fake) << fake.error();
    const Json serve = {{"ignore_sigterm", true}};
    // The watchdog's stop is made long (50 polls a second apart), so the
    // way out surely comes while it runs.
    Json timings = {{"watchdog_interval_ms", 60000}};
    if (c.stop == StopBy::Watchdog)
        timings = {{"watchdog_interval_ms", 100}, {"watchdog_grace_ms", 120000}, {"stop_poll_interval_ms", 1000}};
    fake->write_scenario(Json{{"serve", serve}});
    HeadlessOptions options;
    options.home = home_.path();
    options.env["QUON_LUMORA_TEST_TIMINGS"] = timings.dump();
    HeadlessApp app(options);

    ASSERT_NE(testing::start_managed_backend(app), 0);
    auto owner = ownership::desktop_backend_owner::read_metadata(owner_file());
    ASSERT_TRUE(owner && *owner);
    backend_pid_ = static_cast<pid_t>((*owner)->backend_pid);

    if (c.stop == StopBy::StopCommand) {
        app.send("stop_server");
    } else {
        // Two of the watchdog's probes after the validation: the first was
        // answered healthy, which ends its start-up grace. From now on the
        // backend fails its checks and the watchdog stops it.
        auto liveness_probes = [&] {
            std::size_t n = 0;
            for (const auto& r : fake->records("request")) n += r.value("path", "") == "/api/liveness";
            return n;
        };
        const auto validated = liveness_probes();
        ASSERT_TRUE(testing::eventually([&] { return liveness_probes() >= validated + 2; }, 60s));
        fake->write_scenario(Json{{"serve", serve}, {"routes", {{"/api/liveness", {{"status", 500}}}}}});
    }
    ASSERT_TRUE(app.wait_stderr(fmt::format("Stopping spawned backend process group (pid {})", backend_pid_), 60s))
        << app.stderr_text();
    // The stop command's own SIGKILL comes 5 s after its SIGTERM; the
    // watchdog's, made slow, 50 s after.
    if (c.stop == StopBy::Watchdog) {
        ASSERT_TRUE(posix::process_group_has_live_members(backend_pid_));
    }

    switch (c.exit) {
        case ExitBy::MenuQuit: app.send_line(R"({"control":"menu","id":"app-quit"})"); break;
        case ExitBy::Sigterm: app.signal(SIGTERM); break;
        case ExitBy::EndOfInput: app.close_stdin(); break;
    }
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), std::optional<int>(c.exit == ExitBy::Sigterm ? 143 : 0)) << status->to_string();

    // The exit finished the stop it cut short: nothing of the backend is
    // left, and neither is its owner file.
    EXPECT_FALSE(posix::process_group_has_live_members(backend_pid_)) << app.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(owner_file())) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitDuringStop,
    ::testing::Values(ExitCase{"stop_command_then_menu_quit", StopBy::StopCommand, ExitBy::MenuQuit},
                      ExitCase{"stop_command_then_sigterm", StopBy::StopCommand, ExitBy::Sigterm},
                      ExitCase{"stop_command_then_end_of_input", StopBy::StopCommand, ExitBy::EndOfInput},
                      ExitCase{"watchdog_stop_then_menu_quit", StopBy::Watchdog, ExitBy::MenuQuit},
                      ExitCase{"watchdog_stop_then_sigterm", StopBy::Watchdog, ExitBy::Sigterm}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora
