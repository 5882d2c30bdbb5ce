// Folders and files made with exact modes whatever the umask.
#include "platform/posix/modes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace quon_lumora::posix {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

// Exercises the two posix helpers that create folders and open files with an exact mode, reading
// each result back from disk. The fixture clears the umask around each test, so the modes seen are
// the ones the helpers asked for, with no bits stripped on the way. Modes are read with lstat,
// which describes a link itself; a path that cannot be read gives 0, which fails each comparison
// here.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class NoUmask : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so the old value is kept for TearDown; without that,
    // later tests would run with 0.
    void SetUp() override { saved_ = ::umask(0); }
    void TearDown() override { ::umask(saved_); }
    TempDir dir;

private:
    mode_t saved_ = 022;
};

TEST_F(NoUmask, FoldersGetTheirModesAndExistingOnesKeepTheirs) {
    ASSERT_EQ(::mkdir((dir.path() / "kept").c_str(), 0751), 0);
    const fs::path deep = dir.path() / "kept" / "a" / "b" / "autostart";
    ASSERT_TRUE(create_directories_with_modes(deep, 0755));
    EXPECT_EQ(mode_of(dir.path() / "kept"), 0751u);
    // Only the last folder takes the requested 0755; the parents made on the way get 0700.
    EXPECT_EQ(mode_of(dir.path() / "kept" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "kept" / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(deep), 0755u);
    // Again: nothing to make, nothing changed; a trailing slash names the same.
    ASSERT_TRUE(create_directories_with_modes(deep.string() + "/", 0700));
    // The second call asked for 0700, so an unchanged 0755 shows that an existing folder is not
    // chmodded.
    EXPECT_EQ(mode_of(deep), 0755u);

    // A link to a folder is the user's layout; a file in the way is refused.
    fs::create_directory_symlink(deep, dir.path() / "linked");
    EXPECT_TRUE(create_directories_with_modes(dir.path() / "linked", 0700));
    write_text(dir.path() / "file", "x");
    auto refused = create_directories_with_modes(dir.path() / "file" / "sub", 0700);
    ASSERT_FALSE(refused);
    refused = create_directories_with_modes(dir.path() / "file", 0700);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (dir.path() / "file").string() + " is not a directory");
}

TEST_F(NoUmask, OnlyAFileTheOpenCreatesGetsTheMode) {
    const fs::path made = dir.path() / "made.log";
    auto fd = open_with_mode(made, O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(mode_of(made), 0600u);

    const fs::path existing = dir.path() / "existing.log";
    write_text(existing, "kept\n");
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    fd = open_with_mode(existing, O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(mode_of(existing), 0640u);

    // Never through a link, dangling or not.
    fs::create_symlink(existing, dir.path() / "link.log");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.log");
    EXPECT_FALSE(open_with_mode(dir.path() / "link.log", O_WRONLY | O_APPEND | O_CREAT, 0600));
    EXPECT_FALSE(open_with_mode(dir.path() / "dangling.log", O_WRONLY | O_APPEND | O_CREAT, 0600));
    // O_CREAT followed through a dangling link would create its target, so the refusal must also
    // leave that target absent.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

}  // namespace
}  // namespace quon_lumora::posix
