// Saves, URL downloads, imports, clipboard files and the log archive, on
// real files and real loopback HTTP.
#include "backend/backend.hpp"
#include "diagnostics/state.hpp"
#include "native_files/native_clipboard.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "native_files/native_log_archive.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"
#include "support/deadlines.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace quon_lumora {
namespace {

namespace fs = std::filesystem;
namespace dialogs = native_files::native_file_dialogs;
namespace clip = native_files::native_clipboard;
using testing::TempDir;

// A file's birth time as the record of staged files writes it.
std::string birth_time(const fs::path& path) {
    // The plain stat structure holds no birth time, so statx is asked for it. AT_SYMLINK_NOFOLLOW
    // makes the answer be about a link itself, not the file it points to.
    struct statx info {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info), 0) << path;
    // A successful statx may still lack the birth time: the kernel then leaves STATX_BTIME out of
    // the returned mask and the field means nothing, so the mask has to be looked at as well.
    EXPECT_NE(info.stx_mask & STATX_BTIME, 0u) << "no birth time for " << path;
    // The nanoseconds are padded to nine digits, so 5 s and 42 ns become "5.000000042". Unpadded
    // they would read "5.42", and the text would not match the stamp in the record.
    return fmt::format("{}.{:09}", info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
}

// Names in sorted order, because directory_iterator promises none. Names starting with a dot are
// listed too, so a staged file left behind shows up in every comparison made with this list.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Fills a file block by block, so a large one needs no buffer of its own size: 1'048'577 bytes go
// out as one block of 1'048'576 and one byte more. A size of 0 leaves an empty file, as the loop
// does not run.
void write_size(const fs::path& path, std::size_t size, char fill = 'a') {
    std::ofstream out(path, std::ios::binary);
    const std::string block(std::min<std::size_t>(size, 1 << 20), fill);
    for (std::size_t left = size; left > 0;) {
        const auto n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

TEST(NativeSaves, KeepsTheTargetsModeAndWritesTheContent) {
    TempDir dir;
    const auto target = dir / "notes.txt";
    testing::write_text(target, "old");
    ::chmod(target.c_str(), 0600);
    auto saved = dialogs::save_selected_file(target, "new content");
    ASSERT_TRUE(saved) << saved.error();
    // The first star opens the result, the second the value inside it. What comes back is the bare
    // file name, not the path that was saved.
    EXPECT_EQ(**saved, "notes.txt");
    EXPECT_EQ(testing::read_text(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A staged file left beside the target would make this list longer than one name.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"notes.txt"});

    // The umask belongs to the whole process. It is set to 022 so that the expected 0644 does not
    // depend on the shell that runs the tests, and put back before the next ASSERT, which could
    // leave the test early.
    const mode_t mask = ::umask(022);
    auto fresh = dialogs::save_selected_file(dir / "new.json", "{}");
    ::umask(mask);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(NativeSaves, AFailedWriteLeavesNoStagedFileAndTheTargetUnchanged) {
    TempDir dir;
    const auto target = dir / "keep.csv";
    testing::write_text(target, "a,b\n");
    // The third argument takes the place of the real write. It fails at once, so a full disk is
    // played without filling one, and the clean-up after a failed write is what gets tested.
    auto saved = dialogs::save_selected_file(
        target, "x,y\n", [](int, std::string_view) { return Status(fail("No space left on device")); });
    ASSERT_FALSE(saved);
    // The message names the full target path ahead of the cause, so just this prefix is compared.
    EXPECT_TRUE(saved.error().starts_with("Failed to save " + target.string() + ": ")) << saved.error();
    EXPECT_EQ(testing::read_text(target), "a,b\n");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"keep.csv"});
}

// Both kinds of staged file: the unnamed one and the named one a file
// system without unnamed files gets. The unnamed one shows in the folder
// only once committed, under the target's own name.
TEST(NativeSaves, StagedFilesCommitNewAndReplacedTargetsAndRefuseToReplaceWhenAsked) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDir dir;
        testing::write_text(dir / "old.txt", "old");
        ::chmod((dir / "old.txt").c_str(), 0600);

        auto fresh = dialogs::staged_temp_file(dir / "new.txt", unnamed);
        ASSERT_TRUE(fresh) << fresh.error();
        ASSERT_TRUE(posix::write_all(fresh->fd(), "new"));
        // An unnamed staged file has an empty temp_path, so callers can tell the two kinds apart
        // by it.
        EXPECT_EQ(fresh->temp_path().empty(), unnamed);
        // old.txt is there from the start. The unnamed file adds no name, which gives 1; the named
        // one lies beside it, which gives 2.
        EXPECT_EQ(folder_names(dir.path()).size(), unnamed ? 1u : 2u);
        ASSERT_TRUE(fresh->commit(dir / "new.txt"));
        EXPECT_EQ(testing::read_text(dir / "new.txt"), "new");

        // The target exists now, with mode 0600 from above. Both its new content and its old mode
        // have to be there after the commit.
        auto replacing = dialogs::staged_temp_file(dir / "old.txt", unnamed);
        ASSERT_TRUE(replacing) << replacing.error();
        ASSERT_TRUE(posix::write_all(replacing->fd(), "replaced"));
        ASSERT_TRUE(replacing->commit(dir / "old.txt"));
        EXPECT_EQ(testing::read_text(dir / "old.txt"), "replaced");
        struct stat st {};
        ASSERT_EQ(::stat((dir / "old.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The false given to commit forbids replacing. The commit then fails with exactly the
        // system's text for EEXIST, which lets a caller tell a taken name from other failures, and
        // the old content stays.
        auto refused = dialogs::staged_temp_file(dir / "old.txt", unnamed);
        ASSERT_TRUE(refused) << refused.error();
        ASSERT_TRUE(posix::write_all(refused->fd(), "never"));
        auto kept = refused->commit(dir / "old.txt", false);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error(), posix::errno_text(EEXIST));
        EXPECT_EQ(testing::read_text(dir / "old.txt"), "replaced");

        // Dropped before its commit, it leaves nothing.
        {
            // The inner block ends the staged file's life before the folder is listed; its
            // destructor is what has to remove it.
            auto dropped = dialogs::staged_temp_file(dir / "gone.txt", unnamed);
            ASSERT_TRUE(dropped) << dropped.error();
            ASSERT_TRUE(posix::write_all(dropped->fd(), "dropped"));
        }
        // The refused staged file is still in scope here, so in the named case its file must have
        // gone with the failed commit itself and not later with the destructor.
        EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"new.txt", "old.txt"}));
    }
}

