// Reconciling what an interrupted background update left in the backend
// home, on real directory trees: each case builds a staged state, runs the
// decision and compares the files afterwards.
#include "install/staged_update.hpp"

#include "backend/process_identity.hpp"
#include "platform/posix/tree.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

// Declared by hand because POSIX leaves that to the program; posix_spawn below passes it on to the
// child.
extern char** environ;

namespace quon_lumora::install::staged_update {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A backend home ".morvane/lumora" inside a temp dir, so entries beside the
// home land in ".morvane".
struct Home {
    // Declared first because the paths below are built from it. It is also destroyed last, after
    // the destructor's body has waited for the background deletions.
    TempDir dir{"ql-staged"};
    fs::path home = dir.path() / ".morvane" / "lumora";
    fs::path parent = dir.path() / ".morvane";
    fs::path backup = home / ".update-prev";

    // Creates the home and its parent but no backup. A test that wants a staged state makes the
    // backup by writing into it.
    Home() { fs::create_directories(home); }
    // What a run set aside is removed on a thread of its own: the folder goes
    // only once that is done, or its removal would race the thread's.
    ~Home();

    // An entry as a directory holding one file that says which copy it is.
    void entry(const fs::path& where, const std::string& copy) const { write_text(where / "copy", copy); }
    // A missing entry gives a text of its own, so a failed comparison shows whether the entry was
    // absent or the wrong copy.
    std::string copy_of(const fs::path& where) const {
        return fs::exists(where / "copy") ? read_text(where / "copy") : std::string("(absent)");
    }
    // Takes raw text, not a list of names, so that broken journals can be written too.
    void journal(const std::string& text) const { write_text(backup / "PENDING.json", text); }
};

// The trash directories a run left, by label.
std::vector<fs::path> trash_of(const fs::path& home, const std::string& label) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home)) {
        // The hyphen after the label ends it, so one label cannot match a longer one that starts
        // the same way.
        if (entry.path().filename().string().starts_with(".update-rollback-" + label + "-")) found.push_back(entry);
    }
    return found;
}

// Background deletions finish by themselves; a test waits for them.
bool gone_within(const fs::path& path, std::chrono::milliseconds limit = testing::EVENTUALLY_DEADLINE) {
    // symlink_status looks at the path itself, so a link whose target is already gone still counts
    // as present.
    return testing::eventually([&] { return !fs::exists(fs::symlink_status(path)); }, limit);
}

Home::~Home() {
    // The paths are collected first and waited for afterwards, so the walk over the home does not
    // last as long as the deletions.
    std::vector<fs::path> set_aside;
    std::error_code error;
    // With the error code, a home that cannot be opened gives an empty walk instead of an
    // exception from a destructor.
    for (const auto& entry : fs::directory_iterator(home, error)) {
        if (entry.path().filename().string().starts_with(".update-rollback-")) set_aside.push_back(entry.path());
    }
    for (const auto& path : set_aside) (void)gone_within(path);
}

// The confirmation wins over everything else: over the rolled-back marker, over a journal that
// would restore the old copy, and over a runtime in use. The live copy is never touched, so there
// is no need to wait for it to stop.
TEST(StagedUpdate, ConfirmedBackupIsQuarantinedAndDeletedWhateverElseIsThere) {
    Home h;
    write_text(h.backup / "CONFIRMED.json", "{}");
    write_text(h.backup / "ROLLED_BACK.json", "{}");
    h.journal(R"({"previous_entries":["morvane_lumora"]})");
    h.entry(h.backup / "morvane_lumora", "old");
    h.entry(h.home / "morvane_lumora", "new");
    for (bool in_use : {true, false}) {
        ASSERT_TRUE(roll_back_unconfirmed_with(h.home, in_use));
        EXPECT_FALSE(fs::exists(h.backup));
        EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");
        // Builds the backup again for the second round, this time with the confirmation alone.
        fs::create_directories(h.backup);
        write_text(h.backup / "CONFIRMED.json", "{}");
    }
    for (const auto& trash : trash_of(h.home, "confirmed")) EXPECT_TRUE(gone_within(trash));
}

