// Navigation of window "main" under Xvfb with a loopback page server: a
// frame of the interface shows a loopback page, but the top-level document
// never leaves the own scheme, whatever the other scheme. A clicked link to
// a loopback page goes to the system's opener (a fake xdg-open), a script's
// navigation anywhere else is refused and logged, and in every case the
// interface's document keeps running.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace quon_lumora::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The highest heartbeat the page logged so far.
int last_beat(const std::string& log) {
    const std::string marker = "QUON_NAV_ALIVE ";
    int last = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        last = std::max(last, std::atoi(log.c_str() + at + marker.size()));
    }
    return last;
}

struct LeaveCase {
    const char* leave_by;
    bool opened_externally;
    // What the log says of the refusal; the refused loopback page when
    // empty, nothing to wait for when null (WebKit itself refuses a file:
    // URL from our page before any policy is asked).
    const char* refused = "";
};

class NavigationGui : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(NavigationGui, OnlyFramesShowLoopbackPages) {
    const LeaveCase& c = GetParam();
    testing::ScriptedHttpServer pages;
    const std::string page = "<!doctype html><p>loopback page</p>";
    for (int i = 0; i < 3; ++i) {
        pages.push(testing::ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                           std::to_string(page.size()) + "\r\n\r\n" + page});
    }
    TempDir dir("ql-navigation");
    const std::string port = std::to_string(pages.port());
    const std::filesystem::path script = dir / "probe.js";
    {
        std::ofstream out(script);
        out << replaced(replaced(read_all(probe_script("navigation_probe.js")), "LOOPBACK_PORT", port), "LEAVE_BY",
                        c.leave_by);
    }
    HeadlessOptions options = gui_probe_options("navigation_probe.js");
    options.env["QUON_LUMORA_AUTOMATION_SCRIPT"] = script.string();
    const char* path = std::getenv("PATH");
    options.env["PATH"] = std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + (path != nullptr ? path : "");
    options.env["QUON_FAKE_OPENER_LOG"] = (dir / "opened.jsonl").string();
    HeadlessApp app(options);

    ASSERT_TRUE(app.wait_stderr("QUON_NAV_FRAME_LOADED", std::chrono::seconds(90))) << app.stderr_text();
    ASSERT_TRUE(pages.wait_requests(1, std::chrono::seconds(10)));
    EXPECT_NE(pages.requests()[0].find("GET /frame "), std::string::npos) << pages.requests()[0];

    const std::string leaving = "http://127.0.0.1:" + port + (c.opened_externally ? "/link" : "/top");
    const std::string refusal = c.refused == nullptr ? ""
                                : *c.refused != '\0' ? std::string(c.refused)
                                                     : "Refused navigation of window main to " + leaving;
    if (c.opened_externally) {
        const bool opened = eventually(
            [&] { return read_all(dir / "opened.jsonl").find(leaving) != std::string::npos; },
            std::chrono::seconds(30));
        ASSERT_TRUE(opened) << read_all(dir / "opened.jsonl") << app.stderr_text();
    } else if (!refusal.empty()) {
        ASSERT_TRUE(app.wait_stderr(refusal, std::chrono::seconds(30))) << app.stderr_text();
    }
    // The interface's document is still the one that runs. Its heartbeats
    // are counted, not matched one by one: the console lines the page sends
    // while its navigation is being decided can be lost with the page's
    // other requests of that moment.
    const int beat = last_beat(app.stderr_text());
    EXPECT_TRUE(eventually([&] { return last_beat(app.stderr_text()) >= beat + 3; }, std::chrono::seconds(30)))
        << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("Refused navigation of window main to " + leaving) == std::string::npos,
              c.opened_externally || c.refused == nullptr || *c.refused != '\0');
    EXPECT_EQ(read_all(dir / "opened.jsonl").empty(), !c.opened_externally) << read_all(dir / "opened.jsonl");

    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(
    Leave, NavigationGui,
    ::testing::Values(LeaveCase{"link", true}, LeaveCase{"script", false},
                      LeaveCase{"about", false, "Refused navigation of window main to about:blank"},
                      LeaveCase{"blob", false, "Refused navigation of window main to blob:lumora://localhost/"},
                      LeaveCase{"data", false, "Refused navigation of window main to data:text/html,"},
                      LeaveCase{"file", false, nullptr},
                      LeaveCase{"javascript", false, "[webview] content security policy refused script-src"}),
    [](const auto& info) { return std::string(info.param.leave_by); });

}  // namespace
}  // namespace quon_lumora::testing
