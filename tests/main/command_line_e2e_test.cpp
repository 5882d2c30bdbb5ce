// --help and --version answer and exit 0 before anything of the shell
// starts: without a display, without a window, and without touching the
// user's folders.
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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
        {{"--help"}, {"Usage: NAME [--hidden] [URL]", "--hidden", "--version", "man NAME"}},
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
                for (std::size_t at; (at = piece.find("NAME")) != std::string::npos;) piece.replace(at, 4, program.name);
                EXPECT_NE(outcome.output.find(piece), std::string::npos) << where << " lacks " << piece << "\n"
                                                                         << outcome.output;
            }
            // Nothing of the program ran: no log, no settings, no backend home.
            EXPECT_TRUE(fs::is_empty(home.path())) << where;
        }
    }
}

}  // namespace
}  // namespace quon_lumora::testing