TEST(StagedUpdate, RolledBackBackupIsDeleted) {
    Home h;
    write_text(h.backup / "ROLLED_BACK.json", "{}");
    h.entry(h.backup / "morvane_lumora", "old");
    h.entry(h.home / "morvane_lumora", "new");
    // The rollback has already happened, so only the backup is left to delete, and that may be
    // done while the runtime is in use.
    ASSERT_TRUE(roll_back_unconfirmed_with(h.home, true));
    EXPECT_FALSE(fs::exists(h.backup));
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");
}

TEST(StagedUpdate, JournalRestoresNamedEntriesAndRemovesWhatTheActivationCreated) {
    Home h;
    // The four names differ in what exists: morvane_lumora and node have a copy in the backup and
    // are restored, .venv has only a live copy and keeps it, and unknown exists nowhere and is
    // skipped. The extra "other" field does no harm.
    h.journal(R"({"previous_entries":["morvane_lumora","node",".venv","unknown"],"other":1})");
    h.entry(h.backup / "morvane_lumora", "old");
    h.entry(h.backup / "node", "old-node");
    // In the backup but not in the journal, so it is not restored and goes with the backup.
    h.entry(h.backup / "stray", "stray");
    h.entry(h.home / "morvane_lumora", "new");
    // Live but not named in the journal, so the activation created it and the rollback takes it
    // away.
    h.entry(h.home / ".venv_t5_530", "created");
    h.entry(h.home / ".venv", "untouched");
    h.entry(h.parent / "node", "new-node");
    // Also unnamed, but it lies beside the home and is shared, so the rule for created entries
    // does not apply to it.
    h.entry(h.parent / "llama.cpp", "shared");

    ASSERT_TRUE(roll_back_unconfirmed_with(h.home, false));

    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "old");
    EXPECT_EQ(h.copy_of(h.parent / "node"), "old-node");
    EXPECT_FALSE(fs::exists(h.home / "node")) << "entries beside the home are restored beside it";
    EXPECT_FALSE(fs::exists(h.home / ".venv_t5_530"));
    EXPECT_EQ(h.copy_of(h.home / ".venv"), "untouched");
    EXPECT_EQ(h.copy_of(h.parent / "llama.cpp"), "shared");
    EXPECT_FALSE(fs::exists(h.backup));
    // The displaced entries went to a trash directory that is deleted in the
    // background: it may already be gone, and must be soon.
    for (const auto& trash : trash_of(h.home, "rollback")) EXPECT_TRUE(gone_within(trash));
}

TEST(StagedUpdate, JournalThatNamesNothingLeavesTheLiveRuntimeAlone) {
    // An empty list, no list, or an unusable journal beside a backup with no
    // runtime entry: nothing can be brought back, so nothing is taken away.
    for (const std::string journal : {R"({})", R"({"previous_entries":[]})", "{not json", R"({"a":1,"a":2})",
                                      R"({"previous_entries":"morvane_lumora"})"}) {
        SCOPED_TRACE(journal);
        Home h;
        h.journal(journal);
        // In the test above, a live entry missing from the list counted as created by the
        // activation and was removed. With nothing to restore, the same rule would leave no
        // runtime at all.
        h.entry(h.home / "morvane_lumora", "new");
        h.entry(h.home / ".venv_t5_550", "new-venv");
        h.entry(h.parent / "whisper.cpp", "new-whisper");
        ASSERT_TRUE(roll_back_unconfirmed_with(h.home, false));
        EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");
        EXPECT_EQ(h.copy_of(h.home / ".venv_t5_550"), "new-venv");
        EXPECT_EQ(h.copy_of(h.parent / "whisper.cpp"), "new-whisper");
        EXPECT_FALSE(fs::exists(h.backup));
        // No trash directory was even made, so no live entry was moved.
        EXPECT_TRUE(trash_of(h.home, "rollback").empty());
    }
}

