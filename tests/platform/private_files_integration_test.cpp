// Files the shell writes under the user's folders: links are not followed
// where they would redirect a write, and modes do not depend on the umask.
#include "main/config_files.hpp"
#include "main/log_file.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/framework/xdg_autostart.hpp"
#include "platform/posix/files.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quon_lumora {
namespace {

namespace fs = std::filesystem;
namespace owner = ownership::desktop_backend_owner;
using testing::TempDir;

// Plants links and a FIFO at paths the program is about to use, then checks that the write is
// refused or the link replaced, and that the link's target stays as it was. The owner tests first
// install the fake backend, then make a pending owner and activate it, which writes the owner file
// in the run folder by way of a temporary. The last test clears the umask and checks the modes of
// what gets created. Modes are read with lstat, so a link would report its own mode and not its
// target's.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets the umask for the test and restores the old one.
struct ScopedUmask {
    // umask sets the new mask and returns the previous one, so this single call both saves and
    // changes it.
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST(PrivateFiles, LinkedRunFolderIsRefusedAndNothingLandsWhereItPoints) {
    TempDir home;
    TempDir elsewhere;
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
    const fs::path lumora = home.path() / ".morvane" / "lumora";
    fs::create_directories(lumora);
    // The folder itself is the link here, so a write to any name under run would land in
    // elsewhere.
    fs::create_directory_symlink(elsewhere.path(), lumora / "run");

    auto pending = owner::new_pending_owner(home.path());
    ASSERT_TRUE(pending) << pending.error();
    auto state = owner::activate_owner(*pending, 8888, 1, static_cast<std::uint32_t>(::getpid()), home.path());
    EXPECT_FALSE(state);
    // A failed result alone would not show that nothing was written first; the empty folder also
    // rules out a leftover temporary.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// The owner file's temporary has a name anyone can foresee (it carries the
// pid): a link planted there is replaced, never written through, and a FIFO
// there is refused with a text that names it.
class OwnerTemporary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));
        fs::create_directories(run);
    }
    // A failure to make the pending owner comes back through the same Result as a failed
    // activation, so the tests have one value to judge, and its error text tells the two apart.
    Result<owner::BackendOwnerState> activate() {
        auto pending = owner::new_pending_owner(home.path());
        if (!pending) return fail(pending.error());
        return owner::activate_owner(*pending, 8888, 1, static_cast<std::uint32_t>(::getpid()), home.path());
    }
    TempDir home;
    TempDir elsewhere;
    // Members are initialised in the order they are declared: home must stay above run, and run
    // above temp, since each path is built from the one before.
    const fs::path run = home.path() / ".morvane" / "lumora" / "run";
    // Activation runs inside this test process, so its temporary carries this pid; a file planted
    // under any other name would never be met.
    const fs::path temp = run / fmt::format(".desktop_backend.{}.tmp", ::getpid());
};

TEST_F(OwnerTemporary, APlantedLinkIsNotWrittenThrough) {
    const fs::path target = elsewhere.path() / "victim";
    testing::write_text(target, "untouched");
    // 0644 differs from the 0600 that owner files get, so a chmod that went through the link would
    // show up below.
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, temp);
    auto state = activate();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(testing::read_text(target), "untouched");
    EXPECT_EQ(mode_of(target), 0644u);
    // symlink_status does not follow links, so a link moved into place as the owner file would
    // fail this check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run / "desktop_backend.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(OwnerTemporary, AFifoIsRefusedWithTheTemporarysName) {
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    auto state = activate();
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().find(temp.string() + ": not a regular file"), std::string::npos) << state.error();
    // The refusal comes before anything is put under the final name, so no partial owner file is
    // left behind.
    EXPECT_FALSE(fs::exists(run / "desktop_backend.json"));
}

TEST(PrivateFiles, LinkedLogFileIsNotAppendedTo) {
    TempDir dir;
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "victim";
    testing::write_text(target, "untouched");
    // open_log_file is given only the folder, so the link has to bear the log's own name to be
    // met.
    fs::create_symlink(target, dir.path() / "tauri.log");
    EXPECT_FALSE(main::open_log_file(dir.path()).has_value());
    EXPECT_EQ(testing::read_text(target), "untouched");
}

TEST(PrivateFiles, LinkedInstallIdLockKeepsItsTargetsMode) {
    TempDir home;
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "shared";
    testing::write_text(target, "");
    fs::permissions(target, fs::perms(0644));
    const fs::path id = home.path() / "share" / "lumora_install_id";
    fs::create_directories(id.parent_path());
    fs::create_symlink(target, id.parent_path() / ".lumora_install_id.lock");
    (void)owner::ensure_lumora_root_id_at(id, true);
    // Whether an id was obtained is not judged; the target must keep 0644 even though the lock's
    // path leads to it.
    EXPECT_EQ(mode_of(target), 0644u);
}

TEST(PrivateFiles, ModesHoldUnderAnOpenUmask) {
    // With a mask of 0 no bits are stripped: a file created with 0666 would show as 0666 here,
    // where a usual mask of 022 would turn it into 0644. Declared first, it is undone last, after
    // the folder is removed.
    ScopedUmask open_mask(0);
    TempDir home;
    ASSERT_TRUE(testing::fake_backend::install_fake_backend(home.path()));

    const fs::path config = home.path() / ".config" / "ai.quon.lumora";
    ASSERT_TRUE(main::create_config_dir(config));
    EXPECT_EQ(mode_of(config), 0700u);

    auto pending = owner::new_pending_owner(home.path());
    ASSERT_TRUE(pending) << pending.error();
    auto state = owner::activate_owner(*pending, 8888, 1, static_cast<std::uint32_t>(::getpid()), home.path());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(mode_of(state->path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(state->path), 0600u);

    // A file written whole without a mode of its own is private too.
    const fs::path plain = home.path() / "plain.json";
    ASSERT_TRUE(posix::write_file_atomic(plain, "{}"));
    EXPECT_EQ(mode_of(plain), 0600u);

    const fs::path autostart_home = home.path() / "xdg";
    // This must be set before the entry is enabled, so that the entry lands under the temporary
    // home and not in the real user's configuration.
    testing::fake_backend::ScopedEnv xdg("XDG_CONFIG_HOME", autostart_home.string());
    platform::XdgAutostart autostart;
    autostart.configure({"Vireth Lumora", "/usr/bin/quon-lumora", {"--hidden"}});
    ASSERT_TRUE(autostart.enable());
    auto entry = autostart.entry_path();
    ASSERT_TRUE(entry) << entry.error();
    // Unlike the owner file, the autostart entry is readable by everyone, yet still writable by
    // its owner alone.
    EXPECT_EQ(mode_of(*entry), 0644u);
}

}  // namespace
}  // namespace quon_lumora
