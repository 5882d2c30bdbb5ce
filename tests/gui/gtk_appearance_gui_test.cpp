// The desktop's light or dark style in the real window: the Settings
// portal's colour scheme (a fake portal on a private session bus) at the
// start and when it changes while the program runs, and without a portal
// the GTK theme's variant (GTK_THEME "Adwaita:dark"). The window's theme,
// its tauri://theme-changed event and the page's prefers-color-scheme agree.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* settings_xml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// The desktop's Settings portal, answering one colour scheme (0 none, 1
// dark, 2 light) that the test may change.
struct FakePortal {
    PrivateBus bus;
    std::shared_ptr<std::atomic<guint32>> scheme = std::make_shared<std::atomic<guint32>>(0);
    bool started = false;

    explicit FakePortal(guint32 initial) {
        scheme->store(initial);
        if (!bus.ready()) return;
        started = bus.serve("/org/freedesktop/portal/desktop", settings_xml, [scheme = scheme](const BusCall& call) {
            if (call.method == "ReadOne" && call.args == "('org.freedesktop.appearance', 'color-scheme')") {
                return PrivateBus::Answer{g_variant_new("(v)", g_variant_new_uint32(scheme->load())), {}};
            }
            return PrivateBus::Answer{nullptr, "org.freedesktop.portal.Error.NotFound"};
        }) && bus.own("org.freedesktop.portal.Desktop");
    }

    bool change(guint32 value) {
        scheme->store(value);
        return bus.emit(
            "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(value)));
    }
};

// The last report that has `key`, once one satisfies `wanted`.
bool reported(HeadlessApp& app, const Json& wanted, std::chrono::milliseconds limit) {
    const std::string marker = "[webview] QUON_APPEARANCE ";
    return eventually(
        [&] {
            const std::string log = app.stderr_text();
            for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
                const auto end = log.find('\n', at);
                if (end == std::string::npos) break;
                if (Json::parse(log.substr(at + marker.size(), end - at - marker.size()), nullptr, false) == wanted) {
                    return true;
                }
            }
            return false;
        },
        limit);
}

struct AppearanceCase {
    const char* name;
    // The portal's colour scheme at the start and after a change (none
    // when 0); no portal when null.
    std::optional<std::pair<guint32, guint32>> portal;
    const char* gtk_theme;
    const char* at_start;
};

class AppearanceGui : public ::testing::TestWithParam<AppearanceCase> {};

TEST_P(AppearanceGui, TheWindowAndThePageFollowTheDesktopsStyle) {
    const AppearanceCase& c = GetParam();
    std::optional<FakePortal> portal;
    std::optional<PrivateBus> bare;
    auto options = gui_probe_options("appearance_probe.js");
    options.unset = {"GTK_THEME"};
    if (c.gtk_theme != nullptr) options.env["GTK_THEME"] = c.gtk_theme;
    if (c.portal) {
        portal.emplace(c.portal->first);
        ASSERT_TRUE(portal->started) << "no private bus";
        options.env["DBUS_SESSION_BUS_ADDRESS"] = portal->bus.address();
    } else {
        bare.emplace();
        ASSERT_TRUE(bare->ready()) << "no private bus";
        options.env["DBUS_SESSION_BUS_ADDRESS"] = bare->address();
    }
    HeadlessApp app(options);
    const std::string start = c.at_start;
    EXPECT_TRUE(reported(app, Json{{"theme", start}, {"dark", start == "dark"}}, 90s)) << app.stderr_text();
    if (c.portal && c.portal->second != 0) {
        const std::string after = c.portal->second == 1 ? "dark" : "light";
        ASSERT_TRUE(portal->change(c.portal->second));
        EXPECT_TRUE(reported(app, Json{{"changed", after}, {"theme", after}, {"dark", after == "dark"}}, 30s))
            << app.stderr_text();
    }
    EXPECT_EQ(app.stderr_text().find("QUON_APPEARANCE {\"failure\""), std::string::npos) << app.stderr_text();
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(30s)) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Styles, AppearanceGui,
    ::testing::Values(AppearanceCase{"portal_dark_then_light", std::pair{1u, 2u}, nullptr, "dark"},
                      AppearanceCase{"portal_light_then_dark", std::pair{2u, 1u}, nullptr, "light"},
                      AppearanceCase{"portal_without_preference", std::pair{0u, 0u}, "Adwaita:dark", "dark"},
                      AppearanceCase{"gtk_theme_dark", std::nullopt, "Adwaita:dark", "dark"},
                      AppearanceCase{"gtk_theme_light", std::nullopt, "Adwaita", "light"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora::testing