// The record of named staged files is written by anyone who can write the
// configuration folder: an entry removes only a file of a staged name's
// shape that is still the very file recorded and that no live save holds.
// A committed or dropped staged file leaves no entry.
TEST(NativeSaves, TheRecordOfNamedStagedFilesRemovesOnlyAbandonedOnes) {
    TempDir dir;
    const auto records = dir / "config";
    const auto folder = dir / "exports";
    // The exports folder is made here but the record's folder is not: staging the first named file
    // has to create it.
    fs::create_directories(folder);
    // Device and inode together name one file on the machine. lstat is used so that a link gives
    // its own identity and not that of its target.
    auto identity = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino);
    };
    // A record that does not exist reads as empty text, so the checks below hold whether the last
    // entry's removal empties the record or deletes it.
    auto record_text = [&] {
        std::error_code error;
        const auto record = records / dialogs::staged_record_name;
        return fs::exists(record, error) ? testing::read_text(record) : std::string();
    };

    {
        auto committed = dialogs::staged_temp_file(folder / "done.txt", false, records);
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_NE(record_text().find(committed->temp_path().string()), std::string::npos) << "entered before writing";
        ASSERT_TRUE(posix::write_all(committed->fd(), "done"));
        ASSERT_TRUE(committed->commit(folder / "done.txt"));
        // This one is never committed. It leaves scope together with the committed one, so the
        // check after the block covers both ways an entry can end.
        auto dropped = dialogs::staged_temp_file(folder / "dropped.txt", false, records);
        ASSERT_TRUE(dropped) << dropped.error();
    }
    EXPECT_EQ(record_text(), "") << "nothing left to record";

    // What a killed save leaves, planted with its entry.
    const auto abandoned = folder / ".morvane-export-G0ne01";
    testing::write_text(abandoned, "partial");
    // A live save of another process: held.
    auto live = dialogs::staged_temp_file(folder / "live.txt", false, records);
    ASSERT_TRUE(live) << live.error();
    // A copy of the path, needed because the staged file is emptied at the end of the test and its
    // path is still checked after that.
    const auto held = live->temp_path();
    // Of another shape, replaced since, a link, or a relative path.
    const auto other_shape = folder / "notes.txt";
    testing::write_text(other_shape, "mine");
    const auto replaced = folder / ".morvane-export-Repl4c";
    testing::write_text(replaced, "recorded");
    // The identity is taken before the rename. The replacement exists at the same time as the
    // recorded file and so has a different inode; after the rename the path matches its entry but
    // the inode does not.
    const auto replaced_identity = identity(replaced);
    testing::write_text(folder / "replacement", "someone else's");
    fs::rename(folder / "replacement", replaced);
    const auto link = folder / ".morvane-export-L1nk01";
    // The link's entry carries the link's own identity and a name of the staged shape, so both of
    // those checks would pass. Being a link is what has to save it.
    fs::create_symlink(other_shape, link);
    // The text starts with the entry that the live staged file made for itself; the planted
    // entries are added after it.
    std::string forged = testing::read_text(records / dialogs::staged_record_name);
    // This entry has no birth stamp, just device, inode and path, and its file is still expected
    // to go. An entry without a stamp is therefore judged by the remaining checks.
    forged += identity(abandoned) + " " + abandoned.string() + "\n";
    forged += identity(other_shape) + " " + other_shape.string() + "\n";
    forged += replaced_identity + " " + replaced.string() + "\n";
    forged += identity(link) + " " + link.string() + "\n";
    // The identity is that of a file that may be removed, but the path would depend on the working
    // directory, so such an entry must lead to nothing and must not stay in the record.
    forged += identity(abandoned) + " exports/.morvane-export-G0ne01\n";
    testing::write_text(records / dialogs::staged_record_name, forged);

    dialogs::remove_abandoned_staged_files(records);
    EXPECT_FALSE(fs::exists(abandoned));
    for (const auto& path : {held, other_shape, replaced}) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::read_text(replaced), "someone else's");
    // An entry is one line: device, inode, "b" with the birth time, and the path, as in "2049 77
    // b5.000000042 /exports/name". Entries that were acted on or turned down are gone from the
    // record after one pass.
    EXPECT_EQ(record_text(), identity(held) + " b" + birth_time(held) + " " + held.string() + "\n")
        << "only the live one stays";
    *live = dialogs::StagedFile();
    // Assigning an empty StagedFile over the live one drops it like a destructor would, so its
    // file and its entry both disappear.
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(record_text(), "");
}

