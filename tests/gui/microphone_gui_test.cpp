// The microphone of the real window under Xvfb, with WebKit's stand-in
// capture devices: the interface's request after a reset asks the user once
// (the dialog answered by the automation switch, or by a key as a user
// would), the answer holds for later requests and for the page's next web
// process until the next reset, a click's request after a reset asks again,
// and the camera, the screen and the microphone together with the camera
// are refused without asking.
#include "gui/web_process_kill.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

const std::string marker = "[webview] QUON_MICROPHONE_PROBE ";
const std::string asking = "Asking whether the interface may use the microphone";
const std::string own_page_reset = "no origin to reset in window URL lumora://localhost/index.html";

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The probe's report number `index` (from 1).
Json nth_report(HeadlessApp& app, std::size_t index) {
    Json report;
    const bool came = eventually(
        [&] {
            const std::string log = app.stderr_text();
            std::size_t at = std::string::npos;
            for (std::size_t seen = 0, from = 0; seen < index; ++seen, from = at + marker.size()) {
                if ((at = log.find(marker, from)) == std::string::npos) return false;
            }
            const auto end = log.find('\n', at);
            if (end == std::string::npos) return false;
            report = Json::parse(log.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
            return true;
        },
        std::chrono::seconds(90));
    if (!came) ADD_FAILURE() << "no report " << index << "; log:\n" << app.stderr_text();
    return report;
}

// Ends the page's web process and waits for the report of its next load.
Json report_after_crash(HeadlessApp& app, std::size_t index) {
    if (!web_process_kill::kill_web_process(app.pid())) {
        ADD_FAILURE() << "no web process; log:\n" << app.stderr_text();
        return nullptr;
    }
    return nth_report(app, index);
}

HeadlessOptions microphone_options(const std::string& answer) {
    auto options = gui_probe_options("microphone_probe.js");
    if (!answer.empty()) options.env["QUON_LUMORA_AUTOMATION_PERMISSION_DIALOG"] = answer;
    return options;
}

TEST(MicrophoneGui, AllowedOnceItHoldsUntilTheNextReset) {
    HeadlessApp app(microphone_options("allow"));
    EXPECT_EQ(nth_report(app, 1), (Json{{"load", 1},
                                        {"reset", own_page_reset},
                                        {"first", "audio"},
                                        {"second", "audio"},
                                        {"video", "NotAllowedError"},
                                        {"both", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();

    // The page's next web process is not asked again: the answer holds.
    EXPECT_EQ(report_after_crash(app, 2), (Json{{"load", 2}, {"after_crash", "audio"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();
    // After the reset the user is asked again.
    EXPECT_EQ(report_after_crash(app, 3), (Json{{"load", 3}, {"after_reset", "audio"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();
}

TEST(MicrophoneGui, DeniedOnceItHoldsUntilAClickAfterAResetAsksAgain) {
    HeadlessApp app(microphone_options("deny"));
    EXPECT_EQ(nth_report(app, 1), (Json{{"load", 1},
                                        {"reset", own_page_reset},
                                        {"first", "NotAllowedError"},
                                        {"second", "NotAllowedError"},
                                        {"video", "NotAllowedError"},
                                        {"both", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();

    // The voice settings' button: a reset, then the request, which asks.
    ASSERT_TRUE(type_on_display({{XK_space}})) << "no XTest";
    EXPECT_EQ(nth_report(app, 2), (Json{{"load", 1}, {"clicked", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();

    EXPECT_EQ(report_after_crash(app, 3), (Json{{"load", 2}, {"after_crash", "NotAllowedError"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 2u) << app.stderr_text();
}

// A page of another origin in a frame (a loopback page) is refused
// without a question; the interface's own request is asked.
TEST(MicrophoneGui, AnotherOriginsFrameIsRefusedWithoutAsking) {
    test::ScriptedHttpServer server;
    const std::string frame_page =
        "<!doctype html><script>navigator.mediaDevices.getUserMedia({audio: true})"
        ".then(() => parent.postMessage('audio', '*'), (error) => parent.postMessage(error.name, '*'));</script>";
    server.push({fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             frame_page.size(), frame_page)});
    TempDir dir("ql-microphone-frame");
    const auto script = dir / "probe.js";
    const std::filesystem::path source = std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "tests" / "gui";
    write_text(script, read_text(source / "probe_prelude.js") + "\nconst FRAME_URL = \"http://127.0.0.1:" +
                           std::to_string(server.port()) + "/frame\";\n" +
                           read_text(source / "microphone_frame_probe.js"));
    auto options = microphone_options("allow");
    options.env["QUON_LUMORA_AUTOMATION_SCRIPT"] = script.string();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_MICROPHONE_FRAME_PROBE ", std::chrono::seconds(90));
    EXPECT_EQ(report, (Json{{"frame", "NotAllowedError"}, {"page", "audio"}}));
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();
}

// Enter, as a user who does not choose, answers Deny. A key typed before
// the dialog has come up is typed again.
TEST(MicrophoneGui, TheDialogsDefaultIsDeny) {
    HeadlessApp app(microphone_options(""));
    const std::string denied = "The microphone is denied for the interface";
    ASSERT_TRUE(app.wait_stderr(asking, std::chrono::seconds(90))) << app.stderr_text();
    ASSERT_TRUE(eventually([&] { return app.stderr_text().find(denied) != std::string::npos ||
                                        !type_on_display({{XK_Return}}); },
                           std::chrono::seconds(60), std::chrono::milliseconds(300)))
        << app.stderr_text();
    const Json report = nth_report(app, 1);
    EXPECT_EQ(report["first"], "NotAllowedError") << report;
    EXPECT_EQ(report["second"], "NotAllowedError") << report;
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
