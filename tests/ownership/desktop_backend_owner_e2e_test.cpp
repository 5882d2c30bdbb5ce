// The start-up steps that touch ownership: the install root id is made once
// the tool is installed, and both steps only warn when they cannot run.
#include "backend/managed_cli.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/managed.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora {
namespace {

using testing::TempDir;

// Points the app at the test's own home, so the state files it reads and writes are the ones the
// test prepares and inspects.
testing::HeadlessOptions options_for(const std::filesystem::path& home) {
    testing::HeadlessOptions options;
    options.home = home;
    return options;
}

// Any answer means the set-up hook has run: it runs before the loop reads.
void wait_until_running(testing::HeadlessApp& app) {
    auto answer = app.call("get_close_to_tray");
    // A failed assertion here leaves only this helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(answer.contains("ok") || answer.contains("err")) << answer.dump();
}

// The tool is put in place before the app starts, because the id is made during start-up.
TEST(OwnershipStartup, InstalledToolGetsItsInstallIdAtStart) {
    TempDir home;
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
    testing::HeadlessApp app(options_for(home.path()));
    // Without this wait the id could be read before the start-up step has written it.
    wait_until_running(app);
    auto id = ownership::desktop_backend_owner::read_expected_lumora_root_id(home.path());
    ASSERT_TRUE(id.has_value());
    // Closing its input lets the app end. Its error output is searched only after the exit, when
    // no more warnings can arrive.
    app.close_stdin();
    ASSERT_TRUE(app.wait_exit());
    EXPECT_EQ(app.stderr_text().find("Desktop backend ownership id unavailable"), std::string::npos);
    EXPECT_EQ(app.stderr_text().find("Legacy staged update cleanup deferred"), std::string::npos);
}

// A missing tool is a normal state: no id file appears, and no warning either.
TEST(OwnershipStartup, NoToolNoId) {
    TempDir home;
    testing::HeadlessApp app(options_for(home.path()));
    wait_until_running(app);
    EXPECT_FALSE(std::filesystem::exists(ownership::desktop_backend_owner::managed_lumora_root_id_path(home.path())));
    app.close_stdin();
    ASSERT_TRUE(app.wait_exit());
    EXPECT_EQ(app.stderr_text().find("Desktop backend ownership id unavailable"), std::string::npos);
}

TEST(OwnershipStartup, HeldLockAndBadIdOnlyWarn) {
    TempDir home;
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
    const auto id_path = ownership::desktop_backend_owner::managed_lumora_root_id_path(home.path());
    std::filesystem::create_directories(id_path.parent_path());
    testing::write_text(id_path, "NOT-AN-ID");
    // The guard lives until the end of the test, so the runtime lock stays held through the app's
    // whole run and the cleanup step finds it busy.
    auto guard = backend::acquire_lumora_runtime_launch_guard_in(home.path() / ".morvane" / "lumora");
    ASSERT_TRUE(guard) << guard.error().text;

    testing::HeadlessApp app(options_for(home.path()));
    EXPECT_TRUE(app.wait_stderr(std::string("Legacy staged update cleanup deferred: ") +
                                std::string(backend::runtime_lock_busy_text)));
    // Waits for the text instead of checking once, as the app writes it at a moment of its own.
    EXPECT_TRUE(app.wait_stderr("Desktop backend ownership id unavailable: the desktop ownership id at " +
                                id_path.string() + " is not 64 lowercase hex characters"));
    wait_until_running(app);
    // The malformed id is reported but left as it was, neither repaired nor replaced.
    EXPECT_EQ(testing::read_text(id_path), "NOT-AN-ID");
    app.close_stdin();
    ASSERT_TRUE(app.wait_exit());
}

// Nested state files that once crashed every start: the owner file, the
// window state and the capability cache, 48,000 levels each.
TEST(OwnershipStartup, DeeplyNestedStateFilesAreTreatedAsUnreadable) {
    TempDir home;
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
    // The brackets balance, so this is well-formed JSON of 96,000 bytes, and the depth is the only
    // thing wrong with it.
    const std::string deep = std::string(48'000, '[') + std::string(48'000, ']');
    const auto owner_file = ownership::desktop_backend_owner::metadata_path(home.path());
    ASSERT_TRUE(owner_file);
    const std::vector<std::filesystem::path> files = {
        *owner_file,
        home.path() / ".config" / "ai.quon.lumora" / ".window-state.json",
        home.path() / ".morvane" / "lumora" / std::string(ownership::preflight::managed::capability_cache_file),
    };
    for (const auto& file : files) {
        std::filesystem::create_directories(file.parent_path());
        testing::write_text(file, deep);
    }
    testing::HeadlessApp app(options_for(home.path()));
    wait_until_running(app);
    app.close_stdin();
    auto status = app.wait_exit();
    ASSERT_TRUE(status);
    // A crash would also end the process, so the exit code is checked and not just the exit.
    EXPECT_EQ(status->code(), 0);
    auto owner = ownership::desktop_backend_owner::read_metadata(*owner_file);
    // Accepts both a read error and an empty result; what must not come back is an owner.
    EXPECT_FALSE(owner && owner->has_value());
    EXPECT_FALSE(ownership::preflight::managed::parse_desktop_capability(deep));
}

}  // namespace
}  // namespace quon_lumora
