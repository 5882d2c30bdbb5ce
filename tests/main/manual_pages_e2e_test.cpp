// The manual pages name the environment variables the shipped programs
// read, and no other: the programs' own --help lists them.
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// The variable names of a text: upper-case words with at least one
// underscore or one of the few plain names the programs read.
std::set<std::string> variable_names(const std::string& text) {
    std::set<std::string> names;
    const std::regex word("\\b([A-Z][A-Z0-9]*(_[A-Z0-9]+)+|HOME)\\b");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// The names of the manual page's ENVIRONMENT section.
std::set<std::string> manual_page_variables(const std::string& page) {
    const std::string source = read_text(fs::path(QUON_LUMORA_SOURCE_DIR) / "packaging" / "man" / (page + ".1"));
    const auto start = source.find(".SH ENVIRONMENT");
    if (start == std::string::npos) return {};
    const auto end = source.find("\n.SH ", start + 1);
    return variable_names(source.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// The manual page of each shipped program names exactly the variables the
// program itself lists, and each of them is one the program holds.
TEST(CommandLine, ManualPagesNameTheVariablesTheShippedProgramsRead) {
    for (const auto& program : product_programs()) {
        ASSERT_TRUE(fs::is_regular_file(program.path)) << program.path;
        TempDir home("ql-cli-home");
        const auto help = run_without_display(program.path, home.path(), {"--help"});
        ASSERT_EQ(help.code, 0) << help.output;
        const auto start = help.output.find("Environment:");
        ASSERT_NE(start, std::string::npos) << help.output;
        const auto listed = variable_names(help.output.substr(start, help.output.find("\n\n", start) - start));
        // The list is the one this test was written against, not empty.
        EXPECT_TRUE(listed.contains("QUON_LUMORA_RESOURCES"));
        EXPECT_TRUE(listed.contains("XDG_CONFIG_HOME"));

        EXPECT_EQ(manual_page_variables(program.name), listed) << program.name << "(1)";
        const std::string bytes = read_text(program.path);
        for (const auto& name : listed) EXPECT_NE(bytes.find(name), std::string::npos) << program.path << " " << name;
    }
}

}  // namespace
}  // namespace quon_lumora::testing
