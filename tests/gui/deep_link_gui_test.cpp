// Deep links in the GTK program under Xvfb: the link on the first launch's
// command line opens the hub; a second launch hands its link to the running
// window through the single-instance socket and ends, and the page receives
// it as "deep-link://new-url"; a link the interface refuses arrives without
// opening anything, and the window says so.
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

const std::string link_first = "quonlumora://open_from_hf?model=owner/first";
const std::string link_second = "quonlumora://open_from_hf?model=owner/second&file=sub/model.gguf";
const std::string link_refused = "quonlumora://open_from_hf?model=owner/second&evil=1";

TEST(DeepLinkGui, ASecondLaunchHandsItsLinkToTheRunningWindow) {
    TempDir home("ql-home");
    TempDir runtime("ql-run");
    auto launch = [&](std::vector<std::string> args) {
        auto options = gui_probe_options("deep_link_probe.js");
        options.home = home.path();
        options.args = std::move(args);
        options.env["XDG_RUNTIME_DIR"] = runtime.path().string();
        return options;
    };
    HeadlessApp first(launch({link_first}));
    ASSERT_TRUE(first.wait_stderr("QUON_DEEPLINK_STEP first", std::chrono::seconds(90))) << first.stderr_text();
    {
        HeadlessApp second(launch({link_second}));
        auto status = second.wait_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status) << "the second launch did not end\n" << second.stderr_text();
        EXPECT_EQ(status->code(), 0) << second.stderr_text();
    }
    ASSERT_TRUE(first.wait_stderr("QUON_DEEPLINK_STEP second", std::chrono::seconds(30))) << first.stderr_text();
    {
        HeadlessApp third(launch({"--hidden", link_refused}));
        ASSERT_TRUE(third.wait_exit(std::chrono::seconds(30))) << third.stderr_text();
    }
    auto found = page_report(first, "[webview] QUON_DEEPLINK_PROBE ", std::chrono::seconds(30));
    ASSERT_TRUE(found.has_value()) << "the page never reported; log:\n" << first.stderr_text();
    const Json report = *found;
    ASSERT_FALSE(report.contains("failure")) << report["failure"] << "\n" << first.stderr_text();

    EXPECT_EQ(report["current"], Json::array({link_first}));
    EXPECT_EQ(report["first"]["path"], "/hub");
    EXPECT_EQ(report["first"]["file"], nullptr);
    EXPECT_EQ(report["second_batch"], Json::array({link_second}));
    EXPECT_EQ(report["second"]["file"], "sub/model.gguf");
    EXPECT_EQ(report["second"]["intent"], "2");
    EXPECT_EQ(report["second"]["text"], "Open in the hub: owner/second / sub/model.gguf");
    EXPECT_EQ(report["refused_batch"], Json::array({link_refused}));
    // A link the interface accepted would have opened intent 3.
    EXPECT_EQ(report["after_refused"], report["second"]);
    // ... and the window says it cannot open it.
    EXPECT_EQ(report["refused_notice"], "Vireth Lumora cannot open this link: " + link_refused);
    EXPECT_EQ(report["current_after"], Json::array({link_refused}));

    first.signal(SIGTERM);
    EXPECT_TRUE(first.wait_exit(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quon_lumora::testing
