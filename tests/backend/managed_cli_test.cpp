// Tool lookup, working-directory choice and context application, against a
// temporary HOME and our real current directory.
#include "backend/managed_cli.hpp"

#include "support/fake_backend.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <unistd.h>

namespace quon_lumora::backend {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::ScopedEnv;
using testing::TempDir;

// Creates the missing parent folders and writes a small script without setting any execute bit,
// which is enough for a lookup that checks only whether the entry is there.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
}

// Moves into a directory for the test and back out afterwards.
class ScopedCwd {
public:
    // The old directory is stored in the initialiser, before the body moves away. Declare the
    // object after the TempDir it enters: destruction runs in reverse, so the process leaves the
    // folder before it is deleted.
    explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

class ManagedCli : public ::testing::Test {
protected:
    // These helpers only build paths under the temporary home and create nothing, so each test
    // decides which of them exist.
    fs::path lumora() const { return home_.path() / ".morvane" / "lumora"; }
    fs::path managed_bin() const { return lumora() / "morvane_lumora" / "bin" / "morvane"; }
    fs::path venv_bin() const { return lumora() / ".venv" / "bin" / "morvane"; }

    quon_lumora::testing::TestHome home_;
    ScopedEnv appdir_{"APPDIR", std::nullopt};
};

TEST_F(ManagedCli, ToolLookupOrder) {
    // An explicit empty home finds nothing, and the call without an argument finds nothing either
    // while the temporary home holds no tool.
    EXPECT_EQ(find_morvane_binary(std::nullopt), std::nullopt);
    EXPECT_EQ(find_morvane_binary(), std::nullopt);

    touch(venv_bin());
    EXPECT_EQ(find_morvane_binary(), venv_bin());

    // A dangling link in the first place is passed over.
    fs::create_directories(managed_bin().parent_path());
    fs::create_symlink(home_.path() / "nowhere", managed_bin());
    EXPECT_EQ(find_morvane_binary(), venv_bin());

    // Any readable entry counts; no executable test is made.
    fs::remove(managed_bin());
    fs::create_directory(managed_bin());
    // The .venv entry is still there, so this also shows that morvane_lumora is looked at first.
    EXPECT_EQ(find_morvane_binary(), managed_bin());
}

TEST_F(ManagedCli, WorkingDirectoryIsOursUnlessInsideAppdir) {
    TempDir work;
    ScopedCwd cwd(work.path());
    EXPECT_EQ(managed_cli_working_dir().value(), work.path());

    {
        // /x/ab does not lie inside /x/a.
        ScopedEnv appdir("APPDIR", work.path().string().substr(0, work.path().string().size() - 1));
        // Cutting the last character off the path gives a plain string prefix of it, so this fails
        // if the comparison ignores where a path component ends.
        EXPECT_EQ(managed_cli_working_dir().value(), work.path());
    }
    const auto fallback = home_.path() / ".morvane";
    // An empty APPDIR, the directory itself and its parent all lead to the fallback: an empty
    // value does not count as unset.
    for (const auto& appdir : {std::string(), work.path().string(), work.path().parent_path().string()}) {
        ScopedEnv set("APPDIR", appdir);
        EXPECT_EQ(managed_cli_working_dir().value(), fallback) << "APPDIR=" << appdir;
        // The fallback is created when missing, so a child can start in it at once.
        EXPECT_TRUE(fs::is_directory(fallback));
    }
}

TEST_F(ManagedCli, DeletedCurrentDirectoryFallsBack) {
    TempDir parent;
    const auto gone = parent.path() / "gone";
    fs::create_directory(gone);
    // Entered first and removed afterwards: the process then sits in a directory that has no path
    // any more, and asking for the current one fails.
    ScopedCwd cwd(gone);
    fs::remove(gone);

    EXPECT_EQ(managed_cli_working_dir().value(), home_.path() / ".morvane");
    // With our own directory unreadable there is nothing to compare with, so the child's has to be
    // set explicitly.
    EXPECT_TRUE(needs_explicit_cwd(home_.path() / ".morvane"));
    // Losing the directory is not an error in itself; it becomes one when a relative setting needs
    // it, as in the next test.
    EXPECT_FALSE(managed_cli_context_error().has_value());

    posix::SpawnOptions command;
    ASSERT_TRUE(apply_managed_cli_context_async(command));
    EXPECT_EQ(command.cwd, home_.path() / ".morvane");
}

TEST_F(ManagedCli, RelativeSettingWithADeletedDirectoryIsAnUnusableContext) {
    TempDir parent;
    const auto gone = parent.path() / "gone";
    fs::create_directory(gone);
    ScopedCwd cwd(gone);
    fs::remove(gone);
    ScopedEnv hf("HF_HOME", "hf-cache");

    auto error = managed_cli_context_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ManagedContextError::Kind::PathSettingUnresolvable);
    EXPECT_EQ(error->to_string(), "HF_HOME is relative and the directory it was written against is gone");

