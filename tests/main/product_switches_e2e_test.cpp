// The programs as a package has them (built without QUON_LUMORA_TEST_SWITCHES
// beside this test build's own, in product/) honour no test switch. Every
// switch is an environment variable named in the sources: a program that
// does not hold the name cannot read it, so each product program is checked
// for every such name, the test build's programs serving as the control. The
// headless program is also run with the switches set, and ignores them.
#include "support/headless_driver.hpp"
#include "support/release_channel.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

// Variables a product program does read (documented in the README).
const std::set<std::string> product_variables = {"QUON_LUMORA_RESOURCES"};

// Every "QUON_LUMORA_..." string literal of the program's sources.
std::set<std::string> switch_names() {
    std::set<std::string> names;
    const std::regex literal("\"(QUON_LUMORA_[A-Z][A-Z0-9_]*)\"");
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUON_LUMORA_SOURCE_DIR) / "src")) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp") continue;
        const std::string text = read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
            if (!product_variables.contains((*it)[1])) names.insert((*it)[1]);
        }
    }
    return names;
}

fs::path product_program(const std::string& name) {
    return fs::path(QUON_LUMORA_HEADLESS_BIN).parent_path() / "product" / name;
}

TEST(ProductSwitches, ProductProgramsHoldNoSwitchName) {
    const auto names = switch_names();
    // The scan finds the switches this test was written against.
    for (const char* known : {"QUON_LUMORA_TEST_UPDATER", "QUON_LUMORA_TEST_TIMINGS", "QUON_LUMORA_ACCOUNT_SERVICE_URL",
                              "QUON_LUMORA_ACCOUNT_CLIENT_KEY"}) {
        EXPECT_TRUE(names.contains(known)) << known;
    }
    std::vector<std::pair<fs::path, fs::path>> programs = {
        {QUON_LUMORA_HEADLESS_BIN, product_program("quon-lumora-headless")}};
#ifdef QUON_LUMORA_GTK_BIN
    EXPECT_TRUE(names.contains("QUON_LUMORA_AUTOMATION_SCRIPT"));
    EXPECT_TRUE(names.contains("QUON_LUMORA_AUTOMATION_FILE_DIALOG"));
    programs.emplace_back(QUON_LUMORA_GTK_BIN, product_program("quon-lumora"));
#endif
    for (const auto& [tested, product] : programs) {
        ASSERT_TRUE(fs::is_regular_file(product)) << product << " is built by the default target";
        const std::string product_bytes = read_text(product);
        const std::string tested_bytes = read_text(tested);
        std::size_t in_test_build = 0;
        for (const auto& name : names) {
            EXPECT_EQ(product_bytes.find(name), std::string::npos) << product << " holds " << name;
            if (tested_bytes.find(name) != std::string::npos) ++in_test_build;
        }
        // Control: the test build's twin does hold switch names.
        EXPECT_GE(in_test_build, 3u) << tested;
    }
}

// Set, the switches change nothing: the updater keeps its shipped settings,
// and no test timings are read (a test build reports a malformed value).
TEST(ProductSwitches, HeadlessProductIgnoresTheSwitches) {
    TempDir dir("ql-product-switches");
    const auto archive = dir / "release.tar.gz";
    write_tar_gz(archive, {{TreeEntry::Kind::File, "bin/quon-lumora-headless", "new\n", "", 0755}});
    write_single_release_scenario(dir / "scenario.json", archive, "2026.9.19");
    ReleaseChannel channel(dir / "scenario.json", dir / "calls.jsonl");

    for (const bool product : {false, true}) {
        HeadlessOptions options;
        if (product) options.program = product_program("quon-lumora-headless").string();
        options.env["QUON_LUMORA_TEST_UPDATER"] = test_updater_setting({channel.url("/latest.json")},
                                                                       dir / "installed");
        options.env["QUON_LUMORA_TEST_TIMINGS"] = "not json";
        options.env["QUON_LUMORA_ACCOUNT_SERVICE_URL"] = "http://127.0.0.1:1";
        HeadlessApp app(options);
        auto checked = app.call("check_desktop_update");
        if (product) {
            EXPECT_EQ(checked["err"], "Updater does not have any endpoints set.") << checked.dump();
            app.close_stdin();
            ASSERT_TRUE(app.wait_exit(30s));
            EXPECT_EQ(app.stderr_text().find("QUON_LUMORA_TEST_TIMINGS"), std::string::npos) << app.stderr_text();
        } else {
            ASSERT_TRUE(checked.contains("ok")) << checked.dump();
            EXPECT_EQ(checked["ok"]["version"], "2026.9.19");
            EXPECT_TRUE(app.wait_stderr("ignoring QUON_LUMORA_TEST_TIMINGS"));
        }
    }
}

}  // namespace
}  // namespace quon_lumora::testing
