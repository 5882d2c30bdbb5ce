// The microphone dialog of the real window under Xvfb and the pages it is
// never asked for: a page of another origin in a frame is refused without a
// question, and Enter, as a user who does not choose, answers Deny.
#include "gui/microphone_probe.hpp"
#include "gui/page_log.hpp"
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

using page_log::nth_report;

using microphone_probe::asking;
using microphone_probe::marker;

// A page of another origin in a frame (a loopback page) is refused
// without a question, before the interface was allowed or after it, when
// the interface gives the frame allow="microphone"; the interface's own
// request is asked.
struct FrameCase {
    const char* name;
    const char* probe;
};

class MicrophoneFrameGui : public ::testing::TestWithParam<FrameCase> {};

TEST_P(MicrophoneFrameGui, AnotherOriginsFrameIsRefusedWithoutAsking) {
    testing::ScriptedHttpServer server;
    const std::string frame_page =
        "<!doctype html><script>navigator.mediaDevices.getUserMedia({audio: true})"
        ".then(() => parent.postMessage('audio', '*'), (error) => parent.postMessage(error.name, '*'));</script>";
    server.push(
        {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     frame_page.size(), frame_page)});
    TempDir dir("ql-microphone-frame");
    const auto script = dir / "probe.js";
    const std::filesystem::path source = std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "tests" / "gui";
    write_text(script, read_text(source / "probe_prelude.js") + "\nconst FRAME_URL = \"http://127.0.0.1:" +
                           std::to_string(server.port()) + "/frame\";\n" + read_text(source / GetParam().probe));
    auto options = microphone_probe::options("allow");
    options.env["QUON_LUMORA_AUTOMATION_SCRIPT"] = script.string();
    HeadlessApp app(options);
    const Json report = probe_report(app, "[webview] QUON_MICROPHONE_FRAME_PROBE ", std::chrono::seconds(90));
    EXPECT_EQ(report["frame"], "NotAllowedError") << report;
    EXPECT_EQ(report["page"], "audio") << report;
    EXPECT_FALSE(report.contains("failure")) << report;
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Frames, MicrophoneFrameGui,
                         ::testing::Values(FrameCase{"first", "microphone_frame_probe.js"},
                                           FrameCase{"allowed_after_the_page", "microphone_allowed_frame_probe.js"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Enter, as a user who does not choose, answers Deny. A key typed before
// the dialog has come up is typed again.
TEST(MicrophoneDialogGui, TheDialogsDefaultIsDeny) {
    HeadlessApp app(microphone_probe::options(""));
    const std::string denied = "The microphone is denied for the interface";
    ASSERT_TRUE(app.wait_stderr(asking, std::chrono::seconds(90))) << app.stderr_text();
    ASSERT_TRUE(eventually(
        [&] { return app.stderr_text().find(denied) != std::string::npos || !type_on_display({{XK_Return}}); },
        std::chrono::seconds(60), std::chrono::milliseconds(300)))
        << app.stderr_text();
    const Json report = nth_report(app, marker, 1);
    EXPECT_EQ(report["first"], "NotAllowedError") << report;
    EXPECT_EQ(report["second"], "NotAllowedError") << report;
    EXPECT_EQ(count_of(app.stderr_text(), asking), 1u) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
