/*
 * Packs hand-written entry lists into real tar.gz archives, hands them to install_archive and then
 * looks at the disk: at the installed tree and at whatever lies beside it. A refused archive must
 * leave an old tree as it was, or no tree where there was none, and no unpacking remains next to
 * it. The entry policy cases skip the disk and feed entries one by one to place_archive_entry with
 * a shared state, because a link is judged by the links placed before it and a file by the bytes
 * counted so far. The last case asks install_folder_of which folder a program's path belongs to.
 */
#include "install/desktop_updater_install_tree.hpp"

#include "support/release_channel.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::install::desktop_updater {
namespace {

namespace fs = std::filesystem;
using testing::TreeEntry;
using Kind = TreeEntry::Kind;

// Builds a small valid release whose program text carries the marker, so a test can tell which
// release is on disk. The hard link comes last because the file it names must be unpacked first.
// Mode 04755 carries a set-uid bit and one path starts with "./", so the plain install also shows
// how both are normalised. bin/lumora-link is read from bin: its one ".." reaches the top of the
// tree and goes no further.
std::vector<TreeEntry> release_tree(const std::string& marker) {
    return {
        {Kind::Dir, "bin", "", "", 0755},
        {Kind::File, "bin/quon-lumora", "#!/bin/sh\necho " + marker + "\n", "", 04755},
        {Kind::Dir, "share/quon-lumora/resources", "", "", 0755},
        {Kind::File, "./share/quon-lumora/resources/install.sh", "echo install\n", "", 0644},
        {Kind::Symlink, "share/quon-lumora/current", "", "resources"},
        {Kind::Symlink, "bin/lumora-link", "", "../share/quon-lumora/resources/install.sh"},
        {Kind::Hardlink, "bin/quon-lumora-copy", "", "bin/quon-lumora"},
    };
}

// Gives each test its own temp folder with the install folder as a child of it. The child is not
// created here, so a test decides whether an old release exists before it installs.
class InstallTree : public ::testing::Test {
protected:
    // Must stay declared before install_dir, whose initialiser reads it.
    testing::TempDir dir{"ql-install-tree"};
    fs::path install_dir = dir / "app";

    // Runs one archive through the real path: pack, open, install, close, delete. The descriptor
    // is closed here whatever the result, and the result is handed back unexamined so that a test
    // can check either a success or the error text.
    Status install(const std::vector<TreeEntry>& entries) {
        const auto archive = dir / "update.tar.gz";
        testing::write_tar_gz(archive, entries);
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        InstallOptions options;
        options.install_dir = install_dir;
        // The path inside the archive without which it does not count as a release; the README
        // case depends on it.
        options.required_file = "bin/quon-lumora";
        auto result = install_archive(fd, options);
        ::close(fd);
        // The archive lies beside the install folder, so it has to go before leftovers() looks
        // there.
        fs::remove(archive);
        return result;
    }

