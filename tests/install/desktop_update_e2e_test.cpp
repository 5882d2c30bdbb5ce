// The self-update commands through the headless program: the shipped
// settings, and a whole update from the fake release channel into a
// temporary install folder.
#include "support/headless_driver.hpp"
#include "support/release_channel.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using Kind = TreeEntry::Kind;

TEST(DesktopUpdateE2e, ShippedSettings) {
    HeadlessApp app;
    EXPECT_EQ(app.call("desktop_update_policy")["ok"].dump(),
              R"({"mode":"in_app","releasePageBaseUrl":"https://github.com/quon-ai/vireth-lumora/releases/tag/",)"
              R"("releaseTagPrefix":"v"})");
    EXPECT_EQ(app.call("check_desktop_manual_update")["ok"], nullptr);
    EXPECT_EQ(app.call("check_desktop_update")["err"], "Updater does not have any endpoints set.");
    EXPECT_EQ(app.call("desktop_update_bundle_status")["ok"].dump(),
              R"({"version":null,"downloaded":false,"downloading":false})");
    EXPECT_EQ(app.call("download_desktop_update")["err"], "No desktop update has been checked.");
    EXPECT_EQ(app.call("install_desktop_update")["err"], "No desktop update has been checked.");
    EXPECT_EQ(app.call("desktop_update_cleanup_armed")["ok"], true);
    EXPECT_EQ(app.call("resume_desktop_update_cleanup")["ok"], nullptr);
    EXPECT_EQ(app.call("desktop_update_cleanup_armed")["ok"], true);
}

TEST(DesktopUpdateE2e, UpdatesIntoTheInstallFolder) {
    TempDir dir("ql-update-e2e");
    const auto scenario = dir / "scenario.json";
    const auto archive = dir / "release.tar.gz";
    std::mt19937_64 rng(7);
    std::string payload(700'000, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    write_tar_gz(archive, {{Kind::Dir, "bin", "", "", 0755},
                           {Kind::File, "bin/quon-lumora-headless", "#!/bin/sh\necho 2026.9.19\n", "", 0755},
                           {Kind::File, "share/quon-lumora/payload.bin", payload, "", 0644}});
    write_single_release_scenario(scenario, archive, "2026.9.19");
    ReleaseChannel channel(scenario, dir / "calls.jsonl");

    const auto install_dir = dir / "installed";
    fs::create_directories(install_dir / "bin");
    write_text(install_dir / "bin/quon-lumora-headless", "old\n");
    HeadlessOptions options;
    options.env["QUON_LUMORA_TEST_UPDATER"] =
        Json{{"endpoints", {channel.url("/latest.json")}}, {"install_dir", install_dir.string()}}.dump();
    HeadlessApp app(options);

    auto checked = app.call("check_desktop_update");
    ASSERT_TRUE(checked.contains("ok")) << checked.dump();
    EXPECT_EQ(checked["ok"]["version"], "2026.9.19");
    EXPECT_EQ(checked["ok"]["currentVersion"], "2026.9.18");
    EXPECT_EQ(checked["ok"]["date"], nullptr);

    auto downloaded = app.call("download_desktop_update");
    ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
    auto progress = app.wait_event("desktop-update-download");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["version"], "2026.9.19");
    EXPECT_EQ((*progress)["total"], fs::file_size(archive));
    EXPECT_EQ(app.call("desktop_update_bundle_status")["ok"]["downloaded"], true);
    EXPECT_TRUE(fs::exists(app.lumora_dir() / ".desktop-update-bundle.json"));

    auto installed = app.call("install_desktop_update");
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_EQ(read_text(install_dir / "bin/quon-lumora-headless"), "#!/bin/sh\necho 2026.9.19\n");
    EXPECT_EQ(fs::file_size(install_dir / "share/quon-lumora/payload.bin"), payload.size());
    EXPECT_FALSE(fs::exists(app.lumora_dir() / ".desktop-update-bundle"));
}

}  // namespace
}  // namespace quon_lumora::testing
