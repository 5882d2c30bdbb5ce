// The source tree's layers: the folders of src/, top to bottom, each
// including only itself and the folders below it. The build holds the same
// order (a layer's library sees the headers of the layers it links, no
// more); this test states it once more on the includes themselves and on
// the build's own list of layers, so neither can drift from the other; and
// that a folder's internal/ is reached from the folder and its tests alone,
// and no include climbs past the layers with "..".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Top to bottom. Folders on one row are peers: neither includes the other.
const std::vector<std::vector<std::string>> layer_order = {
    {"main"},
    {"supervision"},
    {"install"},
    {"native_files"},
    {"account"},
    {"ownership"},
    {"backend"},
    {"diagnostics"},
    {"platform/gtk", "platform/headless"},
    {"platform/framework"},
    {"platform/posix"},
    {"base"},
};

// The platforms are chosen when a program links: the folders above them
// code against the framework alone.
const std::set<std::string> platforms = {"platform/gtk", "platform/headless"};

// The row of the folder that holds `relative` (a path below src/), or -1.
int row_of(const fs::path& relative) {
    const std::string text = relative.generic_string();
    for (std::size_t row = 0; row < layer_order.size(); ++row) {
        for (const auto& folder : layer_order[row]) {
            if (text.starts_with(folder + "/")) return static_cast<int>(row);
        }
    }
    return -1;
}

std::string folder_of(const fs::path& relative) {
    const int row = row_of(relative);
    if (row < 0) return {};
    for (const auto& folder : layer_order[row]) {
        if (relative.generic_string().starts_with(folder + "/")) return folder;
    }
    return {};
}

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

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

TEST(SourceLayers, IncludesRunDownTheLayersOnly) {
    const fs::path src = fs::path(QUON_LUMORA_SOURCE_DIR) / "src";
    std::vector<std::string> violations;
    std::set<std::string> folders_seen;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), src);
        const bool entry_file = std::next(relative.begin()) == relative.end();  // src/main.cpp
        const int row = entry_file ? -1 : row_of(relative);
        if (!entry_file && row < 0) {
            violations.push_back(relative.string() + ": a folder the layers do not name");
            continue;
        }
        if (!entry_file) folders_seen.insert(folder_of(relative));
        for (const std::string& target : project_includes(entry.path())) {
            if (target.find('/') == std::string::npos || !fs::exists(src / target)) continue;
            const int target_row = row_of(target);
            const std::string target_folder = folder_of(target);
            if (target_row < 0) {
                violations.push_back(relative.string() + " includes " + target + ", outside every layer");
            } else if (entry_file) {
                // The entry builds the app: the shell and the framework only.
                if (target_folder != "main" && target_folder != "platform/framework")
                    violations.push_back(relative.string() + " includes " + target);
            } else if (target_folder == folder_of(relative)) {
                continue;
            } else if (target_row <= row) {
                violations.push_back(relative.string() + " includes " + target + ", which is not below it");
            } else if (platforms.contains(target_folder)) {
                violations.push_back(relative.string() + " includes the platform " + target);
            }
        }
    }
    for (const auto& row : layer_order) {
        for (const auto& folder : row) EXPECT_TRUE(folders_seen.contains(folder)) << folder << " has no files";
    }
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

// Every include of the tree, quoted or angled, of the files below `top`.
std::vector<std::pair<fs::path, std::string>> includes_below(const fs::path& top) {
    static const std::regex include(R"re(^\s*#\s*include\s*["<]([^">]+)[">])re");
    std::vector<std::pair<fs::path, std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file()) continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp" && extension != ".h") continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (std::regex_search(line, match, include)) found.emplace_back(entry.path(), match[1]);
        }
    }
    return found;
}

const std::vector<std::string> code_folders = {"src", "tests", "bench", "fuzz", "tools"};