TEST(StagedUpdate, UnusableJournalFallsBackToTheEntriesInTheBackup) {
    // Three ways to be unusable: broken syntax, a list item that is no string, and a key given
    // twice.
    for (const std::string journal : {"{not json", R"({"previous_entries":[1]})", R"({"x":1,"x":1})"}) {
        SCOPED_TRACE(journal);
        Home h;
        h.journal(journal);
        h.entry(h.backup / ".venv_t5_510", "old");
        h.entry(h.home / ".venv_t5_510", "new");
        // It has no copy in the backup, so with the backup's entries serving as the list it counts
        // as created and is removed.
        h.entry(h.home / "morvane_lumora", "created");
        ASSERT_TRUE(roll_back_unconfirmed_with(h.home, false));
        EXPECT_EQ(h.copy_of(h.home / ".venv_t5_510"), "old");
        EXPECT_FALSE(fs::exists(h.home / "morvane_lumora"));
        EXPECT_FALSE(fs::exists(h.backup));
    }
}

TEST(StagedUpdate, BackupWithNothingInItIsDropped) {
    Home h;
    // There is no journal and the file is no runtime entry, so there is nothing to restore and the
    // backup can go even while the runtime is in use.
    write_text(h.backup / "notes.txt", "x");
    h.entry(h.home / "morvane_lumora", "new");
    ASSERT_TRUE(roll_back_unconfirmed_with(h.home, true));
    EXPECT_FALSE(fs::exists(h.backup));
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");
}