    posix::SpawnOptions command;
    command.program = "/bin/true";
    // The settings are checked before the command is changed, so a refusal leaves neither
    // environment nor directory half applied.
    auto applied = apply_managed_cli_context_async(command);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), error->text);
    EXPECT_FALSE(command.env.has_value());  // untouched
    EXPECT_FALSE(command.cwd.has_value());
}

TEST_F(ManagedCli, HomeChecks) {
    // The last argument says whether the home must already be a directory. No home at all is
    // refused before anything is created.
    EXPECT_EQ(working_dir_under(std::nullopt, {}, true).error(), "Could not determine the home directory");
    EXPECT_EQ(working_dir_under(home_.path() / "missing", {}, true).error(),
              "Home directory " + (home_.path() / "missing").string() + " is not reachable");
    // Without the directory requirement a missing home is created below.
    EXPECT_EQ(working_dir_under(home_.path() / "missing", {}, false).value(), home_.path() / "missing" / ".morvane");

    // A plain file now stands where the fallback folder belongs; it is reported, not replaced, and
    // the block at the end relies on it too.
    std::ofstream(home_.path() / ".morvane") << "file";
    EXPECT_EQ(working_dir_under(home_.path(), {}, true).error(),
              (home_.path() / ".morvane").string() + " is not a directory");

    // Slashes and letter case differ from the listed folder and it still matches. The false lets a
    // path that does not exist on this machine get as far as that check.
    EXPECT_EQ(usable_home_dir(fs::path("C:/Windows/System32/config"), {"c:\\windows"}, false).error(),
              "Home directory C:/Windows/System32/config is inside the Windows directory");
    {
        TempDir work;
        ScopedCwd cwd(work.path());
        ScopedEnv appdir("APPDIR", "");
        EXPECT_EQ(managed_cli_working_dir().error(), (home_.path() / ".morvane").string() + " is not a directory");
        // The empty APPDIR forces the fallback, which is the plain file, so the context fails over
        // its directory and not over a setting.
        EXPECT_EQ(managed_cli_context_error()->kind, ManagedContextError::Kind::WorkingDirectoryUnavailable);
    }
}

TEST_F(ManagedCli, WindowsDirectoryTest) {
    // The long-path prefix goes, the UNC form gets its two backslashes back, letters become small
    // and the closing separator is dropped.
    EXPECT_EQ(normalize_windows_path("\\\\?\\UNC\\Server\\Share\\"), "\\\\server\\share");
    EXPECT_EQ(normalize_windows_path("\\\\?\\C:/Windows/"), "c:\\windows");
    EXPECT_TRUE(is_inside_windows_dir("C:/WINDOWS", {"c:\\windows\\"}));
    // The empty entry and the bare drive are passed over; the third entry gives the match.
    EXPECT_TRUE(is_inside_windows_dir("c:\\windows\\temp", {"", "c:", "C:\\Windows"}));
    EXPECT_FALSE(is_inside_windows_dir("c:\\windowsold", {"c:\\windows"}));
    // Taken as a folder, a bare "c:" would contain the whole drive and every home on it would be
    // refused, so it is ignored.
    EXPECT_FALSE(is_inside_windows_dir("c:\\users", {"c:"}));
}

