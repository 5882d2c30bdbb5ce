// The window program where no display answers: it ends with status 1 and
// says which display variables it had and what to do instead, and its start
// names the program in its warnings.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::testing {
namespace {

struct DisplayCase {
    // Becomes the test's suffix, as in ".../unreachable", so it must be unique and hold only
    // letters, digits or underscores.
    const char* name;
    std::map<std::string, std::string> env;
    // Each fragment must occur somewhere in standard error; their order is not checked.
    std::vector<std::string> said;
};

class NoDisplayGui : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(NoDisplayGui, SaysWhichDisplayWasTriedAndWhatToDo) {
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    // The machine running the tests may have a real display, and inheriting it would let the
    // window open. The "unreachable" case sets two of these names again through env, and its
    // expected message needs those values to win.
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"};
    options.env = GetParam().env;
    // Malformed on purpose, to provoke the warning checked below. It has to follow the assignment
    // above, which replaces the whole map.
    options.env["QUON_LUMORA_TEST_TIMINGS"] = "not json";
    HeadlessApp app(options);
    auto status = app.wait_exit(std::chrono::seconds(60));
    // Stops here on a timeout, since the next line dereferences the status.
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 1) << app.stderr_text();
    const std::string log = app.stderr_text();
    for (const std::string& said : GetParam().said) EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    EXPECT_NE(log.find("Start quon-lumora from a desktop session, or, without one, under a virtual display: "
                       "xvfb-run quon-lumora"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("quon-lumora: ignoring QUON_LUMORA_TEST_TIMINGS"), std::string::npos) << log;
    EXPECT_EQ(log.find("headless:"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NoDisplayGui,
    ::testing::Values(
        DisplayCase{
            "none", {}, {"Could not open a display for the window (WAYLAND_DISPLAY is not set, DISPLAY is not set)."}},
        DisplayCase{"unreachable",
                    {{"DISPLAY", ":4093"}, {"WAYLAND_DISPLAY", "no-such-wayland"}},
                    {"Could not open a display for the window (WAYLAND_DISPLAY=no-such-wayland, DISPLAY=:4093)."}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora::testing
