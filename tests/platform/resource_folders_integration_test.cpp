// The resource folder lookup: QUON_LUMORA_RESOURCES alone when set (and
// refused when relative), else the XDG data folders, then the install tree
// of the executable; the first folder holding install.sh wins.
#include "platform/framework/resource_folders.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using platform::resource_folders_for;

struct Env {
    std::map<std::string, std::string> values;
    platform::EnvLookup lookup() const {
        return [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

const fs::path own = fs::path("quon-lumora") / "resources";

TEST(ResourceFolders, TheXdgFoldersComeInOrderBeforeTheInstallTree) {
    const fs::path exe = "/opt/ql/bin/quon-lumora";
    const fs::path home = "/home/u";
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {{},
         {home / ".local/share" / own, "/usr/local/share" / own, "/usr/share" / own, "/opt/ql/share" / own,
          "/opt/ql/bin/resources"}},
        {{{"XDG_DATA_HOME", "/data"}, {"XDG_DATA_DIRS", "/a:/b/"}},
         {"/data" / own, "/a" / own, "/b" / own, "/opt/ql/share" / own, "/opt/ql/bin/resources"}},
        // Relative entries are ignored; an empty list is the default one.
        {{{"XDG_DATA_HOME", "rel"}, {"XDG_DATA_DIRS", "rel:/c"}},
         {home / ".local/share" / own, "/c" / own, "/opt/ql/share" / own, "/opt/ql/bin/resources"}},
        {{{"XDG_DATA_DIRS", ""}, {"QUON_LUMORA_RESOURCES", ""}},
         {home / ".local/share" / own, "/usr/local/share" / own, "/usr/share" / own, "/opt/ql/share" / own,
          "/opt/ql/bin/resources"}},
        // A folder named twice is looked at once.
        {{{"XDG_DATA_DIRS", "/opt/ql/share:/usr/share"}},
         {home / ".local/share" / own, "/opt/ql/share" / own, "/usr/share" / own, "/opt/ql/bin/resources"}},
        // The setting is the only folder.
        {{{"QUON_LUMORA_RESOURCES", "/mine"}, {"XDG_DATA_HOME", "/data"}}, {"/mine"}},
    };
    for (const auto& c : cases) {
        Env env{c.env};
        const auto folders = resource_folders_for(exe, home, env.lookup());
        EXPECT_EQ(folders.candidates, c.expected) << ::testing::PrintToString(c.env);
        EXPECT_TRUE(folders.refusal.empty());
    }
}

TEST(ResourceFolders, ARelativeSettingIsRefusedWithAText) {
    Env env{{{"QUON_LUMORA_RESOURCES", "lumora-resources"}}};
    const auto folders = resource_folders_for("/opt/ql/bin/quon-lumora", fs::path("/home/u"), env.lookup());
    EXPECT_TRUE(folders.candidates.empty());
    EXPECT_EQ(folders.refusal,
              "QUON_LUMORA_RESOURCES is set to a relative path. Set it to the absolute path of a folder holding "
              "install.sh and backend-wheel/, or unset it.");
    EXPECT_EQ(platform::resolve_resource_in(folders, "install.sh").error(), folders.refusal);
}

TEST(ResourceFolders, TheFirstFolderHoldingTheInstallerIsUsed) {
    TempDir dir("ql-resources");
    const auto home = dir / "home";
    const auto user = home / ".local/share" / own;
    const auto local = dir / "local" / own;
    const auto system = dir / "system" / own;
    for (const auto& d : {user, local, system}) fs::create_directories(d);
    std::ofstream(system / "install.sh") << "#!/bin/sh\n";
    std::ofstream(system / "README") << "note\n";
    Env env{{{"XDG_DATA_DIRS", (dir / "local").string() + ":" + (dir / "system").string()}}};
    const fs::path exe = dir / "bin" / "quon-lumora";

    // The user's folder exists but is empty: the installer comes from the
    // system's folder, and so does everything else.
    auto folders = resource_folders_for(exe, home, env.lookup());
    EXPECT_EQ(folders.chosen, system);
    std::ofstream(local / "install.sh") << "#!/bin/sh\n";
    EXPECT_EQ(resource_folders_for(exe, home, env.lookup()).chosen, local);
    std::ofstream(user / "install.sh") << "#!/bin/sh\n";
    EXPECT_EQ(resource_folders_for(exe, home, env.lookup()).chosen, user);

    // Without an installer anywhere, the text names the folders, the
    // setting and the README.
    for (const auto& d : {user, local, system}) fs::remove(d / "install.sh");
    folders = resource_folders_for(exe, home, env.lookup());
    EXPECT_EQ(folders.chosen, user) << "the first that exists";
    const auto missing = platform::resolve_resource_in(folders, "install.sh");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              fmt::format("install.sh not found in the resource folder {}. A backend comes from a folder holding "
                          "install.sh and backend-wheel/ (with exactly one morvane-*.whl): the folder "
                          "QUON_LUMORA_RESOURCES names (an absolute path), else the first of {}, {}, {}, {}, {} that "
                          "holds install.sh. See {}.",
                          user.string(), user.string(), local.string(), system.string(),
                          (dir / "share" / own).string(), (dir / "bin" / "resources").string(),
                          (system / "README").string()));
}

}  // namespace
}  // namespace quon_lumora::testing