TEST(StagedUpdate, InUseDefersAndChangesNothing) {
    Home h;
    // A matching line from an earlier test would otherwise satisfy the search below.
    testing::clear_captured_log();
    h.journal(R"({"previous_entries":["morvane_lumora"]})");
    h.entry(h.backup / "morvane_lumora", "old");
    h.entry(h.home / "morvane_lumora", "new");
    // Deferring is a success, not an error: the state is kept for a later run.
    ASSERT_TRUE(roll_back_unconfirmed_with(h.home, true));
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");
    EXPECT_EQ(h.copy_of(h.backup / "morvane_lumora"), "old");
    EXPECT_TRUE(fs::exists(h.backup / "PENDING.json"));
    bool logged = false;
    for (const auto& line : testing::captured_log()) {
        logged |= line.find("[staged-update] runtime still in use, deferring the rollback decision") !=
                  std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(StagedUpdate, FailedRenameUndoesTheRestoreAndKeepsTheJournal) {
    Home h;
    h.journal(R"({"previous_entries":["morvane_lumora",".venv_t5_530"]})");
    h.entry(h.backup / "morvane_lumora", "old");
    h.entry(h.backup / ".venv_t5_530", "old-venv");
    h.entry(h.home / "morvane_lumora", "new");
    h.entry(h.home / ".venv_t5_530", "new-venv");

    // The second restored entry cannot be moved into place.
    Options options;
    // Fails for one source path only and really renames the rest, because the undo needs working
    // renames to move the entries back.
    options.rename = [&](const fs::path& from, const fs::path& to) -> Status {
        if (from == h.backup / ".venv_t5_530") return fail("Permission denied");
        if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename failed");
        return {};
    };
    auto outcome = roll_back_unconfirmed_with(h.home, false, options);
    ASSERT_FALSE(outcome);
    // The message names both ends of the failed move and then the reason.
    EXPECT_EQ(outcome.error(), (h.backup / ".venv_t5_530").string() + " -> " + (h.home / ".venv_t5_530").string() +
                                   ": Permission denied");
    // All four copies are back where they started, and with the journal kept the whole rollback
    // can be tried again.
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");
    EXPECT_EQ(h.copy_of(h.home / ".venv_t5_530"), "new-venv");
    EXPECT_EQ(h.copy_of(h.backup / "morvane_lumora"), "old");
    EXPECT_EQ(h.copy_of(h.backup / ".venv_t5_530"), "old-venv");
    EXPECT_TRUE(fs::exists(h.backup / "PENDING.json"));

    // The trash directory it left goes at the next launch.
    const auto trash = trash_of(h.home, "rollback");
    // The undo emptied this directory but did not delete it.
    ASSERT_EQ(trash.size(), 1u);
    remove_stale_trash(h.home);
    EXPECT_TRUE(gone_within(trash.front()));
}

TEST(StagedUpdate, CandidatePidsFromRecordNames) {
    Home h;
    const double now = 1'700'000'000.0;
    // For these records the pid is the last part of the file name, as lumora-8892-+500.pid shows
    // with no number in its text. The second line is the recorded time: for pid 200 the process
    // started 1.5 seconds after it, so the number has been reused and is dropped, while 0.5
    // seconds for pid 300 is tolerated. Pids 0 and 1 are left out, 4294967296 is one more than 32
    // bits can hold, and 123 counts once though two files name it.
    const std::map<std::string, std::string> records = {
        {"lumora-starting-.marker", "x\n1\n"},
        {"lumora-8888-123.pid", "123\n" + std::to_string(now) + "\n"},
        {"lumora-123.pid", "123\n"},
        {"lumora-.pid", "\n"},
        {"lumora-8888-x.pid", "\n"},
        {"lumora-8889-200.pid", "200\n" + std::to_string(now - 1.5) + "\n"},  // reused pid
        {"lumora-8890-300.pid", "300\n" + std::to_string(now - 0.5) + "\n"},  // within the tolerance
        {"lumora-starting-400.marker", "400\n" + std::to_string(now) + "\n"},
        {"lumora-8891-0.pid", "0\n"},
        {"lumora-1.pid", "1\n"},
        {"lumora-8892-+500.pid", "\n"},
        {"lumora-8893-4294967296.pid", "\n"},  // beyond 32 bits
    };
    for (const auto& [name, text] : records) write_text(h.home / name, text);
    // This file has no pid in its name, so its text is read, with the spaces around the number
    // ignored.
    write_text(h.home / "lumora.pid", " 200 \n");  // names the dropped pid: stays dropped
    // Every pid gets the same start time, so only the recorded times decide.
    auto start_time = [&](std::uint32_t) -> std::optional<double> { return now; };
    EXPECT_EQ(recorded_candidate_pids(h.home, start_time), (std::vector<std::uint32_t>{123, 300, 400, 500}));

    // With no record that speaks against it, the pid from this file joins the others; a plus sign
    // is accepted here too.
    write_text(h.home / "lumora.pid", "+600\n");
    EXPECT_EQ(recorded_candidate_pids(h.home, start_time), (std::vector<std::uint32_t>{123, 300, 400, 500, 600}));
}

TEST(StagedUpdate, InUseAsksAboutEachLiveCandidate) {
    Home h;
    write_text(h.home / "lumora-8888-10.pid", "10\n");
    write_text(h.home / "lumora-8889-20.pid", "20\n");
    PidQueries queries;
    // No start time is known, so neither record can be dropped as a reused pid.
    queries.start_time = [](std::uint32_t) { return std::nullopt; };
    std::set<std::uint32_t> alive, of_tree;
    queries.alive = [&](std::uint32_t pid) { return alive.contains(pid); };
    queries.may_run_tree = [&](std::uint32_t pid) { return of_tree.contains(pid); };
    EXPECT_FALSE(live_tree_in_use(h.home, queries));
    alive = {10};
    of_tree = {20};
    // Both answers must be yes for the same pid: 10 is alive but foreign, 20 belongs to the tree
    // but is dead.
    EXPECT_FALSE(live_tree_in_use(h.home, queries)) << "a dead pid of the tree and a live foreign one";
    alive = {10, 20};
    EXPECT_TRUE(live_tree_in_use(h.home, queries));
}

// A real process running an executable inside the install tree keeps it in use.
TEST(StagedUpdate, ProcessRunningFromTheTreeBlocksTheUpdateUntilItExits) {
    Home h;
    h.journal(R"({"previous_entries":["morvane_lumora"]})");
    h.entry(h.backup / "morvane_lumora", "old");
    h.entry(h.home / "morvane_lumora", "new");
    const fs::path sleeper = h.home / "morvane_lumora" / "bin" / "sleeper";
    fs::create_directories(sleeper.parent_path());
    // A copy of a system program gives a process whose executable lies inside the entry to be
    // replaced.
    fs::copy_file("/bin/sleep", sleeper);
    fs::permissions(sleeper, fs::perms::owner_all);

    pid_t pid = 0;
    char arg0[] = "sleeper";
    // Sleeps for longer than the test needs, so the process ends only when it is killed.
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&pid, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
    // Without this record the process would not be found, since candidates come from the record
    // files.
    write_text(h.home / ("lumora-8888-" + std::to_string(pid) + ".pid"), std::to_string(pid) + "\n");

    // Uses the real process queries. Unlike the rollback at launch, a runtime in use is an error
    // here, because the new update cannot go ahead over an undecided one.
    auto refused = reconcile_before_update(h.home);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "An unfinished background update from an earlier release is still waiting on a running backend. Quit "
              "Vireth Lumora, reopen it, and update again.");
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "new");

    // Killed but not yet reaped: a zombie runs nothing.
    kill(pid, SIGKILL);
    // The process is deliberately not reaped yet: waitpid would free the pid, and the case would
    // then be about a missing process instead of a zombie.
    ASSERT_TRUE(
        testing::eventually([&] { return backend::process_identity::is_zombie(static_cast<std::uint32_t>(pid)); }));
    ASSERT_TRUE(reconcile_before_update(h.home));
    // Reaps the child only after the decision, so no zombie outlives the test.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "old");
    EXPECT_FALSE(fs::exists(h.backup));
}

