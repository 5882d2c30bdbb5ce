// Process identity against real processes and real virtual environments.
#include "backend/process_identity.hpp"

#include "install/staged_update.hpp"
#include "ownership/preflight/pid_records.hpp"
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

namespace quon_lumora::backend::process_identity {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::spawn_quiet;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

using Running = quon_lumora::testing::RunningChild;

// Waits until /proc shows the exec'd program, so the exe link names it.
void wait_exec(std::uint32_t pid, const fs::path& program) {
    EXPECT_TRUE(quon_lumora::testing::wait_exec(pid, program)) << "process " << pid << " never showed " << program;
}

// Builds a real virtual environment with the system's python3 and returns its path, so the call
// can be chained. With `copies` the interpreter is a regular file inside the environment instead
// of a link to the system one. Pip is left out because the tests only run the interpreter.
fs::path make_venv(const fs::path& at, bool copies = false) {
    posix::SpawnOptions options;
    options.program = "python3";
    options.args = {"-m", "venv", "--without-pip", at.string()};
    // Position 2 is just after "-m venv", so the option goes to the venv module: -m venv --copies
    // --without-pip <path>.
    if (copies) options.args.insert(options.args.begin() + 2, "--copies");
    options.stdout_mode = posix::Stdio::Null;
    auto child = posix::spawn(options);
    EXPECT_TRUE(child);
    auto status = child->wait();
    EXPECT_TRUE(status && status->success());
    return at;
}

TEST(ProcessIdentity, StartTimeOfALiveProcessIsNowAndNoneOnceItIsGone) {
    Running sleeper{spawn_quiet("/bin/sleep", {"30"})};
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto started = process_start_time_secs(sleeper.pid());
    ASSERT_TRUE(started);
    // btime is whole seconds and ticks are 1/100 s: the start lies within a
    // couple of seconds of now, never in the future by more than that.
    EXPECT_LT(std::abs(*started - now), 3.0);
    EXPECT_FALSE(is_zombie(sleeper.pid()));

    (void)sleeper.child.signal(SIGKILL);
    (void)sleeper.child.wait();
    // The wait above matters: a killed child that is not yet reaped keeps its /proc entry as a
    // zombie. Only after reaping is there nothing left to read.
    EXPECT_FALSE(process_start_time_secs(sleeper.pid()));
    EXPECT_FALSE(is_zombie(sleeper.pid()));
    // The tree "/" contains every absolute path, so Unknown here shows that a process without a
    // readable executable is not placed by the tree at all.
    EXPECT_EQ(origin_of(sleeper.pid(), "/", {}), ProcessOrigin::Unknown);
}

TEST(ProcessIdentity, AnUnreapedChildIsAZombieWithoutExecutable) {
    auto child = spawn_quiet("/bin/true", {});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // The child exits by itself at some later moment and stays a zombie until wait() below, so the
    // state is polled for instead of checked once.
    EXPECT_TRUE(quon_lumora::testing::eventually([&] { return is_zombie(pid); }));
    EXPECT_FALSE(executable_path(pid));
    EXPECT_EQ(origin_of(pid, "/", {}), ProcessOrigin::Unknown);
    (void)child.wait();
}

TEST(ProcessIdentity, PidsBeyondTheSignedRangeAreNeverRead) {
    // INT_MAX + 1 is 2147483648, which fits the unsigned parameter but would turn negative as a
    // signed 32-bit pid.
    const std::uint32_t huge = static_cast<std::uint32_t>(INT_MAX) + 1;
    EXPECT_FALSE(process_start_time_secs(huge));
    EXPECT_FALSE(is_zombie(huge));
    EXPECT_EQ(origin_of(huge, "/", {}), ProcessOrigin::Unknown);
}

TEST(ProcessIdentity, ExecutableInsideTheTreeComparedComponentWiseIgnoringCase) {
    TempDir dir("ql-identity");
    const auto tree = dir.path() / "Tree";
    fs::create_directories(tree / "bin");
    // A real copy is needed: the exe link of a process started through a symlink names the target,
    // which would lie outside the tree.
    fs::copy_file("/bin/sleep", tree / "bin" / "sleep");
    Running inside{spawn_quiet(tree / "bin" / "sleep", {"30"})};
    wait_exec(inside.pid(), tree / "bin" / "sleep");
    const TreeInterpreters complete;

    EXPECT_EQ(origin_of(inside.pid(), tree, complete), ProcessOrigin::InsideTree);
    // A trailing slash adds an empty last component to a std::filesystem path; it must not count
    // as one more directory to match.
    EXPECT_EQ(origin_of(inside.pid(), tree.string() + "/", complete), ProcessOrigin::InsideTree);
    EXPECT_EQ(origin_of(inside.pid(), dir.path() / "TREE", complete), ProcessOrigin::InsideTree);
    // A sibling whose name only starts like the tree is not inside it.
    EXPECT_EQ(origin_of(inside.pid(), dir.path() / "Tre", complete), ProcessOrigin::Foreign);

    Running outside{spawn_quiet("/bin/sleep", {"30"})};
    wait_exec(outside.pid(), "/bin/sleep");
    EXPECT_EQ(origin_of(outside.pid(), tree, complete), ProcessOrigin::Foreign);
    TreeInterpreters uncertain;
    uncertain.incomplete = true;
    // The same process was Foreign two checks earlier. When the interpreter list may lack entries,
    // an outside executable cannot be ruled out, so it is counted as the tree's.
    EXPECT_EQ(origin_of(outside.pid(), tree, uncertain), ProcessOrigin::TreeInterpreter);
}

TEST(ProcessIdentity, TheTreesVirtualEnvironmentInterpreterIsRecognised) {
    TempDir dir("ql-identity");
    const auto tree = dir.path() / "lumora";
    const auto env = make_venv(tree / "morvane_lumora");
    auto interpreters = interpreters_of(tree);
    EXPECT_FALSE(interpreters.incomplete);
    ASSERT_FALSE(interpreters.interpreters.empty());
    // bin/python resolves to the base interpreter, listed once.
    EXPECT_EQ(interpreters.interpreters.front(), fs::canonical(env / "bin" / "python"));
    // Several names in bin lead to one file, so each pair is compared to show that resolved
    // duplicates are dropped.
    for (std::size_t i = 0; i < interpreters.interpreters.size(); ++i)
        for (std::size_t j = i + 1; j < interpreters.interpreters.size(); ++j)
            EXPECT_NE(interpreters.interpreters[i], interpreters.interpreters[j]);

    // The environment's python3 is a link, so the running process shows the base interpreter
    // outside the tree. Path containment cannot recognise it; only the list from interpreters_of
    // can.
    Running python{spawn_quiet(env / "bin" / "python3", {"-c", "import time; time.sleep(30)"})};
    wait_exec(python.pid(), env / "bin" / "python3");
    EXPECT_EQ(origin_of(python.pid(), tree, interpreters), ProcessOrigin::TreeInterpreter);

    Running sleeper{spawn_quiet("/bin/sleep", {"30"})};
    wait_exec(sleeper.pid(), "/bin/sleep");
    EXPECT_EQ(origin_of(sleeper.pid(), tree, interpreters), ProcessOrigin::Foreign);
}

// Replaces `file` at its path as a package upgrade does: a new file beside
// it, renamed over it, so a process running the old one keeps its inode.
void replace_in_place(const fs::path& file) {
    // The new file sits in the same directory so that the rename stays within one file system and
    // swaps the name in a single step. Writing into the running executable itself would fail as
    // busy.
    const auto fresh = file.parent_path() / (file.filename().string() + ".dpkg-new");
    fs::copy_file(file, fresh);
    fs::rename(fresh, file);
}

TEST(ProcessIdentity, AnInterpreterUpgradedWhileTheBackendRunsStillBelongsToTheTree) {
    TempDir dir("ql-identity");
    // The system interpreter: a copy of its own, so the test may upgrade it.
    const auto system = make_venv(dir.path() / "system", true);
    // Resolved to the file itself, because the exe link, the symlinks below and the later rename
    // must all speak of the same path.
    const auto interpreter = fs::canonical(system / "bin" / "python3");
    // The install tree's environment, made the ordinary way and then based
    // on that interpreter, as a venv made by it would be.
    const auto tree = dir.path() / "lumora";
    const auto env = make_venv(tree / "morvane_lumora");
    for (const char* name : {"python", "python3"}) {
        // create_symlink fails when the name already exists, so the old entry goes first.
        fs::remove(env / "bin" / name);
        fs::create_symlink(interpreter, env / "bin" / name);
    }
    // The `home` entry is what leads interpreters_of to the base interpreter's directory, so it
    // has to agree with the links just made.
    write_text(env / "pyvenv.cfg",
               fmt::format("home = {}\ninclude-system-site-packages = false\n", interpreter.parent_path().string()));

    Running backend{spawn_quiet(env / "bin" / "python", {"-c", "import time; time.sleep(60)"})};
    wait_exec(backend.pid(), interpreter);
    ASSERT_EQ(origin_of(backend.pid(), tree, interpreters_of(tree)), ProcessOrigin::TreeInterpreter);

    replace_in_place(interpreter);
    // Checks that the situation under test really arose: the old inode has lost its name, and the
    // kernel reports the former path with a mark appended.
    ASSERT_EQ(executable_path(backend.pid()), interpreter.string() + " (deleted)")
        << "the kernel no longer names the running file as it is";

    // Scanned again after the swap, so the list now describes the new file. The running process
    // has another inode, and only the path without the mark still connects the two.
    const auto after = interpreters_of(tree);
    EXPECT_FALSE(after.incomplete);
    EXPECT_EQ(origin_of(backend.pid(), tree, after), ProcessOrigin::TreeInterpreter);
    // What depends on it: the pid records still show a live backend of the
    // tree, so an install or update waits for it.
    const auto started = process_start_time_secs(backend.pid());
    ASSERT_TRUE(started);
    // For pid 4321 the file is lumora-8888-4321.pid, with the pid on the first line and the start
    // time on the second. Two decimals keep the 1/100 s resolution of the ticks.
    write_text(tree / fmt::format("lumora-8888-{}.pid", backend.pid()),
               fmt::format("{}\n{:.2f}\n", backend.pid(), *started));
    EXPECT_EQ(ownership::preflight::pid_records::live_backend_pid_on_port_in(tree, 8888),
              std::optional<std::uint32_t>(backend.pid()));
    EXPECT_TRUE(install::staged_update::live_tree_in_use(tree));

    // An unrelated program whose file went away is still foreign.
    fs::create_directories(dir.path() / "other");
    fs::copy_file("/bin/sleep", dir.path() / "other" / "sleep");
    Running stranger{spawn_quiet(dir.path() / "other" / "sleep", {"60"})};
    wait_exec(stranger.pid(), dir.path() / "other" / "sleep");
    replace_in_place(dir.path() / "other" / "sleep");
    // This process also carries the deleted mark, but its path is not among the tree's
    // interpreters. The result relies on `after` being complete, since an incomplete list would
    // claim it.
    EXPECT_EQ(origin_of(stranger.pid(), tree, after), ProcessOrigin::Foreign);
}

TEST(ProcessIdentity, TheKernelsDeletedMarkIsNotPartOfThePath) {
    EXPECT_EQ(executable_named_path("/usr/bin/python3.11 (deleted)"), "/usr/bin/python3.11");
    EXPECT_EQ(executable_named_path("/usr/bin/python3.11"), "/usr/bin/python3.11");
    // The mark is removed only when a path remains in front of it; here nothing would be left, so
    // the text comes back unchanged.
    EXPECT_EQ(executable_named_path(" (deleted)"), " (deleted)");
}

TEST(ProcessIdentity, PyvenvConfigDecidesTheBaseInterpreters) {
    TempDir dir("ql-identity");
    const auto home = dir.path() / "base";
    // Empty files are enough, because interpreters are looked up by name and never run here.
    for (const char* name : {"python3", "python3.12", "python3.12.exe"}) write_text(home / name, "");
    const auto tree = dir.path() / "tree";
    // `config` is the pyvenv.cfg text with BASE standing for the `home` directory; `names` are the
    // expected interpreters in that directory, in result order.
    struct Case {
        const char* config;
        bool incomplete;
        std::vector<std::string> names;
    };
    // Version 3.12.4 adds python3.12 and python3.12.exe to python3, while a bare 3 adds nothing. A
    // home that is absent or does not exist makes the result incomplete. When home is repeated the
    // last one counts, so /elsewhere does no harm.
    const std::vector<Case> cases = {
        {"home = BASE\r\nversion_info = 3.12.4\r\n", false, {"python3", "python3.12", "python3.12.exe"}},
        {"home=BASE\nversion_info=3\n", false, {"python3"}},
        {"version_info = 3.12.4\n", true, {}},
        {"home = BASE/missing\n", true, {}},
        {"home = /elsewhere\nhome = BASE\n", false, {"python3"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty tree, so an environment left by the previous one cannot
        // contribute interpreters.
        fs::remove_all(tree);
        std::string config = c.config;
        // Each search restarts at the front, so the inserted path must not itself contain BASE or
        // the loop would not end.
        for (auto at = config.find("BASE"); at != std::string::npos; at = config.find("BASE"))
            config.replace(at, 4, home.string());
        write_text(tree / ".venv" / "pyvenv.cfg", config);
        auto result = interpreters_of(tree);
        EXPECT_EQ(result.incomplete, c.incomplete) << c.config;
        std::vector<fs::path> expected;
        // Results are canonical paths, so the expected ones are resolved too, in case the
        // temporary directory is reached through a link. The comparison also fixes the order.
        for (const auto& name : c.names) expected.push_back(fs::canonical(home / name));
        EXPECT_EQ(result.interpreters, expected) << c.config;
    }
    fs::remove_all(tree);
    fs::create_directories(tree / "morvane_lumora");
    EXPECT_TRUE(interpreters_of(tree).incomplete) << "an environment without pyvenv.cfg is uncertain";
    // A tree that does not exist has no environment to be unsure about, so its empty list counts
    // as complete.
    EXPECT_FALSE(interpreters_of(dir.path() / "nothing").incomplete);
}

TEST(ProcessIdentity, RecordedStartTimeIsTheSecondLine) {
    TempDir dir("ql-identity");
    struct Case {
        const char* content;
        std::optional<double> expected;
    };
    // Surrounding blanks, a carriage return and a leading plus are accepted, so "  +42.5 \r" gives
    // 42.5. A second line that is missing or not a number gives no value, and lines after it are
    // ignored.
    const std::vector<Case> cases = {
        {"123\n1700000000.25\n", 1700000000.25},
        {"123\r\n  +42.5 \r\n", 42.5},
        {"123", std::nullopt},
        {"123\n", std::nullopt},
        {"123\nsoon\n", std::nullopt},
        {"1\n2\n3\n", 2.0},
    };
    for (const auto& c : cases) {
        write_text(dir / "record", c.content);
        EXPECT_EQ(recorded_pid_start_time(dir / "record"), c.expected) << c.content;
    }
    EXPECT_FALSE(recorded_pid_start_time(dir / "absent"));
}

TEST(ProcessIdentity, SimplifiedDropsExtendedLengthPrefixes) {
    EXPECT_EQ(simplified("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
    EXPECT_EQ(simplified("\\\\?\\C:\\tools"), "C:\\tools");
    // The UNC form is matched in capitals only. In lower case just the plain four-character prefix
    // is dropped, and no leading double backslash is put back.
    EXPECT_EQ(simplified("\\\\?\\unc\\x"), "unc\\x");
    EXPECT_EQ(simplified("/usr/bin/python3"), "/usr/bin/python3");
}

}  // namespace
}  // namespace quon_lumora::backend::process_identity
