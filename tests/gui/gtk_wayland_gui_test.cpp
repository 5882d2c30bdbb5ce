// The window program on a Wayland compositor (weston's headless backend,
// which has no seat and so no clipboard): it starts and shows its page, a
// copy answers a text instead of crashing, and each way of ending it — the
// signal, the page's close, the window's close button — ends the process.
#include "gui/own_wayland.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace quon_lumora::testing {
namespace {

struct Ending {
    const char* action;
    int exit_code;
};

class WaylandGui : public ::testing::TestWithParam<Ending> {};

// The probe with the call of its action after it, as a script of its own.
std::filesystem::path probe_with_action(const TempDir& folder, const std::string& action) {
    const auto script = folder.path() / "wayland_probe.js";
    write_text(script, read_text(probe_script("wayland_probe.js")) + "\nwaylandProbe(\"" + action + "\");\n");
    return script;
}

TEST_P(WaylandGui, StartsCopiesWithoutASeatAndEnds) {
    OwnWayland desktop;
    ASSERT_EQ(desktop.failure(), "");
    TempDir scripts("ql-wayland-probe");
    HeadlessOptions options;
    options.env["QUON_LUMORA_AUTOMATION_SCRIPT"] = probe_with_action(scripts, GetParam().action).string();
    HeadlessApp app(desktop.on_wayland(options));

    const Json report = probe_report(app, "[webview] QUON_WAYLAND_PROBE ", 90s);
    ASSERT_FALSE(report.is_null());
    EXPECT_FALSE(report.contains("copied")) << report.dump();
    EXPECT_EQ(report.value("copy_error", ""), "The clipboard is not available on this display.") << report.dump();

    if (GetParam().exit_code == 143) app.signal(SIGTERM);
    auto status = app.wait_exit(60s);
    ASSERT_TRUE(status) << "the program did not end on Wayland; log:\n" << app.stderr_text();
    EXPECT_EQ(status->code(), GetParam().exit_code) << status->to_string() << "\n" << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Endings, WaylandGui,
                         ::testing::Values(Ending{"wait", 143}, Ending{"close", 0}, Ending{"close_button", 0}),
                         [](const auto& info) { return std::string(info.param.action); });

}  // namespace
}  // namespace quon_lumora::testing
