// The launch reconciles what a background update left, under the runtime
// launch lock; a lock held elsewhere defers it with a warning.
#include "platform/posix/files.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// The journal without a confirmation marks an update that was never proven to work, so the launch
// must put the old copy back. This goes through the real program with a home of its own.
TEST(StagedUpdateAtLaunch, RestoresThePreviousRuntimeBeforeTheInterfaceAsks) {
    TempDir home("ql-staged-home");
    const fs::path lumora = home.path() / ".morvane" / "lumora";
    write_text(lumora / ".update-prev" / "PENDING.json", R"({"previous_entries":["morvane_lumora"]})");
    write_text(lumora / ".update-prev" / "morvane_lumora" / "copy", "old");
    write_text(lumora / "morvane_lumora" / "copy", "new");
    write_text(lumora / ".update-failed.json", "{}");

    HeadlessOptions options;
    options.home = home.path();
    HeadlessApp app(options);
    // Any answer means the set-up hook, which reconciles, has run.
    ASSERT_TRUE(app.call("get_close_to_tray").contains("ok"));
    // The old copy has moved back into place, and both the backup and the failure marker are gone.
    EXPECT_EQ(read_text(lumora / "morvane_lumora" / "copy"), "old");
    EXPECT_FALSE(fs::exists(lumora / ".update-prev"));
    EXPECT_FALSE(fs::exists(lumora / ".update-failed.json"));
}

TEST(StagedUpdateAtLaunch, LockHeldElsewhereDefersWithAWarning) {
    TempDir home("ql-staged-home");
    const fs::path lumora = home.path() / ".morvane" / "lumora";
    write_text(lumora / ".update-prev" / "PENDING.json", R"({"previous_entries":["morvane_lumora"]})");
    write_text(lumora / ".update-prev" / "morvane_lumora" / "copy", "old");
    write_text(lumora / "morvane_lumora" / "copy", "new");
    // Stands in for an installation that is running. The lock must be held before the program
    // starts and is released only after it, since it is declared first.
    auto lock = posix::try_lock_exclusive(lumora / ".lumora-runtime.lock");
    ASSERT_TRUE(lock);

    HeadlessOptions options;
    options.home = home.path();
    HeadlessApp app(options);
    // The warning also tells the test that the decision has been made; looking at the files
    // earlier would prove nothing.
    EXPECT_TRUE(
        app.wait_stderr("Legacy staged update cleanup deferred: Vireth Lumora installation is modifying "
                        "the managed environment."));
    // Nothing moved and the journal is still there, so a later launch can decide.
    EXPECT_EQ(read_text(lumora / "morvane_lumora" / "copy"), "new");
    EXPECT_TRUE(fs::exists(lumora / ".update-prev" / "PENDING.json"));
}

}  // namespace
}  // namespace quon_lumora::testing
