// The autostart entry the login item writes: the program's own icon, and
// the program named by the absolute path it was started from.
#include "platform/framework/xdg_autostart.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quon_lumora::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key` in a desktop entry, none when it has no such line.
std::optional<std::string> entry_value(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

TEST(AutostartEntry, CarriesTheIconThePackageInstalls) {
    const std::string packaged = read_file(fs::path(QUON_LUMORA_SOURCE_DIR) / "packaging" / "ai.quon.lumora.desktop");
    const auto packaged_icon = entry_value(packaged, "Icon");
    ASSERT_TRUE(packaged_icon) << packaged;
    auto entry = autostart_desktop_entry({"Vireth Lumora", "/usr/bin/quon-lumora", {"--hidden"}});
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry_value(*entry, "Icon"), packaged_icon) << *entry;
    EXPECT_EQ(entry_value(*entry, "Exec"), "/usr/bin/quon-lumora --hidden");
}

TEST(AutostartEntry, NamesTheProgramByTheAbsolutePathItWasStartedFrom) {
    quon_lumora::testing::TempDir dir;
    const fs::path program = dir.path() / "Vireth Lumora" / "quon-lumora";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    const std::string quoted = "\"" + program.string() + "\" --hidden";

    // A program file replaced while it runs reads as "... (deleted)".
    for (const fs::path& seen : {program, fs::path(program.string() + " (deleted)")}) {
        auto line = desktop_exec_line({"Vireth Lumora", seen, {"--hidden"}});
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, quoted) << seen;
    }
    // A file that really is named so, with nothing before the mark, stays.
    const fs::path gone = dir.path() / "gone";
    auto line = desktop_exec_line({"Vireth Lumora", fs::path(gone.string() + " (deleted)"), {"--hidden"}});
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "\"" + gone.string() + " (deleted)\" --hidden");

    // Without a known path there is no entry that could start the program.
    for (const fs::path& unknown : {fs::path(), fs::path("quon-lumora")}) {
        auto refused = desktop_exec_line({"Vireth Lumora", unknown, {"--hidden"}});
        ASSERT_FALSE(refused) << unknown;
        EXPECT_EQ(refused.error(), "the login item cannot name the program: its path is unknown");
    }
}

}  // namespace
}  // namespace quon_lumora::platform
