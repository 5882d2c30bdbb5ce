// The resource folder lookup: QUON_LUMORA_RESOURCES alone when set (and
// refused when relative), else the XDG data folders, then the install tree
// of the executable; the first folder holding install.sh wins.
#include "platform/framework/resource_folders.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
    const fs::path exe = dir / "prog" / "bin" / "quon-lumora";

    // The user's folder exists but is empty: the installer comes from the
    // system's folder, and so does everything else.
    auto folders = resource_folders_for(exe, home, env.lookup());
    EXPECT_EQ(folders.chosen, system);
    std::ofstream(local / "install.sh") << "#!/bin/sh\n";
    EXPECT_EQ(resource_folders_for(exe, home, env.lookup()).chosen, local);
    std::ofstream(user / "install.sh") << "#!/bin/sh\n";
    EXPECT_EQ(resource_folders_for(exe, home, env.lookup()).chosen, user);

    // Without an installer anywhere, the text says where to put one (the
    // user's and the admin's folders), what else was looked at, and the
    // README; no folder is "the" resource folder.
    for (const auto& d : {user, local, system}) fs::remove(d / "install.sh");
    folders = resource_folders_for(exe, home, env.lookup());
    EXPECT_EQ(folders.chosen, user) << "the first that exists";
    const auto missing = platform::resolve_resource_in(folders, "install.sh");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              fmt::format("No resource folder holds install.sh. Put install.sh and backend-wheel/ (with exactly one "
                          "morvane-*.whl) into {} for yourself or {} for every user. Also looked at: {}, {}, {}. "
                          "See {}.",
                          user.string(), local.string(), system.string(), (dir / "prog/share" / own).string(),
                          (dir / "prog/bin/resources").string(), (system / "README").string()));
}

// Where the texts of a missing backend send the user: the folder the
// setting names, when it is set, then the user's and the admin's folders;
// what a package or the program's own tree holds is only "looked at".
TEST(ResourceFolders, TheTextsSayWhereABackendGoesAndNeverSendThereWhatAPackageOwns) {
    const fs::path home = "/home/u";
    const std::string what = "install.sh and backend-wheel/ (with exactly one morvane-*.whl)";
    const std::string user = (home / ".local/share" / own).string();
    const std::string admin = ("/usr/local/share" / own).string();
    struct Case {
        std::string name;
        fs::path exe;
        std::map<std::string, std::string> env;
        std::string expected;  // the text up to the README, which depends on the machine
    };
    const std::vector<Case> cases = {
        {"installed by the package",
         "/usr/bin/quon-lumora",
         {},
         fmt::format("Put {} into {} for yourself or {} for every user. Also looked at: {}, /usr/bin/resources.", what,
                     user, admin, ("/usr/share" / own).string())},
        {"the setting first",
         "/usr/bin/quon-lumora",
         {{"QUON_LUMORA_RESOURCES", "/mine"}},
         fmt::format("Put {} into the folder QUON_LUMORA_RESOURCES names, or unset it and put them into {} for "
                     "yourself or {} for every user.",
                     what, user, admin)},
        {"a desktop's own data folders before the admin's",
         "/opt/ql/bin/quon-lumora",
         {{"XDG_DATA_HOME", "/data"}, {"XDG_DATA_DIRS", "/usr/share/gnome:/usr/local/share:/usr/share"}},
         fmt::format("Put {} into {} for yourself or {} for every user. Also looked at: {}, {}, {}, "
                     "/opt/ql/bin/resources.",
                     what, ("/data" / own).string(), admin, ("/usr/share/gnome" / own).string(),
                     ("/usr/share" / own).string(), ("/opt/ql/share" / own).string())},
        {"a site folder outside /usr",
         "/usr/bin/quon-lumora",
         {{"XDG_DATA_DIRS", "/srv/site:/usr/share"}},
         fmt::format("Put {} into {} for yourself or {} for every user. Also looked at: {}, /usr/bin/resources.", what,
                     user, ("/srv/site" / own).string(), ("/usr/share" / own).string())},
    };
    for (const auto& c : cases) {
        Env env{c.env};
        const auto text = platform::resource_origin_text(resource_folders_for(c.exe, home, env.lookup()));
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.name << "\n" << text;
        const auto rest = text.substr(std::min(text.size(), c.expected.size()));
        EXPECT_TRUE(rest.empty() || (rest.starts_with(" See ") && rest.ends_with("/README."))) << c.name << rest;
    }
    // Without a home and with only the distribution's folders there is no
    // folder to fill: the setting is the way.
    Env bare{{{"XDG_DATA_DIRS", "/usr/share"}}};
    const auto text = platform::resource_origin_text(
        resource_folders_for("/usr/bin/quon-lumora", std::nullopt, bare.lookup()));
    EXPECT_TRUE(
        text.starts_with(fmt::format("Start the program with QUON_LUMORA_RESOURCES set to the absolute path "
                                     "of a folder holding {}. Also looked at: {}, /usr/bin/resources.",
                                     what, ("/usr/share" / own).string())))
        << text;
}

// A missing wheel is looked for where its installer is, and the text names
// that folder once.
TEST(ResourceFolders, AMissingInstallerOrWheelIsNamedWithTheFolderItWasLookedFor) {
    TempDir dir("ql-resources");
    const auto home = dir / "home";
    const auto user = home / ".local/share" / own;
    const auto site = dir / "site" / own;
    const auto mine = dir / "mine";
    for (const auto& d : {user, site, mine}) fs::create_directories(d);
    const fs::path exe = dir / "prog" / "bin" / "quon-lumora";
    const std::string put = fmt::format(
        "Put install.sh and backend-wheel/ (with exactly one morvane-*.whl) into "
        "{} for yourself or {} for every user.",
        user.string(), site.string());
    Env configured{{{"XDG_DATA_DIRS", (dir / "site").string()}, {"QUON_LUMORA_RESOURCES", mine.string()}}};
    Env looked_up{{{"XDG_DATA_DIRS", (dir / "site").string()}}};

    const std::string unset_instead = fmt::format(
        "Put install.sh and backend-wheel/ (with exactly one morvane-*.whl) into the folder QUON_LUMORA_RESOURCES "
        "names, or unset it and put them into {} for yourself or {} for every user.",
        user.string(), site.string());
    EXPECT_EQ(platform::resolve_resource_in(resource_folders_for(exe, home, configured.lookup()), "install.sh").error(),
              fmt::format("install.sh not found in {} (QUON_LUMORA_RESOURCES). {}", mine.string(), unset_instead));
    std::ofstream(mine / "install.sh") << "#!/bin/sh\n";
    const auto wheel = platform::resolve_resource_in(resource_folders_for(exe, home, configured.lookup()),
                                                     "backend-wheel");
    EXPECT_EQ(wheel.error(),
              fmt::format("backend-wheel not found in {} (QUON_LUMORA_RESOURCES). {}", mine.string(), unset_instead));

    std::ofstream(user / "install.sh") << "#!/bin/sh\n";
    EXPECT_EQ(
        platform::resolve_resource_in(resource_folders_for(exe, home, looked_up.lookup()), "backend-wheel").error(),
        fmt::format("backend-wheel not found in {}, the resource folder that holds install.sh. {} Also looked "
                    "at: {}, {}.",
                    user.string(), put, (dir / "prog/share" / own).string(), (dir / "prog/bin/resources").string()));
}

}  // namespace
}  // namespace quon_lumora::testing