// An include that climbs ("../folder/x.hpp") is found beside the file before
// any include root, so it would reach past the layers.
TEST(SourceLayers, NoIncludeClimbsWithDotDot) {
    const fs::path root(QUON_LUMORA_SOURCE_DIR);
    std::vector<std::string> violations;
    for (const auto& top : code_folders) {
        for (const auto& [file, target] : includes_below(root / top)) {
            if (target.find("..") != std::string::npos)
                violations.push_back(fs::relative(file, root).string() + " includes " + target);
        }
    }
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

// The folders of tests/ that test a layer's folder and so may see its
// internal/: tests/<folder>, all platforms' in tests/platform, and the
// GTK program's in tests/gui too.
std::vector<std::string> test_folders_of(const std::string& folder) {
    if (folder == "platform/gtk") return {"tests/platform/", "tests/gui/"};
    if (folder.starts_with("platform/")) return {"tests/platform/"};
    return {"tests/" + folder + "/"};
}

// A folder's internal/ is for its own files and its tests: a file of any
// other folder that includes one is held to the folder's interface.
TEST(SourceLayers, InternalHeadersStayInTheirFolder) {
    const fs::path root(QUON_LUMORA_SOURCE_DIR);
    std::vector<std::string> violations;
    std::size_t internal_includes = 0;
    for (const auto& top : code_folders) {
        for (const auto& [file, target] : includes_below(root / top)) {
            const auto at = target.find("/internal/");
            if (at == std::string::npos) continue;
            ++internal_includes;
            const std::string owner = target.substr(0, at);
            const std::string includer = fs::relative(file, root).generic_string();
            bool allowed = includer.starts_with("src/" + owner + "/");
            for (const auto& tests : test_folders_of(owner)) allowed = allowed || includer.starts_with(tests);
            // A header of the interface that includes one hands it to the layers above.
            const bool interface_header = includer.starts_with("src/") && includer.ends_with(".hpp") &&
                                          includer.find("/internal/") == std::string::npos;
            if (folder_of(fs::path(owner) / "x") != owner)
                violations.push_back(includer + " includes " + target + ", the internal/ of no layer's folder");
            else if (!allowed) violations.push_back(includer + " includes " + target + ", inside another folder");
            else if (interface_header)
                violations.push_back(includer + " includes " + target + " in the folder's interface");
        }
    }
    EXPECT_GT(internal_includes, 0U);
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

// The build's layers, as cmake/layers.cmake and CMakeLists.txt declare them:
// each names its folders and the layers it links.
struct DeclaredLayer {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> links;
};

std::vector<DeclaredLayer> declared_layers() {
    std::vector<DeclaredLayer> layers;
    for (const char* file : {"cmake/layers.cmake", "CMakeLists.txt"}) {
        std::ifstream in(fs::path(QUON_LUMORA_SOURCE_DIR) / file);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        static const std::regex call(R"re(\n\s*quon_lumora_layer\((\w+)([^)]*)\))re");
        for (std::sregex_iterator it(all.begin(), all.end(), call), end; it != end; ++it) {
            DeclaredLayer layer{(*it)[1], {}, {}};
            std::istringstream words((*it)[2].str());
            std::string word;
            std::vector<std::string>* into = nullptr;
            while (words >> word) {
                if (word == "FOLDERS") into = &layer.folders;
                else if (word == "LAYERS") into = &layer.links;
                else if (word == "PUBLIC" || word == "PRIVATE" || word == "EXCLUDE") into = nullptr;
                else if (into != nullptr) into->push_back(word);
            }
            layers.push_back(std::move(layer));
        }
    }
    return layers;
}

TEST(SourceLayers, TheBuildLinksEachLayerOnlyToLayersBelowIt) {
    const auto layers = declared_layers();
    ASSERT_FALSE(layers.empty());
    std::map<std::string, int> row_of_layer;
    std::set<std::string> folders_built;
    for (const auto& layer : layers) {
        ASSERT_EQ(layer.folders.size(), 1U) << layer.name << ": one folder a layer";
        const int row = row_of(fs::path(layer.folders.front()) / "x");
        ASSERT_GE(row, 0) << layer.name << " builds " << layer.folders.front() << ", which no layer names";
        row_of_layer[layer.name] = row;
        folders_built.insert(layer.folders.front());
    }
    std::vector<std::string> violations;
    for (const auto& layer : layers) {
        for (const auto& link : layer.links) {
            const auto found = row_of_layer.find(link);
            if (found == row_of_layer.end()) violations.push_back(layer.name + " links an unknown layer " + link);
            else if (found->second <= row_of_layer[layer.name])
                violations.push_back(layer.name + " links " + link + ", which is not below it");
        }
    }
    for (const auto& row : layer_order) {
        for (const auto& folder : row) EXPECT_TRUE(folders_built.contains(folder)) << folder << " is no layer";
    }
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

}  // namespace