// What a save killed after its named staged file was entered leaves: the
// file, and its entry in the record. Made by a child process that ends
// without a word, as a kill would end it.
fs::path killed_named_save(const fs::path& target, const fs::path& records) {
    int pipe_fds[2];
    // The child's memory is its own after the fork, so the path of its staged file comes back
    // through a pipe.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child leaves through _exit, which runs no destructors, so the staged file and its
        // entry stay. Locks held through the child's descriptors end with the process, which is
        // what later marks the file as abandoned.
        auto staged = dialogs::staged_temp_file(target, false, records);
        const std::string path = staged ? staged->temp_path().string() : std::string();
        (void)!::write(pipe_fds[1], path.data(), path.size());
        ::_exit(staged ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the writing end has to be closed before this reading starts. With it
    // open, the pipe would never report its end and the loop would wait forever.
    std::string path;
    char buffer[4096];
    // A pipe may hand the path over in pieces, so they are joined. The loop stops at 0, the end of
    // the pipe, and at a negative result.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    // Waiting for the child makes sure it has ended, locks included, before the caller looks at
    // what it left. Exit status 0 says that the staging itself worked.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return path;
}

// Another process of the user holds the record's lock: a save waits for it
// only as long as it was told to, then goes on without its entry, and the
// start's clean-up goes on without the record.
TEST(NativeSaves, ARecordAnotherProcessHoldsDelaysASaveOnlyBriefly) {
    TempDir dir;
    const auto records = dir / "config";
    const auto folder = dir / "exports";
    fs::create_directories(folder);
    // Unlike in the other tests the record has to exist beforehand, because the test locks it
    // before any save has run.
    fs::create_directories(records);
    const auto record = records / dialogs::staged_record_name;
    testing::write_text(record, "");
    // A flock lock belongs to the opened file, not to the process. A second open of the record
    // inside this process therefore conflicts with it just as one in another process would.
    posix::UniqueFd holder(::open(record.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    // A wait that does not end is let go before the test fails, so no
    // thread is left waiting on the lock.
    auto finishes = [&](auto& pending) {
        // The future of std::async waits for its task when it is destroyed. If the lock were still
        // held after a missed deadline, leaving the test would hang there instead of reporting the
        // failure.
        if (pending.wait_for(testing::WAIT_DEADLINE) == std::future_status::ready) return true;
        ::flock(holder.get(), LOCK_UN);
        return false;
    };

    // The longest wait for the record's lock, given to the staging and to the clean-up. The commit
    // takes no such argument and must still come to an end while the lock is held.
    constexpr std::chrono::milliseconds wait{50};
    auto staging = std::async(std::launch::async,
                              [&] { return dialogs::staged_temp_file(folder / "a.txt", false, records, wait); });
    ASSERT_TRUE(finishes(staging)) << "the save waits for the lock";
    auto staged = staging.get();
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(posix::write_all(staged->fd(), "saved"));
    // The commit runs in a thread of its own as well, since removing an entry would need the same
    // lock. The captured staged file stays alive until the result has been fetched.
    auto committed = std::async(std::launch::async, [&] { return staged->commit(folder / "a.txt"); });
    ASSERT_TRUE(finishes(committed)) << "the commit waits for the lock";
    ASSERT_TRUE(committed.get());
    EXPECT_EQ(testing::read_text(folder / "a.txt"), "saved");
    EXPECT_EQ(testing::read_text(record), "") << "nothing entered in a record it could not take";

    auto cleaning = std::async(std::launch::async, [&] { dialogs::remove_abandoned_staged_files(records, wait); });
    ASSERT_TRUE(finishes(cleaning)) << "the clean-up waits for the lock";
    // Having no entry must not cost the saved file anything: the clean-up leaves it, and no staged
    // file lies next to it.
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"a.txt"});
}

// A killed save into a folder whose name holds a line feed, a "%" and
// blanks: its entry keeps every byte of the path, so the next start finds
// and removes its file.
TEST(NativeSaves, AKilledSaveIntoAFolderWithALineFeedInItsNameIsCleanedUp) {
    TempDir dir;
    const auto records = dir / "config";
    // Each odd part breaks a different shortcut: a raw line feed would split the entry in two,
    // "%41" would turn into "A" if decoded without having been encoded, and the final carriage
    // return would be lost to trimming.
    const auto folder = dir / "line\nfeed %41 and \r";
    fs::create_directories(folder);
    const fs::path left = killed_named_save(folder / "model.bin", records);
    // Shows that the path came through the pipe unchanged, so a later failure would point to the
    // record and not to the helper.
    ASSERT_EQ(left.parent_path(), folder);
    ASSERT_EQ(folder_names(folder).size(), 1u) << "the kill leaves the staged file";
    dialogs::remove_abandoned_staged_files(records);
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{});
    std::error_code error;
    // Once its last entry is gone, the record file itself is removed too.
    EXPECT_FALSE(fs::exists(records / dialogs::staged_record_name, error));
}