    // Everything beside the install folder, which must be nothing but it.
    std::vector<std::string> leftovers() {
        // The iterator does not descend, so these are only the direct neighbours, and their order
        // is unspecified. A test that expects more than one name would have to sort them.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path() != install_dir) names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

// The old tree holds a file that the new release does not have. Unpacking over the old tree would
// keep obsolete.txt, so its absence shows that the folder was replaced as a whole.
TEST_F(InstallTree, SwapsTheTreeAndDropsTheOldOne) {
    fs::create_directories(install_dir / "bin");
    testing::write_text(install_dir / "bin/quon-lumora", "old\n");
    fs::create_directories(install_dir / "share/quon-lumora");
    testing::write_text(install_dir / "share/quon-lumora/obsolete.txt", "from the old release\n");

    ASSERT_TRUE(install(release_tree("new")));
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "#!/bin/sh\necho new\n");
    EXPECT_FALSE(fs::exists(install_dir / "share/quon-lumora/obsolete.txt"));
    // Reading goes through the symlink, so this proves both that its target resolves from bin and
    // that the "./share/..." entry landed at the plain path.
    EXPECT_EQ(testing::read_text(install_dir / "bin/lumora-link"), "echo install\n");
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora-copy"), "#!/bin/sh\necho new\n");
    // A folder copied in place of the link would read the same, so the kind is checked too.
    EXPECT_TRUE(fs::is_symlink(install_dir / "share/quon-lumora/current"));
    struct stat info {};
    ASSERT_EQ(::stat((install_dir / "bin/quon-lumora").c_str(), &info), 0);
    // The mask 07777 keeps the set-uid, set-gid and sticky bits in the comparison. With 0777 an
    // installed 04755 would look like 0755 and pass.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits are never installed";
    // Neither the unpacking folder nor the replaced tree may stay behind next to the install
    // folder.
    EXPECT_TRUE(leftovers().empty());
}

// There is no old tree to move out of the way here, so the install has to create the folder
// itself.
TEST_F(InstallTree, InstallsIntoAMissingFolder) {
    ASSERT_TRUE(install(release_tree("first")));
    EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "#!/bin/sh\necho first\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTree, EscapingEntriesRefuseTheWholeArchive) {
    struct Case {
        std::string name;
        TreeEntry bad;
        // Only the start of the message is compared, since the same text serves for several
        // entries.
        std::string error_start;
    };
    // The two relative paths name the same place: "bin/../../escaped.txt" cancels bin with its
    // first ".." and climbs out with the second, just as "../escaped.txt" does at once. The link
    // text "../../.." is read from share, so its first step reaches the top of the tree and the
    // second leaves it. A hard link's target is read from the top of the tree, where a single ".."
    // is already outside.
    const std::vector<Case> cases = {
        {"dot-dot path",
         {Kind::File, "bin/../../escaped.txt", "x", ""},
         "The update archive has an entry outside its tree"},
        {"leading dot-dot",
         {Kind::File, "../escaped.txt", "x", ""},
         "The update archive has an entry outside its tree"},
        {"absolute path",
         {Kind::File, (dir / "escaped.txt").string(), "x", ""},
         "The update archive has an entry outside its tree"},
        {"link climbing out",
         {Kind::Symlink, "share/out", "", "../../.."},
         "The update archive has a link that leaves"},
        {"absolute link",
         {Kind::Symlink, "share/passwd", "", "/etc/passwd"},
         "The update archive has a link that leaves"},
        {"hard link out",
         {Kind::Hardlink, "bin/passwd", "", "../outside.txt"},
         "The update archive has a link that leaves"},
    };
    // A real file for the hard link case to aim at. It also gives leftovers() exactly one name to
    // report.
    testing::write_text(dir / "outside.txt", "outside\n");
    // The old release is set up once, before the loop: each refused install must leave it intact
    // for the next case.
    fs::create_directories(install_dir / "bin");
    testing::write_text(install_dir / "bin/quon-lumora", "old\n");
    for (const auto& c : cases) {
        // A fresh list for each case, or the bad entries of earlier cases would pile up and hide
        // which one was refused.
        auto entries = release_tree("new");
        // In the middle, so earlier entries are already unpacked.
        entries.insert(entries.begin() + 3, c.bad);
        auto installed = install(entries);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_TRUE(installed.error().starts_with(c.error_start)) << c.name << ": " << installed.error();
        EXPECT_EQ(testing::read_text(install_dir / "bin/quon-lumora"), "old\n") << c.name;
        EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.name;
        auto left = leftovers();
        // Exactly the file put there above: no half-unpacked tree remains, although entries before
        // the bad one were already written.
        EXPECT_EQ(left, std::vector<std::string>{"outside.txt"}) << c.name;
    }
}

// Each link stays inside when read word by word, but "hop" is a link to ".",
// so "up/.." is really the folder above the tree.
TEST_F(InstallTree, LinkThroughALinkIsRefused) {
    auto entries = release_tree("new");
    entries.push_back({Kind::Symlink, "share/hop", "", "."});
    // Word by word, from share: "hop" goes down one level, the first ".." returns to share and the
    // second reaches the top, which is inside. Followed for real, "hop" is share itself, so the
    // first ".." is the top and the second is above it.
    entries.push_back({Kind::Symlink, "share/up", "", "hop/../.."});
    entries.push_back({Kind::Symlink, "share/hop2", "", "../share"});
    // The same trick through two links. By words the path goes down three levels and up three.
    // Followed, hop2 and hop both end in share, so the first ".." reaches the top and the other
    // two leave the tree.
    entries.push_back({Kind::Symlink, "out", "", "share/hop2/hop/../../.."});
    auto installed = install(entries);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("The update archive has a link that leaves its tree"))
        << installed.error();
    // No release was installed before, so a refusal must not create the folder either.
    EXPECT_FALSE(fs::exists(install_dir));
    EXPECT_TRUE(leftovers().empty());
}

// A hard link to a symlink is a second symlink with the same text, read
// from the hard link's own folder: "share/quon-lumora/up" -> ".." stays in
// the tree, the same link at the top leaves it.
TEST_F(InstallTree, HardLinkToASymlinkIsCheckedAsASymlink) {
    auto entries = release_tree("new");
    entries.push_back({Kind::Symlink, "share/quon-lumora/up", "", ".."});
    // The symlink's text ".." is read from the top here, where it points above the tree.
    entries.push_back({Kind::Hardlink, "up", "", "share/quon-lumora/up"});
    auto installed = install(entries);
    ASSERT_FALSE(installed);
    // The message names the hard link, not the symlink before it, which is allowed.
    EXPECT_TRUE(installed.error().starts_with("The update archive has a link that leaves its tree: up"))
        << installed.error();
    EXPECT_FALSE(fs::exists(install_dir));
    EXPECT_TRUE(leftovers().empty());

    // The same hard link beside its symlink stays inside and installs.
    entries.back() = {Kind::Hardlink, "share/quon-lumora/up-again", "", "share/quon-lumora/up"};
    // The refused attempt left nothing behind, so this one starts from a missing folder again.
    installed = install(entries);
    ASSERT_TRUE(installed) << installed.error();
    // Reads the link's own text without following it, which shows that the hard link became a
    // symlink and not a copy of the folder.
    EXPECT_EQ(fs::read_symlink(install_dir / "share/quon-lumora/up-again"), "..");
}

// The archive is well formed and its entry stays inside the tree, so only the missing required
// file can refuse it.
TEST_F(InstallTree, AnArchiveWithoutTheProgramIsRefused) {
    auto installed = install({{Kind::File, "README", "not a release\n", ""}});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update archive does not hold bin/quon-lumora.");
    EXPECT_FALSE(fs::exists(install_dir));
}

// Calls install_archive directly, because install() packs a readable archive each time. The file
// has the right ending but is not compressed data, so its content decides and not its name.
TEST_F(InstallTree, GarbageIsNoArchive) {
    testing::write_text(dir / "junk.tar.gz", "<html>not an archive</html>");
    const int fd = ::open((dir / "junk.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    InstallOptions options;
    options.install_dir = install_dir;
    auto installed = install_archive(fd, options);
    ::close(fd);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("The update archive cannot be read")) << installed.error();
    EXPECT_FALSE(fs::exists(install_dir));
}

// The per-entry policy alone: where each entry goes, or why it refuses the
// archive. Each case starts after the same earlier entries: a symlink
// "share/up" -> ".." and 90 bytes of files, under a 100-byte limit.
TEST(ArchiveEntryPolicy, PlacesOrRefusesEachEntry) {
    using Type = ArchiveEntryType;
    // The refused path is appended as the archive spells it, not in its normalised form, so an
    // empty name leaves the message ending in the colon and space.
    const std::string outside = "The update archive has an entry outside its tree: ";
    const std::string leaves = "The update archive has a link that leaves its tree: ";
    struct Case {
        std::string label;
        ArchiveEntry entry;
        std::optional<EntryPlacement> placed;  // none: refused with `error`
        std::string error;
    };
    // An entry lists its path, type, hard link target, symlink target, size and mode. In the
    // expected placements the first flag is true for symlinks and hard links, the second for files
    // that bring bytes of their own. Modes lose the set-id bits and the write bits of group and
    // others: 04775 and 0777 both become 0755, while 0700 stays as it is.
    const std::vector<Case> cases = {
        {"plain file, set-id and group write dropped",
         {"./bin//prog", Type::File, std::nullopt, std::nullopt, 4, 04775},
         EntryPlacement{"bin/prog", std::nullopt, 0755, false, true},
         ""},
        {"folder",
         {"share/", Type::Folder, std::nullopt, std::nullopt, std::nullopt, 0700},
         EntryPlacement{"share", std::nullopt, 0700, false, false},
         ""},
        {"the tree itself",
         {".", Type::Folder, std::nullopt, std::nullopt, std::nullopt, 0755},
         EntryPlacement{".", std::nullopt, 0755, false, false},
         ""},
        {"symlink inside",
         {"bin/tool", Type::Symlink, std::nullopt, "../share/tool", std::nullopt, 0777},
         EntryPlacement{"bin/tool", std::nullopt, 0755, true, false},
         ""},
        {"hard link to a file",
         {"bin/copy", Type::File, "bin/prog", std::nullopt, 0, 0644},
         EntryPlacement{"bin/copy", fs::path("bin/prog"), 0644, true, false},
         ""},
        {"hard link to the symlink, beside it",
         {"share/up2", Type::File, "share/up", std::nullopt, 0, 0777},
         EntryPlacement{"share/up2", fs::path("share/up"), 0755, true, false},
         ""},
        {"hard link to the symlink, at the top",
         {"up", Type::File, "share/up", std::nullopt, 0, 0777},
         std::nullopt,
         leaves + "up"},
        {"hard link to the tree",
         {"bin/root", Type::File, ".", std::nullopt, 0, 0644},
         std::nullopt,
         leaves + "bin/root"},
        {"hard link climbing out",
         {"bin/x", Type::File, "../x", std::nullopt, 0, 0644},
         std::nullopt,
         leaves + "bin/x"},
        {"dot-dot path",
         {"bin/../../x", Type::File, std::nullopt, std::nullopt, 1, 0644},
         std::nullopt,
         outside + "bin/../../x"},
        {"absolute path",
         {"/etc/x", Type::File, std::nullopt, std::nullopt, 1, 0644},
         std::nullopt,
         outside + "/etc/x"},
        {"empty name", {"", Type::File, std::nullopt, std::nullopt, 1, 0644}, std::nullopt, outside},
        {"symlink climbing out",
         {"share/out", Type::Symlink, std::nullopt, "../../x", std::nullopt, 0777},
         std::nullopt,
         leaves + "share/out"},
        {"absolute symlink",
         {"etc", Type::Symlink, std::nullopt, "/etc", std::nullopt, 0777},
         std::nullopt,
         leaves + "etc"},
        {"symlink without a target",
         {"bin/none", Type::Symlink, std::nullopt, std::nullopt, std::nullopt, 0777},
         std::nullopt,
         leaves + "bin/none"},
        {"device",
         {"dev/null", Type::Other, std::nullopt, std::nullopt, std::nullopt, 0666},
         std::nullopt,
         "The update archive has an entry that is no file, folder or link: dev/null"},
        {"file at the limit",
         {"big", Type::File, std::nullopt, std::nullopt, 10, 0644},
         EntryPlacement{"big", std::nullopt, 0644, false, true},
         ""},
        {"file past the limit",
         {"bigger", Type::File, std::nullopt, std::nullopt, 11, 0644},
         std::nullopt,
         "The update archive unpacks to too many bytes."},
    };
    for (const auto& c : cases) {
        // The state must be new for each case: it adds up bytes and remembers links, so one case
        // would otherwise change the verdict on the next.
        ArchivePolicyState seen;
        ASSERT_TRUE(
            place_archive_entry({"share/up", Type::Symlink, std::nullopt, "..", std::nullopt, 0777}, seen, 100));
        // Leaves ten bytes under the limit: a file of 10 makes exactly 100 and is placed, one of
        // 11 makes 101 and is refused.
        ASSERT_TRUE(place_archive_entry({"bin/prog", Type::File, std::nullopt, std::nullopt, 90, 0755}, seen, 100));
        auto placed = place_archive_entry(c.entry, seen, 100);
        if (c.placed) {
            ASSERT_TRUE(placed) << c.label << ": " << placed.error();
            EXPECT_EQ(*placed, *c.placed) << c.label << ": " << placed->path;
        } else {
            ASSERT_FALSE(placed) << c.label << ": placed at " << placed->path;
            EXPECT_EQ(placed.error(), c.error) << c.label;
        }
    }
}

// A hard link to a symlink is remembered as a symlink with the same text,
// so a later hard link to it is checked against that text too.
TEST(ArchiveEntryPolicy, AHardLinkToASymlinkCountsAsOneLater) {
    using Type = ArchiveEntryType;
    ArchivePolicyState seen;
    ASSERT_TRUE(place_archive_entry({"a/b/up", Type::Symlink, std::nullopt, "..", std::nullopt, 0777}, seen, 100));
    ASSERT_TRUE(place_archive_entry({"a/b/up2", Type::File, "a/b/up", std::nullopt, 0, 0777}, seen, 100));
    // The text ".." leads from a/b to a, which is inside, for both earlier links. Read from the
    // top it leaves the tree. Had up2 been remembered as a plain file, this link would be taken
    // for a harmless one.
    auto top = place_archive_entry({"up3", Type::File, "a/b/up2", std::nullopt, 0, 0777}, seen, 100);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error(), "The update archive has a link that leaves its tree: up3");
}

// The install folder is the one above bin, and only while the program has bin to itself.
TEST(InstallFolder, OnlyADedicatedPrefix) {
    testing::TempDir dir{"ql-install-folder"};
    fs::create_directories(dir / "opt/bin");
    testing::write_text(dir / "opt/bin/quon-lumora", "x");
    auto folder = install_folder_of(dir / "opt/bin/quon-lumora");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir / "opt");

    // A second program in the same bin makes the prefix a shared one. Replacing that whole folder
    // would take the other program away, so the answer turns into an error that points to the
    // package manager.
    testing::write_text(dir / "opt/bin/bash", "x");
    auto shared = install_folder_of(dir / "opt/bin/quon-lumora");
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().find("package manager"), std::string::npos);

    // The program's folder is not called bin and the file is not created here; only the refusal is
    // checked, not its text.
    EXPECT_FALSE(install_folder_of(dir / "build/quon-lumora-headless"));
}

}  // namespace
}  // namespace quon_lumora::install::desktop_updater
