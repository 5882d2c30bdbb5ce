// The chats, configs and logs panel in the real window under Xvfb: an export
// saved through the GTK save chooser, the same file imported back in chunks,
// the log archive of the backend the page started saved in Downloads, and
// files pasted from a clipboard that another program holds.
// The page's own launch check looks at the fixed backend ports, which must
// hold no other test's backend: hence a ports test.
#include "gui/x_clipboard.hpp"
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

TEST(NativeFilesGui, ExportImportAndLogDownloadFromThePanel) {
    TempDir home("ql-gui-transfer");
    auto fake = testing::fake_backend::install_fake_backend(home.path());
    ASSERT_TRUE(fake) << fake.error();
    // The page starts its backend on the managed port; the fake binds a
    // port of the system's choice instead and announces that one.
    fake->write_scenario({{"serve", {{"bind_port", 0}}}});
    fs::create_directories(home / "exports");
    const fs::path saved = home / "exports" / "chats.json";

    write_text(home / "copied" / "notes.md", "# Notes\n");
    write_text(home / "copied" / "shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    fs::create_directories(home / "copied" / "folder.txt");
    std::string uris;
    for (const auto* name : {"notes.md", "folder.txt", "shot.png"}) {
        uris += "file://" + (home / "copied" / name).string() + "\r\n";
    }
    XClipboard clipboard("text/uri-list", uris);
    ASSERT_TRUE(clipboard.owned()) << clipboard.output();

    auto options = gui_probe_options("native_files_probe.js");
    options.home = home.path();
    options.unset = {"GTK_USE_PORTAL"};
    options.env["QUON_LUMORA_AUTOMATION_FILE_DIALOG"] = saved.string();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_NATIVE_FILES_PROBE ", std::chrono::seconds(200));
    ASSERT_FALSE(report.is_null());

    EXPECT_EQ(report["export_disabled_when_empty"], true);
    EXPECT_EQ(report["export"], (Json{{"status", "Saved chats.json."}, {"error", ""}})) << report.dump();
    const std::string written = read_text(saved);
    EXPECT_GT(written.size(), 8u * 1024 * 1024);  // more than one chunk
    const Json exported = Json::parse(written, nullptr, false);
    ASSERT_TRUE(exported.is_array());
    EXPECT_EQ(exported.size(), 20000u);
    EXPECT_EQ(exported[1]["role"], "assistant");

    EXPECT_EQ(report["import"]["error"], "") << report.dump();
    EXPECT_TRUE(report["import"]["status"].get<std::string>().starts_with("Imported 20,000 entries from chats.json ("))
        << report.dump();
    EXPECT_EQ(report["same_entries"], true);
    EXPECT_EQ(report["chat_count"], "20,000 from chats.json");
    bool saw_progress = false;
    for (const auto& status : report["statuses"]) {
        if (status.get<std::string>().starts_with("Reading chats.json… 8.0 MiB of ")) saw_progress = true;
    }
    EXPECT_TRUE(saw_progress) << report["statuses"].dump();

    const fs::path archive = home / "Downloads" / "morvane-logs.zip";
    EXPECT_EQ(report["logs"],
              (Json{{"status", "Logs saved to " + fs::weakly_canonical(archive).string() + "."}, {"error", ""}}))
        << report.dump() << "\n"
        << app.stderr_text();
    EXPECT_TRUE(read_text(archive).starts_with("PK\x03\x04"));
    EXPECT_EQ(report["paste"], (Json{{"status", "Pasted 2 files."}, {"error", ""}})) << report.dump();
    EXPECT_EQ(report["pasted"],
              Json::array({"notes.md text/markdown · 8 B · pasted", "shot.png image/png · 14 B · pasted"}));
    EXPECT_EQ(report["buttons_enabled_again"], true);

    app.signal(SIGTERM);
    (void)app.wait_exit(std::chrono::seconds(30));
}

TEST(NativeFilesGui, ATrainingConfigLoadsIntoThePanel) {
    TempDir home("ql-gui-config");
    write_text(home / "configs" / "train.yaml", "model: tiny\nlr: 0.0002\nepochs: 3\n");
    auto options = gui_probe_options("native_files_config_probe.js");
    options.home = home.path();
    options.unset = {"GTK_USE_PORTAL"};
    options.env["QUON_LUMORA_AUTOMATION_FILE_DIALOG"] = (home / "configs" / "train.yaml").string();
    HeadlessApp app(options);
    auto found = page_report(app, "[webview] QUON_NATIVE_FILES_CONFIG_PROBE ", std::chrono::seconds(90));
    ASSERT_TRUE(found.has_value()) << "the page never reported; log:\n" << app.stderr_text();
    EXPECT_EQ(*found, (Json{{"status", "Loaded train.yaml (3 lines)."},
                            {"error", ""},
                            {"name", "train.yaml"},
                            {"content", "model: tiny\nlr: 0.0002\nepochs: 3\n"},
                            {"shown", true}}))
        << app.stderr_text();
    app.signal(SIGTERM);
    (void)app.wait_exit(std::chrono::seconds(30));
}

}  // namespace
}  // namespace quon_lumora::testing
