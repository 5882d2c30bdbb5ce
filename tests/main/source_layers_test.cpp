// The source tree's layers: base/ stands on nothing of ours, platform/ on
// base/ only, and no subsystem reaches up into the application shell.
// Checked on the includes themselves, so a new file cannot slip past.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The project folders each top folder of src/ may include.
const std::map<std::string, std::set<std::string>> allowed_below = {
    {"base", {"base"}},
    {"platform", {"platform", "base"}},
    {"supervision", {"supervision", "ownership", "diagnostics", "install", "native_files", "account", "platform", "base"}},
    {"ownership", {"supervision", "ownership", "diagnostics", "install", "native_files", "account", "platform", "base"}},
    {"diagnostics", {"supervision", "ownership", "diagnostics", "install", "native_files", "account", "platform", "base"}},
    {"install", {"supervision", "ownership", "diagnostics", "install", "native_files", "account", "platform", "base"}},
    {"native_files", {"supervision", "ownership", "diagnostics", "install", "native_files", "account", "platform", "base"}},
    {"account", {"supervision", "ownership", "diagnostics", "install", "native_files", "account", "platform", "base"}},
};

std::vector<std::string> project_includes(const fs::path& file) {
    static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::ifstream in(file);
    std::vector<std::string> found;
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_search(line, match, include)) found.push_back(match[1]);
    }
    return found;
}

TEST(SourceLayers, IncludesRunDownTheLayersOnly) {
    const fs::path src = fs::path(QUON_LUMORA_SOURCE_DIR) / "src";
    std::vector<std::string> violations;
    std::set<std::string> folders_seen;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), src);
        if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end()) continue;
        const std::string folder = relative.begin()->string();
        folders_seen.insert(folder);
        if (folder == "main") continue;  // the shell builds the app from everything
        const auto rules = allowed_below.find(folder);
        if (rules == allowed_below.end()) {
            violations.push_back(relative.string() + ": a top folder the layers do not name");
            continue;
        }
        for (const std::string& target : project_includes(entry.path())) {
            const auto slash = target.find('/');
            // A bare name is a neighbour in the same folder or a system header.
            if (slash == std::string::npos) continue;
            const std::string target_folder = target.substr(0, slash);
            if (!fs::exists(src / target)) continue;
            if (!rules->second.contains(target_folder)) violations.push_back(relative.string() + " includes " + target);
        }
    }
    EXPECT_TRUE(folders_seen.contains("base") && folders_seen.contains("platform"));
    EXPECT_TRUE(violations.empty()) << [&] {
        std::string all;
        for (const auto& v : violations) all += v + "\n";
        return all;
    }();
}

}  // namespace
