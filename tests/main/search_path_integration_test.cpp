#include "main/internal/search_path.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quon_lumora::main {
namespace {

using testing::TempDir;

TEST(SearchPath, PathIsTakenFromThePrintedEnvironment) {
    EXPECT_EQ(path_from_env_output("A=1\nPATH=/a:/b\nB=2\n"), "/a:/b");
    EXPECT_EQ(path_from_env_output("PATH=/only"), "/only");
    EXPECT_EQ(path_from_env_output("XPATH=/no\nMYPATH=/no\n"), std::nullopt);
    EXPECT_EQ(path_from_env_output(""), std::nullopt);
}

class SearchPathRebuild : public ::testing::Test {
protected:
    void SetUp() override {
        // Both are changed by the code and the tests: put back with the HOME.
        for (const char* name : {"PATH", "SHELL"}) {
            const char* value = std::getenv(name);
            home_.set_env(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void use_shell(const std::string& body) {
        const auto script = dir_.path() / "shell";
        testing::write_text(script, "#!/bin/sh\n" + body);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ::setenv("SHELL", script.c_str(), 1);
    }

    TempDir dir_;
    testing::TestHome home_;
};

TEST_F(SearchPathRebuild, LoginShellRunsInTheHomeWithoutATerminalAndSetsPath) {
    // A start-up file that reads the terminal would wait forever on one; the
    // shell must get /dev/null and the home as its working directory.
    use_shell(
        "read answer\n"
        "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || exit 3\n"
        "[ \"$1\" = -ilc ] || exit 4\n"
        "echo 'some banner'\n"
        "echo \"PATH=/login/bin:$DISABLE_AUTO_UPDATE:$(pwd)\"\n");
    rebuild_search_path();
    EXPECT_EQ(std::string(std::getenv("PATH")), "/login/bin:true:" + home_.path().string());
}

TEST_F(SearchPathRebuild, FailuresKeepTheInheritedPath) {
    for (const std::string body : {"echo PATH=/bad; exit 1\n", "echo NOPATH=1\n"}) {
        ::setenv("PATH", "/inherited", 1);
        use_shell(body);
        rebuild_search_path();
        EXPECT_STREQ(std::getenv("PATH"), "/inherited") << body;
    }
    ::setenv("PATH", "/inherited", 1);
    ::setenv("SHELL", "/no/such/shell", 1);
    rebuild_search_path();
    EXPECT_STREQ(std::getenv("PATH"), "/inherited");
}

// A login shell that never ends (a start-up file waiting on the network),
// or one that prints its PATH and then hangs, no longer holds up the launch.
TEST_F(SearchPathRebuild, HangingLoginShellIsStoppedAtTheLimit) {
    for (const std::string body : {"exec /bin/sleep 1000\n", "echo PATH=/late/bin\nexec /bin/sleep 1000\n"}) {
        ::setenv("PATH", "/inherited", 1);
        use_shell(body);
        testing::clear_captured_log();
        start_search_path_rebuild();
        finish_search_path_rebuild(std::chrono::milliseconds(300));
        EXPECT_STREQ(std::getenv("PATH"), "/inherited") << body;
        EXPECT_EQ(testing::count_log_lines(
                      "The login shell did not finish within the 0.3 s limit of the PATH rebuild; the inherited PATH "
                      "stays"),
                  1u)
            << body;
    }
}

TEST_F(SearchPathRebuild, PathChangesOnlyWhenTheRebuildIsFinished) {
    ::setenv("PATH", "/inherited", 1);
    use_shell("echo PATH=/login/bin\n");
    start_search_path_rebuild();
    // Whether or not the shell has ended, the start-up has not asked for its
    // PATH yet.
    EXPECT_STREQ(std::getenv("PATH"), "/inherited");
    finish_search_path_rebuild();
    EXPECT_STREQ(std::getenv("PATH"), "/login/bin");
    // Finishing again, or with nothing started, keeps what is there.
    ::setenv("PATH", "/later", 1);
    finish_search_path_rebuild();
    EXPECT_STREQ(std::getenv("PATH"), "/later");
}

}  // namespace
}  // namespace quon_lumora::main