// The clean-up takes a file for the one recorded only when it also has the
// recorded file's birth: a file made later at the same path that the file
// system gave the freed inode is someone else's.
TEST(NativeSaves, AFileMadeLaterWithTheRecordedInodeIsKept) {
    TempDir dir;
    const auto records = dir / "config";
    const auto folder = dir / "exports";
    fs::create_directories(folder);
    const auto record = records / dialogs::staged_record_name;

    // The recorded stamp is what decides.
    const fs::path left = killed_named_save(folder / "a.bin", records);
    ASSERT_FALSE(left.empty());
    const std::string recorded = testing::read_text(record);
    // The blanks on both sides belong to the stamp as it stands between inode and path, so the
    // replacement below changes this field and nothing else in the entry.
    const std::string stamp = " b" + birth_time(left) + " ";
    ASSERT_NE(recorded.find(stamp), std::string::npos) << recorded;
    std::string forged = recorded;
    // Device, inode and path still match the file; the birth time alone is wrong now, and that has
    // to be enough to keep the file.
    forged.replace(forged.find(stamp), stamp.size(), " b1.000000000 ");
    testing::write_text(record, forged);
    dialogs::remove_abandoned_staged_files(records);
    EXPECT_TRUE(fs::exists(left)) << "another birth time is another file";
    // The first bytes of the record are put back. The stamp is the one difference from the pass
    // before, so the removal now shows that it was the stamp that decided.
    testing::write_text(record, recorded);
    dialogs::remove_abandoned_staged_files(records);
    EXPECT_FALSE(fs::exists(left));

    // A file made at the path once the staged one is gone.
    const fs::path again = killed_named_save(folder / "b.bin", records);
    struct stat before {};
    ASSERT_EQ(::stat(again.c_str(), &before), 0);
    fs::remove(again);
    testing::write_text(again, "someone else's");
    struct stat after {};
    ASSERT_EQ(::stat(again.c_str(), &after), 0);
    // Whether a freed inode is given out again is up to the file system. With another inode the
    // file would be kept for that reason alone and the birth time would not be tested, so the test
    // is skipped.
    if (after.st_ino != before.st_ino) GTEST_SKIP() << "the file system gave the later file another inode";
    dialogs::remove_abandoned_staged_files(records);
    ASSERT_TRUE(fs::exists(again));
    EXPECT_EQ(testing::read_text(again), "someone else's");
}

TEST(NativeSaves, FilterAndDefaultName) {
    struct Case {
        std::string name;
        std::string label;
        std::vector<std::string> extensions;
    };
    // The folder part is dropped first and the extension is compared in lower case. Just the last
    // extension counts, so "backup.tar.gz" gives "gz". A known type may bring relatives along, as
    // jsonl does with ndjson; an unknown one gets a general label.
    const std::vector<Case> cases = {
        {"a/b/report.csv", "CSV", {"csv"}},
        {"chats.JSONL", "JSON Lines", {"jsonl", "ndjson"}},
        {"backup.tar.gz", "Export file", {"gz"}},
    };
    for (const auto& c : cases) {
        auto filter = dialogs::save_filter(dialogs::default_file_name(c.name));
        EXPECT_EQ(filter.name, c.label) << c.name;
        EXPECT_EQ(filter.extensions, c.extensions) << c.name;
    }
    // None of these has a usable extension: no dot at all, a leading dot alone, 33 letters, which
    // is too long, and one with a blank in it. They get the general filter with its whole list of
    // extensions.
    for (const std::string& name :
         std::vector<std::string>{"README", ".hidden", "x." + std::string(33, 'a'), "a.b c"}) {
        auto filter = dialogs::save_filter(name);
        EXPECT_EQ(filter.name, "Export files") << name;
        EXPECT_EQ(filter.extensions.size(), 34u);
    }
    // Names that leave no file name once the folders are gone. "a/.." belongs here because its
    // last part is "..".
    for (std::string name : {"..", ".", "", "a/.."}) EXPECT_EQ(dialogs::default_file_name(name), "morvane-export.json");
    // The decoded name is cut to its last part as well. The same text without its closing "=" is
    // refused, and so is a character outside the base64 alphabet.
    EXPECT_EQ(*dialogs::decode_default_file_name("ZGlyL3JlcG9ydC5jc3Y="), "report.csv");
    EXPECT_FALSE(dialogs::decode_default_file_name("ZGlyL3JlcG9ydC5jc3Y"));
    EXPECT_FALSE(dialogs::decode_default_file_name("ZGly\x7f"));
}

