// A refused top-level navigation takes nothing from the interface's
// document, under Xvfb and on weston: a script's navigation to a loopback
// page, a data: or a blob: URL, and a click on a loopback link (which goes to
// the system's opener, a fake xdg-open) or a blob: link, each made while a
// save's file dialog is open. The save is answered and written, and events
// from the shell go on reaching the page after the refusal.
#include "gui/own_wayland.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

namespace quon_lumora::testing {
namespace {

struct KeptCase {
    const char* leave_by;
    // What the log says of the refusal; the opener gets the link instead
    // when null.
    const char* refused;
    bool wayland = false;
};

class GtkNavigationKeptGui : public ::testing::TestWithParam<KeptCase> {};

TEST_P(GtkNavigationKeptGui, ARefusedNavigationLeavesCallsAndEventsToThePage) {
    const KeptCase& c = GetParam();
    std::unique_ptr<OwnWayland> desktop;
    if (c.wayland) {
        desktop = std::make_unique<OwnWayland>();
        ASSERT_EQ(desktop->failure(), "");
    }
    testing::ScriptedHttpServer pages;
    const std::string page = "<!doctype html><p>loopback page</p>";
    pages.push(testing::ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                       std::to_string(page.size()) + "\r\n\r\n" + page});
    TempDir home("ql-navigation-kept");
    std::filesystem::create_directories(home / "exports");
    const std::string port = std::to_string(pages.port());
    const std::filesystem::path script = home / "probe.js";
    write_text(script, replaced(replaced(read_text(probe_script("navigation_kept_probe.js")), "LOOPBACK_PORT", port),
                                "LEAVE_BY", c.leave_by));
    HeadlessOptions options = gui_probe_options("navigation_kept_probe.js");
    options.home = home.path();
    options.unset = {"GTK_USE_PORTAL"};
    options.env["QUON_LUMORA_AUTOMATION_SCRIPT"] = script.string();
    options.env["QUON_LUMORA_AUTOMATION_FILE_DIALOG"] = (home / "exports" / "kept.bin").string();
    const char* path = std::getenv("PATH");
    options.env["PATH"] = std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + (path != nullptr ? path : "");
    options.env["QUON_FAKE_OPENER_LOG"] = (home / "opened.jsonl").string();
    HeadlessApp app(c.wayland ? desktop->on_wayland(options) : options);

    const std::string leaving = "http://127.0.0.1:" + port + "/link";
    if (c.refused == nullptr) {
        ASSERT_TRUE(eventually([&] { return read_text(home / "opened.jsonl").find(leaving) != std::string::npos; },
                               std::chrono::seconds(90)))
            << app.stderr_text();
    } else {
        ASSERT_TRUE(
            app.wait_stderr(std::string("Refused navigation of window main to ") + c.refused, std::chrono::seconds(90)))
            << app.stderr_text();
    }
    const Json answer = probe_report(app, "[webview] QUON_KEPT_ANSWER ", std::chrono::seconds(30));
    EXPECT_EQ(answer, Json::parse(R"({"ok":"kept.bin"})")) << app.stderr_text();
    EXPECT_EQ(read_text(home / "exports" / "kept.bin"), std::string("\x01\x02\x03", 3));
    // Events keep coming after the refusal.
    const std::size_t before = count_of(app.stderr_text(), "[webview] QUON_KEPT_EVENT ");
    EXPECT_TRUE(eventually([&] { return count_of(app.stderr_text(), "[webview] QUON_KEPT_EVENT ") >= before + 3; },
                           std::chrono::seconds(30)))
        << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("QUON_KEPT_FAILURE"), std::string::npos) << app.stderr_text();
    // The loopback page was never asked for: nothing started loading it.
    // (WebKit may open a connection ahead of a link's navigation, which
    // sends nothing.)
    for (const std::string& request : pages.requests()) EXPECT_EQ(request, "");

    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Leave, GtkNavigationKeptGui,
                         ::testing::Values(KeptCase{"script", "http://127.0.0.1:"}, KeptCase{"data", "data:text/html,"},
                                           KeptCase{"blob", "blob:lumora://localhost/"}, KeptCase{"link", nullptr},
                                           KeptCase{"blob_link", "blob:lumora://localhost/"},
                                           KeptCase{"script", "http://127.0.0.1:", true},
                                           KeptCase{"link", nullptr, true}),
                         [](const auto& info) {
                             return std::string(info.param.leave_by) + (info.param.wayland ? "_wayland" : "");
                         });

}  // namespace
}  // namespace quon_lumora::testing
