// The window program is known to the desktop by one name: the class of its
// window "main" is the packaged desktop entry's StartupWMClass, and that
// entry is named after the application id the session registration uses.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/running_child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

std::string entry_value(const fs::path& entry, const std::string& key) {
    std::ifstream in(entry);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// The class hint (instance, class) of the top-level window with this title.
std::optional<std::pair<std::string, std::string>> window_class(const std::string& title) {
    const auto tree = run_to_end("xwininfo", {"-root", "-tree"});
    const std::regex line("\"" + title + "\": \\(\"([^\"]*)\" \"([^\"]*)\"\\)");
    std::smatch match;
    if (!std::regex_search(tree.output, match, line)) return std::nullopt;
    return std::pair{match[1].str(), match[2].str()};
}

TEST(DesktopIdentityGui, TheWindowClassIsTheDesktopEntrysAndTheEntryIsNamedAfterTheApplicationId) {
    if (run_to_end("xwininfo", {"-version"}).code != 0) GTEST_SKIP() << "xwininfo is not installed";
    const fs::path entry = fs::path(QUON_LUMORA_SOURCE_DIR) / "packaging" / "ai.quon.lumora.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string wm_class = entry_value(entry, "StartupWMClass");
    EXPECT_EQ(wm_class, "ai.quon.lumora");

    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    HeadlessApp app(options);
    std::optional<std::pair<std::string, std::string>> found;
    ASSERT_TRUE(eventually([&] { return (found = window_class("Vireth Lumora")).has_value(); }, std::chrono::seconds(90)))
        << app.stderr_text();
    EXPECT_EQ(found->first, wm_class);
    EXPECT_EQ(found->second, wm_class);

    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quon_lumora::testing