TEST(NativeSaves, JsonByteArrayBodies) {
    using platform::Bytes;
    EXPECT_EQ(dialogs::parse_byte_array("[]"), Bytes{});
    // Blanks and line ends around the array and its items are allowed, and 0 and 255 are the ends
    // of the accepted range.
    EXPECT_EQ(dialogs::parse_byte_array(" [0, 255]\n"), (Bytes{0, 255}));
    // Each is refused for its own reason: out of range, a fraction, a negative number, not an
    // array, a leading zero, a trailing comma, an exponent, a string, and text after the array.
    // "[1e2]" is refused for its form, although 100 would fit in a byte.
    for (std::string bad : {"[256]", "[1.5]", "[-1]", "{}", "[01]", "[1,]", "[1e2]", "[\"1\"]", "[1] x"})
        EXPECT_FALSE(dialogs::parse_byte_array(bad)) << bad;
    EXPECT_EQ(dialogs::invoke_body_bytes(platform::Payload(platform::Json::parse("[0,255]"))), (Bytes{0, 255}));
    EXPECT_FALSE(dialogs::invoke_body_bytes(platform::Payload(platform::Json::parse("[1.5]"))));
    EXPECT_FALSE(dialogs::invoke_body_bytes(platform::Payload(platform::Json::parse("{}"))));
    // Raw bytes are read as a JSON array when the second argument is true, which gives the two
    // bytes 7 and 8. Without it they are the content itself, five bytes from "[" to "]".
    const std::string text = "[7,8]";
    EXPECT_EQ(dialogs::invoke_body_bytes(platform::Payload(Bytes(text.begin(), text.end())), true), (Bytes{7, 8}));
    EXPECT_EQ(dialogs::invoke_body_bytes(platform::Payload(Bytes(text.begin(), text.end()))),
              Bytes(text.begin(), text.end()));
}

TEST(NativeSaves, LoopbackUrls) {
    // The whole 127 block counts as local, not just its first address, and so do the IPv6 loopback
    // in brackets and localhost in any case.
    for (std::string ok : {"http://127.0.0.1:9/x", "http://127.5.6.7/", "http://[::1]:80/a", "http://LOCALHOST/a"})
        EXPECT_TRUE(dialogs::require_loopback_url(ok)) << ok;
    // Several of these merely look local. A host may start with "localhost" and go on, and
    // whatever stands before an "@" is user information, so the real host comes after it even if a
    // port seems to precede it.
    for (std::string bad : {"https://127.0.0.1/", "http://user@127.0.0.1/", "http://u:p@localhost/",
                            "http://localhost.evil.example/", "http://192.168.1.1/", "file:///etc/passwd",
                            "http://127.0.0.1@example.com/", "http://127.0.0.1:80@example.com/"}) {
        auto refused = dialogs::require_loopback_url(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "Only local http URLs can be saved.");
    }
}

TEST(NativeSaves, LocalDialogPaths) {
    using Sel = platform::FileDialogSelection;
    // Percent escapes are decoded, "%20" to a blank. A host of "localhost" in a file URL means the
    // same as no host, so it is dropped from the path.
    EXPECT_EQ(*dialogs::local_dialog_path({Sel::Kind::Url, "file:///tmp/a%20b.txt"}), fs::path("/tmp/a b.txt"));
    EXPECT_EQ(*dialogs::local_dialog_path({Sel::Kind::Url, "file://localhost/x"}), fs::path("/x"));
    auto refused = dialogs::local_dialog_path({Sel::Kind::Url, "sftp://host/x"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only local filesystem paths are supported.");
}

TEST(NativeDownloads, StreamsTheBodyAndRefusesRedirects) {
    TempDir dir;
    testing::ScriptedHttpServer server;
    // Answers are queued before the call that will use them up, one for each request, in the order
    // they were pushed.
    server.push(testing::http_answer(200, "exported bytes"));
    const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/export";
    ASSERT_TRUE(dialogs::stream_url_to_path(url, dir / "out.bin", std::nullopt));
    EXPECT_EQ(testing::read_text(dir / "out.bin"), "exported bytes");

    server.push({"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"});
    auto redirected = dialogs::stream_url_to_path(url, dir / "moved.bin", std::nullopt);
    ASSERT_FALSE(redirected);
    // The error names status 302 and not a failed connection, which shows that the address in
    // Location was never tried.
    EXPECT_EQ(redirected.error(), "Download failed with status 302.");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.bin"});
}

// Informational answers come before the final one on the same connection;
// only the final one decides.
TEST(NativeDownloads, InformationalAnswersBeforeTheFinalOneAreSkipped) {
    struct Case {
        std::string informational;
        std::string final_answer;
        std::string expected_error;  // empty: the body is saved
    };
    const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    const Case cases[] = {
        {early_hints, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nexported bytes", ""},
        {"HTTP/1.1 100 Continue\r\n\r\n" + early_hints,
         "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nexported bytes", ""},
        {early_hints, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "Download failed with status 404."},
        // Not informational: an unasked switch makes everything after it
        // another protocol's bytes, so it is named, not saved or skipped.
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nexported bytes",
         "Download failed: The server switched protocols (101 Switching Protocols) without being asked."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.informational + c.final_answer);
        TempDir dir;
        testing::ScriptedHttpServer server;
        // Both answers go out as one piece on one connection, so the final one may already have
        // been read together with the informational one. Dropping what is left in the buffer would
        // lose it.
        server.push({c.informational + c.final_answer});
        const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/export";
        auto saved = dialogs::stream_url_to_path(url, dir / "out.bin", std::nullopt);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(testing::read_text(dir / "out.bin"), "exported bytes");
            EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"out.bin"});
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), c.expected_error);
            // A failure must leave neither the target nor a staged file.
            EXPECT_TRUE(folder_names(dir.path()).empty());
        }
    }
}