TEST_F(ManagedCli, SameDirectoryStillRemovesOverridesAndMarks) {
    TempDir work;
    ScopedCwd cwd(work.path());
    ScopedEnv a("MORVANE_LUMORA_HOME", "rel");
    ScopedEnv b("LUMORA_LOCAL_REPO", "repo");
    ScopedEnv c("HF_HOME", "rel-hf");

    posix::SpawnOptions command;
    // The target is our own directory, so relative values mean the same to the child and HF_HOME
    // stays "rel-hf". The environment is still written, to drop the overrides and set the marker.
    ASSERT_TRUE(apply_managed_cli_context_inner(command, work.path(), tool_home_overrides));
    EXPECT_FALSE(command.cwd.has_value());
    ASSERT_TRUE(command.env.has_value());
    EXPECT_EQ(command.env->get("MORVANE_LUMORA_HOME"), std::nullopt);
    EXPECT_EQ(command.env->get("LUMORA_LOCAL_REPO"), std::nullopt);
    EXPECT_EQ(command.env->get("HF_HOME"), "rel-hf");
    EXPECT_EQ(command.env->get("MORVANE_DESKTOP_MANAGED"), "1");

    // The update keeps the local repository setting, pinned like any other.
    posix::SpawnOptions update;
    ASSERT_TRUE(apply_managed_cli_context_inner(update, home_.path(), update_home_overrides));
    EXPECT_EQ(update.cwd, home_.path());
    EXPECT_EQ(update.env->get("LUMORA_LOCAL_REPO"), (work.path() / "repo").string());
    EXPECT_EQ(update.env->get("HF_HOME"), (work.path() / "rel-hf").string());
    EXPECT_EQ(update.env->get("MORVANE_LUMORA_HOME"), std::nullopt);
}

TEST_F(ManagedCli, InvalidUtf8SettingIsIgnored) {
    TempDir work;
    ScopedCwd cwd(work.path());
    // The value is relative and the target differs, so valid text would have been pinned; the byte
    // ff cannot occur in UTF-8.
    ScopedEnv bad("HF_HOME", "rel\xff");
    posix::SpawnOptions command;
    ASSERT_TRUE(apply_managed_cli_context_inner(command, home_.path(), tool_home_overrides));
    EXPECT_EQ(command.env->get("HF_HOME"), "rel\xff");  // passed on untouched
}

TEST_F(ManagedCli, BuildersCopyProgramAndArguments) {
    auto command = build_managed_cli_command_async("/opt/tool", {"lumora", "update"});
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, "/opt/tool");
    EXPECT_EQ(command->args, (std::vector<std::string>{"lumora", "update"}));
    // The builder sets neither environment nor directory. Both come from applying the context,
    // which therefore has to happen between building and spawning.
    EXPECT_FALSE(command->env.has_value());
    EXPECT_FALSE(command->cwd.has_value());
}

TEST_F(ManagedCli, RuntimeLockFailures) {
    // A folder cannot be created below a plain file, whatever rights the user running the test
    // has.
    std::ofstream(home_.path() / "file") << "x";
    auto guard = acquire_lumora_runtime_launch_guard_in(home_.path() / "file" / "lumora");
    ASSERT_FALSE(guard);
    EXPECT_TRUE(guard.error().text.starts_with("Could not create the Lumora runtime lock directory: "))
        << guard.error().text;

    fs::create_directories(lumora() / ".lumora-runtime.lock");  // a folder where the file belongs
    auto open = acquire_lumora_runtime_launch_guard();
    ASSERT_FALSE(open);
    EXPECT_TRUE(open.error().text.starts_with("Could not open the Lumora runtime lock: ")) << open.error().text;
}

TEST_F(ManagedCli, RuntimeLockFileIsPrivateWhateverTheUmask) {
    const auto path = lumora() / ".lumora-runtime.lock";
    // Mask 0277 would reduce a requested 0600 to 0400 and 0777 would reduce it to nothing, so the
    // creation mode alone cannot pass. The zero mask comes first, so folders the guard has to
    // create are not stripped of their rights.
    for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        fs::remove(path);
        // The umask belongs to the whole process, so it is put back before any assertion can leave
        // the loop.
        const mode_t earlier = ::umask(mask);
        auto guard = acquire_lumora_runtime_launch_guard();
        ::umask(earlier);
        ASSERT_TRUE(guard) << guard.error().text;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    // A file left with another mode is made private when it is next taken.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The guard is a temporary and gone at the end of the line, but the corrected mode stays on
    // the file.
    ASSERT_TRUE(acquire_lumora_runtime_launch_guard());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ManagedCli, RuntimeLockRefusesAFifoWithoutBlocking) {
    const auto path = lumora() / ".lumora-runtime.lock";
    fs::create_directories(lumora());
    // Opening a FIFO in one direction normally waits for the other end, and nobody opens that
    // here, so a blocking open would hang the test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto guard = acquire_lumora_runtime_launch_guard();
    ASSERT_FALSE(guard);
    EXPECT_TRUE(guard.error().text.starts_with("Could not open the Lumora runtime lock: ")) << guard.error().text;
}

}  // namespace
}  // namespace quon_lumora::backend
