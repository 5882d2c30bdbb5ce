// The update settings of the build, as cmake takes them: what would let the
// program fetch releases over plain HTTP from another machine, or hold
// settings that contradict each other, stops the configure; the forms a
// release or a package build uses pass.
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// Configures the source tree into `build` with `settings`, only the two
// programs: stdout and stderr together, white space squeezed.
ProgramOutcome configure(const fs::path& build, const std::vector<std::string>& settings) {
    std::vector<std::string> args = {"-c",
                                     "exec \"$@\" 2>&1",
                                     "sh",
                                     "cmake",
                                     "-S",
                                     QUON_LUMORA_SOURCE_DIR,
                                     "-B",
                                     build.string(),
                                     "-G",
                                     "Ninja",
                                     "-DQUON_LUMORA_BUILD_GTK=OFF",
                                     "-DQUON_LUMORA_BUILD_TESTS=OFF",
                                     "-DQUON_LUMORA_BUILD_BENCH=OFF"};
    // Each run starts from the shipped settings, whatever the last one set.
    for (const char* name : {"QUON_LUMORA_UPDATER_ENDPOINTS", "QUON_LUMORA_UPDATE_MODE",
                             "QUON_LUMORA_RELEASE_PROJECT_URL", "QUON_LUMORA_MANUAL_UPDATE_URL"}) {
        args.push_back(std::string("-U") + name);
    }
    args.insert(args.end(), settings.begin(), settings.end());
    auto outcome = run_to_end("sh", args);
    // cmake wraps its messages: one blank for every run of white space.
    std::string text;
    for (const char c : outcome.output) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank) {
            text.push_back(c);
        } else if (!text.empty() && text.back() != ' ') {
            text.push_back(' ');
        }
    }
    outcome.output = std::move(text);
    return outcome;
}

TEST(UpdaterBuildSettings, UnsafeOrContradictorySettingsStopTheConfigure) {
    TempDir dir("ql-update-settings");
    const std::string not_https = "is neither an https URL nor a loopback http one.";
    const std::string project =
        "QUON_LUMORA_RELEASE_PROJECT_URL must be an https URL without a query or a trailing slash.";
    struct Case {
        std::vector<std::string> settings;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{"-DQUON_LUMORA_UPDATER_ENDPOINTS=http://updates.example/latest.json"}, not_https},
        {{"-DQUON_LUMORA_UPDATER_ENDPOINTS=https://updates.example/latest.json;ftp://updates.example/l.json"},
         not_https},
        {{"-DQUON_LUMORA_UPDATER_ENDPOINTS=http://127.0.0.1.example/latest.json"}, not_https},
        {{"-DQUON_LUMORA_UPDATER_ENDPOINTS=https://user:secret@updates.example/latest.json"}, not_https},
        {{"-DQUON_LUMORA_UPDATER_ENDPOINTS=https://updates.example/a b.json"}, not_https},
        {{"-DQUON_LUMORA_UPDATER_ENDPOINTS=https://updates.example/\"x\".json"}, not_https},
        {{"-DQUON_LUMORA_UPDATE_MODE=package"}, "QUON_LUMORA_UPDATE_MODE must be in_app or manual_linux_package."},
        {{"-DQUON_LUMORA_UPDATE_MODE=manual_linux_package", "-DQUON_LUMORA_UPDATER_ENDPOINTS=https://u.example/l.json"},
         "QUON_LUMORA_UPDATER_ENDPOINTS is for the in-app update; a build in mode manual_linux_package has none."},
        {{"-DQUON_LUMORA_RELEASE_PROJECT_URL=http://code.example/quon-ai/vireth-lumora"}, project},
        {{"-DQUON_LUMORA_RELEASE_PROJECT_URL=https://code.example/quon-ai/vireth-lumora/"}, project},
        {{"-DQUON_LUMORA_RELEASE_PROJECT_URL=https://code.example/p?tab=releases"}, project},
        {{"-DQUON_LUMORA_MANUAL_UPDATE_URL=http://code.example/latest.json"},
         "QUON_LUMORA_MANUAL_UPDATE_URL must be an https URL."},
    };
    for (const auto& c : cases) {
        const auto outcome = configure(dir / "refused", c.settings);
        EXPECT_NE(outcome.code, 0) << c.settings.back() << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find(c.refusal), std::string::npos) << c.settings.back() << "\n" << outcome.output;
    }
}

TEST(UpdaterBuildSettings, ReleaseAndPackageSettingsPass) {
    TempDir dir("ql-update-settings-ok");
    const std::vector<std::vector<std::string>> accepted = {
        {"-DQUON_LUMORA_UPDATER_ENDPOINTS=https://updates.example/latest.json?channel=stable&arch=x86_64;"
         "https://mirror.example:8443/vireth/latest.json;http://127.0.0.1:8080/latest.json;http://[::1]:9/l.json;"
         "http://localhost/latest.json"},
        {"-DQUON_LUMORA_UPDATE_MODE=manual_linux_package",
         "-DQUON_LUMORA_RELEASE_PROJECT_URL=https://code.example/quon-ai/vireth-lumora",
         "-DQUON_LUMORA_MANUAL_UPDATE_URL=https://code.example/quon-ai/vireth-lumora/releases/latest/download/"
         "latest.json"},
    };
    for (const auto& settings : accepted) {
        const auto outcome = configure(dir / "accepted", settings);
        EXPECT_EQ(outcome.code, 0) << settings.front() << "\n" << outcome.output;
    }
}

}  // namespace
}  // namespace quon_lumora::testing