TEST(NativeDownloads, AStalledBodyFailsAtTheReadTimeOutAndLeavesNothing) {
    TempDir dir;
    testing::ScriptedHttpServer server;
    // The answer promises 100 bytes and sends four. The download has to give up after the 300 ms
    // set below instead of waiting for the other 96 or saving the short body.
    server.push({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", false});
    dialogs::StreamOptions options;
    options.read_timeout = std::chrono::milliseconds(300);
    const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/export";
    auto stalled = dialogs::stream_url_to_path(url, dir / "out.bin", std::nullopt, options);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("Download failed: ")) << stalled.error();
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(NativeImports, ChunkReads) {
    TempDir dir;
    const auto path = dir / "chats.jsonl";
    write_size(path, 9 * 1024 * 1024, 'c');
    dialogs::ChatImportRegistry registry;
    auto picked = dialogs::open_selected_import(registry, path);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ((*picked)->name, "chats.jsonl");
    EXPECT_EQ((*picked)->size, 9u * 1024 * 1024);
    EXPECT_EQ((*picked)->token.size(), 64u);
    auto entry = registry.resolve((*picked)->token);
    ASSERT_TRUE(entry);
    // A request may ask for more than one chunk; it is cut to max_chunk_bytes, not refused.
    EXPECT_EQ(dialogs::read_range(*entry->second, path, 0, 100'000'000)->size(), dialogs::max_chunk_bytes);
    // Five bytes are left from offset 9'437'179 in a file of 9'437'184, so a request for 100 gets
    // five.
    EXPECT_EQ(dialogs::read_range(*entry->second, path, 9 * 1024 * 1024 - 5, 100)->size(), 5u);
    // Reading at the very end gives an empty chunk and no error, which lets a reader go on until
    // nothing comes. A length of 0 is empty too.
    EXPECT_TRUE(dialogs::read_range(*entry->second, path, 9 * 1024 * 1024, 100)->empty());
    EXPECT_TRUE(dialogs::read_range(*entry->second, path, 0, 0)->empty());
}

TEST(NativeImports, TheNinthImportEvictsTheFirst) {
    TempDir dir;
    const auto path = dir / "chats.CSV";
    testing::write_text(path, "a,b\n");
    dialogs::ChatImportRegistry registry;
    std::vector<std::string> tokens;
    // The same file is opened nine times and each opening gets a token of its own, so imports are
    // not merged by path. The registry holds eight, and the ninth pushes out the oldest.
    for (int i = 0; i < 9; ++i) tokens.push_back((*dialogs::open_selected_import(registry, path))->token);
    EXPECT_FALSE(registry.resolve(tokens[0]));
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(registry.resolve(tokens[i])) << i;
    EXPECT_NE(tokens[1], tokens[2]);
}

TEST(NativeImports, RefusalsAndFifos) {
    TempDir dir;
    dialogs::ChatImportRegistry registry;
    testing::write_text(dir / "notes.txt", "x");
    EXPECT_EQ(dialogs::open_selected_import(registry, dir / "notes.txt").error(),
              "Chat import must be a .json, .jsonl, .ndjson, or .csv file.");
    // The extension is an accepted one, so the refusal has to come from the kind of file. A plain
    // open of a FIFO for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(dialogs::open_selected_import(registry, dir / "pipe.json").error(),
              "Chat import is not a file: " + (dir / "pipe.json").string());
    // No path means that nothing was chosen: that is a success without an import, not an error.
    EXPECT_TRUE(*dialogs::open_selected_import(registry, std::nullopt) == std::nullopt);
}

TEST(NativeImports, TrainingConfigLimits) {
    TempDir dir;
    // The limit itself is still allowed: 1'048'576 bytes are read, and one byte more is refused.
    write_size(dir / "exact.yaml", 1'048'576, 'k');
    auto exact = dialogs::read_selected_training_config(dir / "exact.yaml");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ((*exact)->content.size(), 1'048'576u);
    write_size(dir / "over.yml", 1'048'577, 'k');
    EXPECT_EQ(dialogs::read_selected_training_config(dir / "over.yml").error(),
              "Training config is too large (maximum 1 MiB).");
    // The byte 0xff occurs nowhere in valid UTF-8, so one of them is enough to have the whole
    // content refused.
    testing::write_text(dir / "bad.yaml", "a: \xff\n");
    EXPECT_TRUE(dialogs::read_selected_training_config(dir / "bad.yaml")
                    .error()
                    .starts_with("Training config is not valid UTF-8: "));
    testing::write_text(dir / "c.json", "{}");
    EXPECT_EQ(dialogs::read_selected_training_config(dir / "c.json").error(),
              "Training config must be a .yaml or .yml file.");
    // Here the content is fine and the name is not valid UTF-8. The config is still read, under a
    // fixed name that can be passed on as text.
    testing::write_text(dir / "bad\xff.yaml", "a: 1\n");
    EXPECT_EQ((*dialogs::read_selected_training_config(dir / "bad\xff.yaml"))->name, "training-config.yaml");
}

TEST(NativeClipboard, BudgetAndCaps) {
    TempDir dir;
    // Each file is accepted by itself, but the two together exceed the budget. The first is kept
    // and the second left out, without failing the call.
    write_size(dir / "a.mp4", 50'000'000);
    write_size(dir / "b.mp4", 50'000'000);
    auto two = clip::read_clipboard_files({(dir / "a.mp4").string(), (dir / "b.mp4").string()});
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 1u);
    EXPECT_EQ((*two)[0].mime_type, "video/mp4");
    // Both files have the same size, yet the image is left out and the sound kept, so the size cap
    // depends on the kind of file.
    write_size(dir / "big.png", 21'000'000);
    write_size(dir / "big.wav", 21'000'000);
    auto mixed = clip::read_clipboard_files({(dir / "big.png").string(), (dir / "big.wav").string()});
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), 1u);
    EXPECT_EQ((*mixed)[0].name, "big.wav");

    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) {
        testing::write_text(dir / ("t" + std::to_string(i) + ".txt"), "hi");
        ten.push_back((dir / ("t" + std::to_string(i) + ".txt")).string());
    }
    auto eight = clip::read_clipboard_files(ten);
    // At most eight files are taken, starting from the front of the list, so the last two of the
    // ten are missing.
    ASSERT_EQ(eight->size(), 8u);
    EXPECT_EQ((*eight)[0].base64, "aGk=");

    testing::write_text(dir / "Dockerfile", "FROM x\n");
    testing::write_text(dir / "t.tsv", "a\tb\n");
    fs::create_directory(dir / "folder.txt");
    fs::create_symlink(dir / "t0.txt", dir / "link.txt");
    testing::write_text(dir / "empty.txt", "");
    testing::write_text(dir / "bin.plist", "bplist00xxxx");
    // The folder, the link, the empty file and the binary property list are passed over in
    // silence, even though their names look like text. "Dockerfile" has no extension and is known
    // by its name.
    auto kinds = clip::read_clipboard_files({(dir / "folder.txt").string(), (dir / "link.txt").string(),
                                             (dir / "empty.txt").string(), (dir / "bin.plist").string(),
                                             (dir / "Dockerfile").string(), (dir / "t.tsv").string()});
    ASSERT_TRUE(kinds);
    ASSERT_EQ(kinds->size(), 2u);
    EXPECT_EQ((*kinds)[0].mime_type, "text/plain");
    EXPECT_EQ((*kinds)[1].mime_type, "text/plain");
    // When no file at all remains the answer is an error, not an empty list.
    auto none = clip::read_clipboard_files({(dir / "b.mp4").string() + ".missing", (dir / "empty.txt").string()});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Clipboard does not contain readable local files.");
}

