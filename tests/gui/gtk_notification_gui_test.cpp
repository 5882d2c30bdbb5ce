// The page's own Notification and the notification plug-in agree: both say
// the permission is granted, and both reach the desktop's notification
// service (a fake org.freedesktop.Notifications on a private session bus)
// the same way, under the product's name. The permission holds for the
// page's next web process too, after the test kills the first.
#include "gui/page_log.hpp"
#include "gui/web_process_kill.hpp"
#include "support/headless_driver.hpp"
#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora::testing {
namespace {

constexpr const char* notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The desktop's notification service: takes every notification, numbered.
struct FakeNotifications {
    PrivateBus bus;
    bool started = false;

    FakeNotifications() {
        if (!bus.ready()) return;
        started = bus.serve("/org/freedesktop/Notifications", notifications_xml, [](const BusCall& call) {
            static guint32 next = 0;
            if (call.method == "GetCapabilities") {
                const char* caps[] = {"body", nullptr};
                return PrivateBus::Answer{g_variant_new("(^as)", caps), {}};
            }
            if (call.method == "GetServerInformation") {
                return PrivateBus::Answer{g_variant_new("(ssss)", "fake", "tests", "1", "1.2"), {}};
            }
            if (call.method == "Notify") return PrivateBus::Answer{g_variant_new("(u)", ++next), {}};
            return PrivateBus::Answer{};
        }) && bus.own("org.freedesktop.Notifications");
    }

    // The notification number `index` (from 0) with this summary and body.
    bool shown(std::size_t index, const std::string& summary, const std::string& body) {
        const std::string words = "'" + summary + "', '" + body + "'";
        return bus
            .wait_nth(
                [&](const BusCall& call) {
                    // With the program's icon and its desktop entry.
                    return call.method == "Notify" && call.args.starts_with("('Vireth Lumora', ") &&
                           call.args.find(", 'quon-lumora', ") != std::string::npos &&
                           call.args.find("'desktop-entry': <'ai.quon.lumora'>") != std::string::npos &&
                           call.args.find(words) != std::string::npos;
                },
                index)
            .has_value();
    }
};

TEST(NotificationGui, ThePagesNotificationIsGrantedAndReachesTheDesktopAsThePluginsDoes) {
    FakeNotifications desktop;
    ASSERT_TRUE(desktop.started) << "no private bus";
    auto options = gui_probe_options("notification_probe.js");
    options.env["DBUS_SESSION_BUS_ADDRESS"] = desktop.bus.address();
    HeadlessApp app(options);

    const std::string marker = "[webview] QUON_NOTIFICATION_PROBE ";
    const Json first = probe_report(app, marker, std::chrono::seconds(90));
    ASSERT_FALSE(first.is_null());
    const Json granted = {{"permission", "granted"}, {"requested", "granted"}, {"plugin_granted", true}};
    EXPECT_EQ(first, granted) << app.stderr_text();
    EXPECT_TRUE(desktop.shown(0, "Training finished", "From the page itself")) << app.stderr_text();
    EXPECT_TRUE(desktop.shown(0, "Export saved", "From the plug-in")) << app.stderr_text();

    // The page's next web process is told the permission before it loads.
    ASSERT_TRUE(web_process_kill::kill_web_process(app.pid())) << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("loading the page again", std::chrono::seconds(30))) << app.stderr_text();
    EXPECT_EQ(page_log::nth_report(app, marker, 2), granted);
    EXPECT_TRUE(desktop.shown(1, "Training finished", "From the page itself")) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
