// Raw IPC bodies through the real webview: what the page sends reaches the
// shell whole, as bytes, and a raw answer reaches the page byte for byte,
// whatever the size and whether or not it fills the shell's first buffer.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

TEST(IpcBodyGui, RawBodiesTravelWholeBothWays) {
    HeadlessOptions options;
    options.env = {{"QUON_LUMORA_AUTOMATION_SCRIPT", std::string(QUON_LUMORA_SOURCE_DIR) + "/tests/gui/ipc_body_probe.js"}};
    options.program = QUON_LUMORA_GTK_BIN;
    HeadlessApp app(options);
    const std::string marker = "[webview] QUON_IPC_BODY_PROBE ";
    ASSERT_TRUE(app.wait_stderr(marker, std::chrono::seconds(90))) << "the page never reported; log:\n"
                                                                   << app.stderr_text();
    const std::string log = app.stderr_text();
    const auto at = log.find(marker) + marker.size();
    const Json report = Json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
    ASSERT_TRUE(report.is_object()) << log;
    ASSERT_FALSE(report.contains("failure")) << report["failure"];
    EXPECT_EQ(report["sizes"].size(), 6u);
    EXPECT_NE(report["bytes_refusal"].get<std::string>().find("used a bytes payload"), std::string::npos)
        << report["bytes_refusal"];
}

}  // namespace
}  // namespace quon_lumora::testing
