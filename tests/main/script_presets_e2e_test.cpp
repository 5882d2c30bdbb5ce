// The README's order, `scripts/run.sh` then `scripts/test.sh`: the configure
// line each script runs, replayed into one fresh build folder after a
// configure that turned the tests off, leaves a folder whose test command
// finds the tests.
#include "platform/posix/process.hpp"
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Outcome = ProgramOutcome;

// The scripts' commands run from the source tree, as the README has them.
Outcome run_in_sources(const std::string& program, std::vector<std::string> args) {
    return run_to_end(program, std::move(args), fs::path(QUON_LUMORA_SOURCE_DIR));
}

// The words of the script's first "cmake --preset release" line.
std::vector<std::string> configure_line(const std::string& script) {
    std::ifstream file(fs::path(QUON_LUMORA_SOURCE_DIR) / "scripts" / script);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::vector<std::string> args;
        for (std::string word; words >> word;) args.push_back(word);
        if (args.size() >= 3 && args[0] == "cmake" && args[1] == "--preset" && args[2] == "release") return args;
    }
    return {};
}

TEST(ScriptPresets, RunThenTestConfiguresAFolderWhoseTestsAreFound) {
    TempDir build("ql-presets");
    const std::string dir = (build.path() / "release").string();

    // Whatever configured the folder before, with the tests and benchmarks off.
    Outcome earlier = run_in_sources(
        "cmake", {"--preset", "release", "-B", dir, "-DQUON_LUMORA_BUILD_TESTS=OFF", "-DQUON_LUMORA_BUILD_BENCH=OFF"});
    ASSERT_EQ(earlier.code, 0) << earlier.output;
    const Outcome none = run_in_sources("ctest", {"--test-dir", dir, "-N"});
    ASSERT_NE(none.output.find("Total Tests: 0"), std::string::npos) << none.output;

    for (const char* script : {"run.sh", "test.sh"}) {
        auto args = configure_line(script);
        ASSERT_FALSE(args.empty()) << script << " has no release configure line";
        for (const auto& word : args) {
            // Replayed as written: nothing the shell would expand first.
            ASSERT_EQ(word.find_first_of("$`\"'"), std::string::npos) << script << ": " << word;
        }
        args.erase(args.begin());
        args.insert(args.end(), {"-B", dir});
        Outcome configured = run_in_sources("cmake", args);
        ASSERT_EQ(configured.code, 0) << script << "\n" << configured.output;
    }

    Outcome listed = run_in_sources("ctest", {"--test-dir", dir, "-N"});
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_EQ(listed.output.find("Total Tests: 0"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("script_presets_e2e_test"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("packaging_e2e_test"), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace quon_lumora::testing
