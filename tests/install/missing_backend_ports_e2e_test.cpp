// "Install backend" without a backend to install, through the program as the
// window drives it: each case's text says where a backend goes (the folder
// QUON_LUMORA_RESOURCES names, when it is set, then the user's and the
// admin's folders) and names the other folders only as looked at. The
// program gets data folders of the test's own, so that whatever is installed
// under /usr changes nothing.
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

const fs::path own = fs::path("quon-lumora") / "resources";
const std::string what = "install.sh and backend-wheel/ (with exactly one morvane-*.whl)";

TEST(MissingBackend, EachCaseSaysWhereABackendGoes) {
    TempDir root("ql-missing-backend");
    const fs::path site = root / "site";
    const fs::path program = fs::canonical(QUON_LUMORA_HEADLESS_BIN);
    const fs::path tree = program.parent_path().parent_path();
    const fs::path home = root / "home";
    fs::create_directories(home);
    const fs::path user = home / ".local/share" / own;
    const fs::path admin = site / own;
    const std::string put = fmt::format("Put {} into {} for yourself or {} for every user.", what, user.string(),
                                        admin.string());
    const std::string looked_at = fmt::format(" Also looked at: {}, {}.", (tree / "share" / own).string(),
                                              (program.parent_path() / "resources").string());

    HeadlessOptions options;
    options.home = home;
    options.unset = {"QUON_LUMORA_RESOURCES"};
    options.env["XDG_DATA_DIRS"] = site.string();
    {
        HeadlessApp app(options);
        // Nothing anywhere.
        EXPECT_EQ(err(app.call("start_install", std::nullopt, "main", 60s)),
                  fmt::format("Failed to resolve bundled install.sh: No resource folder holds install.sh. {}{}", put,
                              looked_at));
        // The installer alone, in the user's folder: its wheel goes beside it.
        fs::create_directories(user);
        write_text(user / "install.sh", "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(err(app.call("start_install", std::nullopt, "main", 60s)),
                  fmt::format("Failed to resolve bundled backend wheel directory: backend-wheel not found in {}, the "
                              "resource folder that holds install.sh. {}{}",
                              user.string(), put, looked_at));
    }
    // The setting names an empty folder: it is the one named, once, and the
    // user's and the admin's folders are the way without it.
    const fs::path mine = root / "mine";
    fs::create_directories(mine);
    options.unset.clear();
    options.env["QUON_LUMORA_RESOURCES"] = mine.string();
    HeadlessApp app(options);
    EXPECT_EQ(err(app.call("start_install", std::nullopt, "main", 60s)),
              fmt::format("Failed to resolve bundled install.sh: install.sh not found in {} (QUON_LUMORA_RESOURCES). "
                          "Put {} into the folder QUON_LUMORA_RESOURCES names, or unset it and put them into {} for "
                          "yourself or {} for every user.",
                          mine.string(), what, user.string(), admin.string()));
}

}  // namespace
}  // namespace quon_lumora::testing