// The log archive against a loopback stand-in for the backend: the desktop
// login and then the archive route.
class LogArchive : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_text(home_ / ".morvane/lumora/auth/.desktop_secret", "secret\n");
        fs::create_directories(home_ / "Downloads");
        paths_.home = home_.path();
        paths_.downloads_dir = home_ / "Downloads";
        backend_->reported_port = server_.port();
    }

    Result<std::string> download(std::optional<std::string> ui_token = std::nullopt) {
        dialogs::LogDownloadOptions options;
        options.auth.discover = [] { return std::optional<std::uint16_t>{}; };
        const auto url = "http://localhost:1/prefix" + std::string(dialogs::log_export_route) + "?x=1";
        return dialogs::download_logs_to_downloads(paths_, *backend_, *diagnostics_,
                                                   {url, "a/b/morvane-logs.zip", ui_token}, options);
    }

    // The test framework builds a new fixture for each test, so each starts with an empty
    // Downloads folder, no queued answers and no noted failure.
    testing::TestHome home_;
    platform::Paths paths_;
    testing::ScriptedHttpServer server_;
    std::shared_ptr<backend::BackendProcess> backend_ = backend::new_backend_state();
    std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics_ = diagnostics::new_diagnostics_state();
};

TEST_F(LogArchive, SavesUnderTheNextFreeNameFromThePinnedRoute) {
    // The plain name counts as the first, so numbering starts at "(2)". With both taken, the next
    // free name is "(3)".
    testing::write_text(home_ / "Downloads/morvane-logs.zip", "1");
    testing::write_text(home_ / "Downloads/morvane-logs (2).zip", "2");
    // The first answer serves the login and the second the archive; the two must be queued in this
    // order.
    server_.push(testing::http_answer(200, R"({"access_token":"tok","refresh_token":"r"})"));
    server_.push(testing::http_answer(200, "PK-archive"));
    auto saved = download();
    ASSERT_TRUE(saved) << saved.error();
    // The saved path comes back resolved, and the temporary folder may itself lie behind a link,
    // so the expected path is resolved too.
    EXPECT_EQ(*saved, fs::canonical(home_ / "Downloads/morvane-logs (3).zip").string());
    EXPECT_EQ(testing::read_text(home_ / "Downloads/morvane-logs (3).zip"), "PK-archive");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The prefix and the query of the given URL are gone, and the token from the login's answer is
    // sent along as the bearer.
    EXPECT_TRUE(requests[1].starts_with("GET /api/settings/debug/logs/export HTTP/1.1\r\n")) << requests[1];
    EXPECT_NE(requests[1].find("Authorization: Bearer tok\r\n"), std::string::npos);
}

