// Events from the shell to the page under Xvfb: a burst sent back to back
// arrives whole and in order after a reload (whose first document left its
// request for events behind), with payloads that would break out of a
// script or a string arriving as the same values and running nothing.
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

TEST(EventDeliveryGui, ABurstArrivesWholeInOrderAndAsData) {
    HeadlessApp app(gui_probe_options("event_delivery_probe.js"));
    const Json report = probe_report(app, "[webview] QUON_EVENT_PROBE ", std::chrono::seconds(90));
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["received"], 300);
    EXPECT_EQ(report["in_order"], true);
    EXPECT_EQ(report["texts_intact"], true);
    EXPECT_EQ(report["large_intact"], true);
    EXPECT_EQ(report["proto_is_own_key"], true);
    EXPECT_EQ(report["nothing_ran"], true);
    EXPECT_EQ(report["oversized"], "The request body is too large (maximum 16 MiB).");
    EXPECT_EQ(report["oversized_delivered"], false);
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quon_lumora::testing
