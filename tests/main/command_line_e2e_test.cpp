// --help and --version answer and exit 0 before anything of the shell
// starts: without a display, without a window, and without touching the
// user's folders.
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// The test build's programs and the package's.
std::vector<ProgramUnderTest> programs() {
    std::vector<ProgramUnderTest> all = {{QUON_LUMORA_HEADLESS_BIN, "quon-lumora-headless"}};
#ifdef QUON_LUMORA_GTK_BIN
    all.push_back({QUON_LUMORA_GTK_BIN, "quon-lumora"});
#endif
    for (auto& program : product_programs()) all.push_back(std::move(program));
    return all;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutStartingTheShell) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // pieces of the output, given the program's name
    };
    const std::vector<Case> cases = {
        {{"--help"}, {"Usage: NAME ", "[URL]", "--version", "man NAME"}},
        {{"-h"}, {"Usage: NAME"}},
        {{"--version"}, {"NAME 2026.9.18\n"}},
        // An informational option wins over a link beside it: nothing is
        // handed to a running instance.
        {{"quonlumora://open", "--version"}, {"NAME 2026.9.18\n"}},
    };
    for (const auto& program : programs()) {
        ASSERT_TRUE(fs::is_regular_file(program.path)) << program.path;
        for (const auto& c : cases) {
            TempDir home("ql-cli-home");
            const auto outcome = run_without_display(program.path, home.path(), c.args);
            const std::string where = program.path.string() + " " + c.args.back();
            EXPECT_EQ(outcome.code, 0) << where << "\n" << outcome.output;
            for (auto piece : c.expected) {
                for (std::size_t at; (at = piece.find("NAME")) != std::string::npos;)
                    piece.replace(at, 4, program.name);
                EXPECT_NE(outcome.output.find(piece), std::string::npos) << where << " lacks " << piece << "\n"
                                                                         << outcome.output;
            }
            // Nothing of the program ran: no log, no settings, no backend home.
            EXPECT_TRUE(fs::is_empty(home.path())) << where;
        }
        // Only the program with a window offers to start without showing it.
        TempDir home("ql-cli-home");
        const auto help = run_without_display(program.path, home.path(), {"--help"});
        const bool windowed = program.name == "quon-lumora";
        EXPECT_EQ(help.output.find("--hidden") != std::string::npos, windowed) << program.path << "\n" << help.output;
    }
}

struct Streams {
    int code = -1;
    std::string out;
    std::string err;
};

// The program run to its end without a display, both of its streams read.
Streams run_reading_both(const fs::path& program, const fs::path& home, const std::vector<std::string>& args) {
    posix::SpawnOptions spawn;
    spawn.program = program.string();
    spawn.args = args;
    auto env = posix::Environment::current();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) env.remove(name);
    env.set("HOME", home.string());
    spawn.env = std::move(env);
    spawn.stdin_mode = posix::Stdio::Null;
    spawn.stdout_mode = posix::Stdio::Pipe;
    spawn.stderr_mode = posix::Stdio::Pipe;
    auto child = posix::spawn(spawn);
    if (!child) return {};
    RunningChild running(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both texts are far smaller than a pipe holds: one after the other.
    Streams streams;
    streams.err = posix::read_until(running.child.stderr_pipe.get(), deadline, 1 << 20).data;
    streams.out = posix::read_until(running.child.stdout_pipe.get(), deadline, 1 << 20).data;
    auto status = running.child.wait();
    if (status && status->code()) streams.code = *status->code();
    return streams;
}

// An option the program does not know is refused the way command-line
// programs refuse one: a line naming it and the usage on standard error,
// nothing on standard output, exit status 2, and nothing of the shell run
// (no hand-over to a running instance, no start).
TEST(CommandLine, AnUnknownOptionIsRefusedWithTheUsageAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-x"},
        {"--hidden=yes"},
        {"quonlumora://open", "--bogus"},
        // A refusal wins over an answer: the command line was mistyped.
        {"--version", "--bogus"},
    };
    for (const auto& program : programs()) {
        for (const auto& args : cases) {
            TempDir home("ql-cli-home");
            const auto run = run_reading_both(program.path, home.path(), args);
            const std::string& unknown = args.back();
            const std::string where = program.path.string() + " " + unknown;
            EXPECT_EQ(run.code, 2) << where << "\n" << run.err;
            EXPECT_EQ(run.out, "") << where;
            EXPECT_TRUE(run.err.starts_with(program.name + ": unknown option " + unknown + "\nUsage: " + program.name))
                << where << "\n"
                << run.err;
            EXPECT_TRUE(fs::is_empty(home.path())) << where;
        }
    }
}

// "--" ends the options, as for every command-line program: it is no
// unknown option, and what follows it is not read as one.
TEST(CommandLine, TwoHyphensEndTheOptions) {
    for (const auto& program : programs()) {
        const std::vector<std::vector<std::string>> cases = {{"--version", "--"}, {"--version", "--", "--bogus"}};
        for (const auto& args : cases) {
            TempDir home("ql-cli-home");
            const auto run = run_reading_both(program.path, home.path(), args);
            const std::string where = program.path.string() + " " + args.back();
            EXPECT_EQ(run.code, 0) << where << "\n" << run.err;
            EXPECT_TRUE(run.out.starts_with(program.name + " ")) << where << "\n" << run.out;
            EXPECT_EQ(run.err, "") << where;
        }
    }
}

}  // namespace
}  // namespace quon_lumora::testing