TEST_F(LogArchive, AnswersTheArchiveRoutesRefusal) {
    server_.push(testing::http_answer(200, R"({"access_token":"tok","refresh_token":"r"})"));
    // The login has succeeded, so this 401 belongs to the archive route and has to be reported as
    // the download's own status.
    server_.push(testing::http_answer(401, "{}"));
    auto saved = download();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Download failed with status 401.");
    EXPECT_TRUE(folder_names(home_ / "Downloads").empty());
}

TEST_F(LogArchive, AnEarlyHintBeforeTheArchiveIsNotItsStatus) {
    // The hint stands before the login's answer as well as the archive's, since both exchanges
    // have to skip it.
    server_.push({"HTTP/1.1 103 Early Hints\r\nLink: </x>; rel=preload\r\n\r\n" +
                  testing::http_answer(200, R"({"access_token":"tok","refresh_token":"r"})").bytes});
    server_.push({"HTTP/1.1 103 Early Hints\r\nLink: </x>; rel=preload\r\n\r\n" +
                  testing::http_answer(200, "PK-archive").bytes});
    auto saved = download();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, fs::canonical(home_ / "Downloads/morvane-logs.zip").string());
    EXPECT_EQ(testing::read_text(home_ / "Downloads/morvane-logs.zip"), "PK-archive");
}

TEST_F(LogArchive, LoginRequirementNeedsTheInterfacesToken) {
    // A single answer is queued: with a login required and a token of nothing but blanks, which
    // counts as none, the export stops before it asks for the archive.
    server_.push(testing::http_answer(200, R"({"login_required":true,"login_mode":"multi"})"));
    auto saved = download("  ");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Log export requires a signed-in Lumora session.");
    // The diagnostics are shared state, so they are read under their lock. Needing a sign-in is an
    // ordinary condition and must not be noted as an authentication failure.
    std::lock_guard lock(diagnostics_->mutex);
    EXPECT_FALSE(diagnostics_->auth_failure);
}

TEST(LogArchiveNames, ProposedNamesAndRoutes) {
    // Backslash, slash and colon all count as separators, whatever the platform, and the part
    // after the last one is kept.
    EXPECT_EQ(dialogs::log_archive_file_name("a\\b/c:logs.zip"), "logs.zip");
    // A name needs something before a lower-case ".zip" and must not start with a dot; otherwise
    // the fixed name is used.
    for (std::string bad : {".zip", ".hidden.zip", "logs.ZIP", "", ".."})
        EXPECT_EQ(dialogs::log_archive_file_name(bad), "morvane-logs.zip") << bad;
    // The route has to match exactly, so a single trailing slash is enough for a refusal.
    EXPECT_FALSE(dialogs::require_log_export_route("http://127.0.0.1/api/settings/debug/logs/export/"));
    // Port 5 becomes 4242, the host becomes the numeric loopback address, and the "/p" prefix, the
    // query and the fragment are dropped, so nothing but the fixed route is left of the given URL.
    EXPECT_EQ(*dialogs::pin_to_backend("http://localhost:5/p/api/settings/debug/logs/export?q#f", 4242),
              "http://127.0.0.1:4242/api/settings/debug/logs/export");
}

}  // namespace
}  // namespace quon_lumora
