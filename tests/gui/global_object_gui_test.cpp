// The framework's global object in window "main" under Xvfb: it is on the
// page's window before the page's own scripts run, and one call through
// each of its interfaces (core, event and the nine plug-ins) reaches the
// shell's commands with the same access checks as the bridge's calls: the
// plug-ins whose commands window "main" is not granted answer the refusal.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(GlobalObjectGui, EveryInterfaceIsThereFirstAndAnswers) {
    HeadlessApp app(gui_probe_options("global_object_probe.js"));
    const Json report = probe_report(app, "[webview] QUON_GLOBAL_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());

    EXPECT_EQ(report["seen_by_page"], true);
    EXPECT_EQ(report["interfaces"], (Json{"autostart", "clipboardManager", "core", "deepLink", "dialog", "event",
                                          "notification", "opener", "process", "updater", "windowState"}));

    EXPECT_EQ(report["frozen"],
              (Json{{"object", true}, {"interfaces", true}, {"property", true}, {"unchanged", true}}));

    EXPECT_EQ(report["core"], (Json{{"ok", true}}));
    EXPECT_EQ(report["emit"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(report["event"]["seen"], (Json{{{"n", 1}}, {{"n", 2}}}));
    EXPECT_EQ(report["event"]["onces"], 1);
    // emitTo reaches only the window it names ("Any" reaches all, "App" no page).
    EXPECT_EQ(report["emitToOther"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(report["targeted"], (Json{{{"to", "main"}}, {{"to", "any"}}}));
    EXPECT_TRUE(report["badTarget"].contains("err")) << report["badTarget"];

    EXPECT_EQ(report["autostart"], (Json{{"err", "Command plugin:autostart|is_enabled not allowed by ACL"}}));
    EXPECT_EQ(report["clipboardManager"], (Json{{"ok", nullptr}}));
    EXPECT_TRUE(report["deepLink"].contains("ok")) << report["deepLink"];
    EXPECT_EQ(report["dialog"], (Json{{"err", "Command plugin:dialog|message not allowed by ACL"}}));
    EXPECT_TRUE(report["notification"]["ok"].is_boolean()) << report["notification"];
    EXPECT_EQ(report["opener"], (Json{{"err", "Not allowed to open url file:///etc/passwd"}}));
    EXPECT_EQ(report["updater"], (Json{{"err", "Updater does not have any endpoints set."}}));
    EXPECT_TRUE(report["windowState"]["ok"].is_string()) << report["windowState"];

    ASSERT_EQ(report["forgedExit"].size(), 3u) << report["forgedExit"];
    for (const Json& refused : report["forgedExit"]) {
        EXPECT_EQ(refused["status"], 400) << refused;
        EXPECT_NE(refused["text"].get<std::string>().find("not allowed by ACL"), std::string::npos) << refused;
    }

    // The process interface's exit ends the program with the code given.
    auto status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 7) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