TEST(StagedUpdate, BeforeUpdateWithNothingStagedTouchesNothing) {
    Home h;
    h.entry(h.home / "morvane_lumora", "live");
    // No backup means nothing to decide, and that is a success.
    ASSERT_TRUE(reconcile_before_update(h.home));
    EXPECT_EQ(h.copy_of(h.home / "morvane_lumora"), "live");
}

TEST(StagedUpdate, LaunchCleansStaleTrashFailedMarkerAndStage) {
    Home h;
    // A name as an earlier run would leave it; the prefix alone marks it as trash.
    const fs::path stale = h.home / ".update-rollback-rollback-1-2-3";
    write_text(stale / "deep" / "file", "x");
    write_text(h.home / ".update-failed.json", "{}");
    write_text(h.home / ".update-stage" / "morvane_lumora" / "x", "staged");
    write_text(h.home / ".update-prev" / "ROLLED_BACK.json", "{}");
    // Called without a result to check, so the test judges it by the files alone.
    reconcile_legacy_at_launch(h.home);
    EXPECT_TRUE(gone_within(stale));
    EXPECT_FALSE(fs::exists(h.home / ".update-failed.json"));
    // The stage is gone from its own name at once; its content may still be waiting in a trash
    // directory, which the last loop covers.
    EXPECT_FALSE(fs::exists(h.home / ".update-stage"));
    EXPECT_FALSE(fs::exists(h.backup));
    for (const auto& trash : trash_of(h.home, "stage")) EXPECT_TRUE(gone_within(trash));
}

TEST(StagedUpdate, TrashNamesAreUnique) {
    const std::string first = trash_name("stage");
    const std::string second = trash_name("stage");
    // Same label and same process, so the rest of the name has to differ, or a second run could
    // not rename into its directory.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with(".update-rollback-stage-" + std::to_string(getpid()) + "-"));
}

// A removal that followed links would empty the folder outside. One link lies at the top of the
// tree and one deeper, so both levels of the walk are covered.
TEST(RemoveTree, NeverFollowsLinks) {
    TempDir dir;
    write_text(dir / "outside" / "keep", "keep");
    write_text(dir / "tree" / "sub" / "file", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "link2");
    ASSERT_TRUE(posix::remove_tree(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(read_text(dir / "outside" / "keep"), "keep");

    // A link given as the tree itself is removed as a link.
    fs::create_directory_symlink(dir / "outside", dir / "alias");
    ASSERT_TRUE(posix::remove_tree(dir / "alias"));
    // Asks about the link itself, not about the folder it pointed to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alias")));
    EXPECT_EQ(read_text(dir / "outside" / "keep"), "keep");
    // A path that is not there counts as removed, so a deletion can be repeated.
    EXPECT_TRUE(posix::remove_tree(dir / "missing"));
}

}  // namespace
}  // namespace quon_lumora::install::staged_update
