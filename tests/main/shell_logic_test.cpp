// Pure pieces of the shell: the LaunchAgent template and its escaping, the
// autostart Exec line, permission origins, the tray's status table and
// glyphs, the window-state records, and the tray appearance observer.
#include "main/internal/login_item.hpp"
#include "main/internal/macos_tray.hpp"
#include "main/internal/tray.hpp"
#include "main/internal/webview_permissions.hpp"
#include "platform/framework/window_state.hpp"
#include "platform/framework/xdg_autostart.hpp"
#include "support/fake_platform.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quon_lumora {
namespace {

// Checks pieces of the shell in process, most of them as functions from input to text or value:
// escaping, origins, parsing and glyph pixels. The tray tests use fakes instead of a desktop.
// FakeTrayIcon hands out a FakeButton, the observer leaves its callback there, and a test plays an
// appearance change by setting the button's appearance and calling that callback, which leads back
// to set_icon. The installed observer is shared by the whole process, so the test that installs
// one also removes it.
TEST(LoginItem, EscapesAmpersandFirstAndLeavesQuotes) {
    // The order shows in the result: with the ampersand escaped last, "<" would become "&lt;" and
    // then "&amp;lt;". An entity that is already in the input is plain text and has its ampersand
    // escaped again. Quotes may stand as they are in element text.
    EXPECT_EQ(main::xml_escaped("a&b<c>d\"e'f&lt;"), "a&amp;b&lt;c&gt;d\"e'f&amp;lt;");
}

TEST(LoginItem, PlistIsTheFixedTemplateWithoutAFinalLineFeed) {
    // Both the name and the path contain characters that XML reserves, so a value put in without
    // escaping would show.
    const std::string plist = main::launch_agent_plist("Vireth <&> Lumora", "/opt/a&b/quon-lumora");
    // Compared as one text, so a change in a blank, a line feed or the order of the keys fails as
    // well.
    EXPECT_EQ(plist,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>Vireth &lt;&amp;&gt; Lumora</string>\n"
              "  <key>ProgramArguments</key>\n  <array>\n    <string>/opt/a&amp;b/quon-lumora</string>\n"
              "    <string>--hidden</string>\n  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>");
    // Bytes that are not UTF-8 are shown as the replacement character.
    EXPECT_NE(main::launch_agent_plist("X", "/opt/\xff/x").find("/opt/\xEF\xBF\xBD/x"), std::string::npos);
}

TEST(XdgAutostart, ExecQuotesReservedCharactersAndEscapesFieldCodes) {
    struct Case {
        std::string executable;
        std::string expected;
    };
    // A blank puts the whole argument in quotes. Inside them "$" and the quote each get two
    // backslashes in the file: one for the quoting, and one because the desktop entry format
    // escapes backslashes in values once more. "%" is doubled because a single one begins a field
    // code, and it needs no quotes.
    for (const auto& c :
         {Case{"/usr/bin/quon-lumora", "/usr/bin/quon-lumora --hidden"},
          Case{"/opt/Vireth Lumora/quon-lumora", "\"/opt/Vireth Lumora/quon-lumora\" --hidden"},
          Case{"/opt/a$b\"c/x", "\"/opt/a\\\\$b\\\\\"c/x\" --hidden"}, Case{"/opt/100%/x", "/opt/100%%/x --hidden"}}) {
        auto line = platform::desktop_exec_line({"Vireth Lumora", c.executable, {"--hidden"}});
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, c.expected);
    }
    // A line feed would end the Exec line, so the path is refused and not escaped.
    EXPECT_FALSE(platform::desktop_exec_line({"Vireth Lumora", "/opt/a\nb", {"--hidden"}}));
}

TEST(WebviewPermissions, OriginOfHttpUrlsOnly) {
    using main::webview_permissions::permission_origin;
    EXPECT_EQ(permission_origin("http://127.0.0.1:8888/chat?q=1#x"), "http://127.0.0.1:8888");
    // The host is put in lower case, and 443 is dropped as the default port of https. The next
    // case does the same with 80 for http.
    EXPECT_EQ(permission_origin("https://Example.COM:443/a"), "https://example.com");
    EXPECT_EQ(permission_origin("http://example.com:80"), "http://example.com");
    // User name and password are no part of an origin, while a port that is not the default stays.
    EXPECT_EQ(permission_origin("https://user:pw@host.test:8443/"), "https://host.test:8443");
    EXPECT_EQ(permission_origin("http://[::1]:3000/"), "http://[::1]:3000");
    EXPECT_EQ(permission_origin("lumora://localhost/index.html"), std::nullopt);
    EXPECT_EQ(permission_origin("file:///tmp/a.html"), std::nullopt);
    EXPECT_EQ(permission_origin("data:text/html,hi"), std::nullopt);
    // An empty host gives no origin, and neither does port 99999 below, which is above the limit
    // of 65535.
    EXPECT_EQ(permission_origin("http:///path"), std::nullopt);
    EXPECT_EQ(permission_origin("http://host:99999/"), std::nullopt);
}

// The glyphs are named after the appearance they are for: the light one is black and the dark one
// white. The size is 36 x 36 pixels of 4 bytes, 5184 in all.
TEST(Tray, GlyphsShareOneRingMask) {
    const auto& light = main::light_tray_glyph();
    const auto& dark = main::dark_tray_glyph();
    ASSERT_EQ(light.width, 36u);
    ASSERT_EQ(light.height, 36u);
    ASSERT_EQ(light.rgba.size(), 5184u);
    ASSERT_EQ(dark.rgba.size(), 5184u);
    // Rows follow one another without padding, and alpha is the fourth byte of a pixel. For (18,
    // 18) this is (18 * 36 + 18) * 4 + 3 = 2667.
    auto alpha = [](const platform::RgbaImage& image, int x, int y) { return image.rgba[(y * 36 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(light, 18, 18), 0);   // hollow centre
    EXPECT_EQ(alpha(light, 0, 0), 0);     // corner outside the ring
    EXPECT_EQ(alpha(light, 2, 18), 255);  // on the ring
    // Transparent pixels carry the colour too. FakeTrayIcon depends on this when it tells the
    // glyphs apart by their first byte, which lies in the empty corner.
    for (std::size_t i = 0; i < light.rgba.size(); i += 4) {
        EXPECT_EQ(light.rgba[i], 0);
        EXPECT_EQ(dark.rgba[i], 255);
        EXPECT_EQ(light.rgba[i + 3], dark.rgba[i + 3]);
    }
}

TEST(WindowState, RecordsNeedEveryFieldAndNoRepeatedKey) {
    using platform::window_state::parse_window_states;
    // The closing brace is left off on purpose, so that a case can add a field before it closes
    // the record.
    const std::string record =
        R"({"width":800,"height":600,"x":-5,"y":7,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false)";
    // Unknown fields are accepted, and a position may be negative.
    auto ok = parse_window_states("{\"main\":" + record + ",\"extra\":1}}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->at("main").width, 800u);
    EXPECT_EQ(ok->at("main").x, -5);
    // A record may also be an array with the values in field order, without names.
    EXPECT_TRUE(parse_window_states(R"({"main":[800,600,1,2,3,4,true,false,true,false]})"));
    EXPECT_FALSE(parse_window_states(R"({"main":{"width":800,"height":600}})"));
    // One incomplete entry makes the whole text fail, so no partial result with just "main" comes
    // back.
    EXPECT_FALSE(parse_window_states("{\"main\":" + record + "},\"other\":{\"width\":1}}"));
    EXPECT_FALSE(parse_window_states("{\"main\":" + record + "},\"main\":" + record + "}}"));
    // Sizes are unsigned, so -600 is an error and is not wrapped round to a large number.
    EXPECT_FALSE(parse_window_states(R"({"main":[800,-600,1,2,3,4,true,false,true,false]})"));
    EXPECT_FALSE(parse_window_states("[]"));
}

TEST(WindowState, SizeAndPositionOnlyWhileNeitherMaximisedNorMinimised) {
    platform::window_state::PersistedWindowState state;
    platform::WindowGeometry g{.width = 1200, .height = 800, .x = 10, .y = 20, .visible = true};
    platform::window_state::record_geometry(state, g, true);
    EXPECT_EQ(state.width, 1200u);
    // The maximised size and position must not replace the normal ones, which are needed when the
    // window is restored. The flag itself is recorded.
    g.maximized = true;
    g.width = 2000;
    g.x = 0;
    platform::window_state::record_geometry(state, g, false);
    EXPECT_EQ(state.width, 1200u);
    EXPECT_EQ(state.x, 10);
    EXPECT_TRUE(state.maximized);
    // Assigning a new value also takes maximized back to its default. The size of 0 x 0 is
    // ignored, so 1200 stays, while the position moves to 3.
    g = {.width = 0, .height = 0, .x = 3, .y = 4};
    platform::window_state::record_geometry(state, g, false);
    EXPECT_EQ(state.width, 1200u);
    EXPECT_EQ(state.x, 3);
    EXPECT_FALSE(state.maximized);
}

// Stands in for the platform's button and keeps the observer's callback in a public field, so that
// a test can call it at the moment it chooses.
class FakeButton final : public platform::StatusButton {
public:
    // Gives a match only for a name that the caller offered. An unknown appearance, or none, gives
    // an empty result.
    std::optional<std::string> best_appearance_match(const std::vector<std::string>& names) const override {
        for (const auto& n : names) {
            if (appearance && n == *appearance) return n;
        }
        return std::nullopt;
    }
    // Stores the callback before the initial call, which goes through the stored field. With
    // initial set, the observer gets its first update while it is still being installed.
    void observe_appearance(std::function<void()> c, bool initial) override {
        changed = std::move(c);
        if (initial) changed();
    }
    // The callback is empty from here on, and calling an empty std::function throws.
    void stop_observing_appearance() override {
        changed = nullptr;
        ++stops;
    }
    std::optional<std::string> appearance = std::string(platform::appearance_light);
    std::function<void()> changed;
    int stops = 0;
};

// Keeps what the last successful set_icon received. A test can replace the button with null before
// the observer is installed.
class FakeTrayIcon final : public platform::TrayIcon {
public:
    Status set_icon(const platform::RgbaImage& image, bool is_template) override {
        // Counted before the failure check, so refused attempts are included.
        ++sets;
        // Refuses a single call and then resets itself. The early return leaves white and
        // templated at their previous values.
        if (fail_next) {
            fail_next = false;
            return fail("icon refused");
        }
        white = image.rgba[0] == 255;
        templated = is_template;
        return {};
    }
    std::shared_ptr<platform::StatusButton> status_button() override { return button; }
    std::shared_ptr<FakeButton> button = std::make_shared<FakeButton>();
    int sets = 0;
    bool fail_next = false;
    bool white = false;
    // Starts as true, so that false after the installation proves that set_icon was given an
    // explicit glyph.
    bool templated = true;
};

// The count of set_icon calls tells the steps apart: 1 after the installation, still 1 when
// nothing changed, 2 with the refused update and 3 with the retry.
TEST(TrayAppearance, FollowsTheAppearanceAndRetriesAfterAFailedUpdate) {
    testing::clear_captured_log();
    auto fake = testing::make_fake_app();
    auto tray = std::make_shared<FakeTrayIcon>();
    ASSERT_TRUE(main::macos_tray::install_appearance_observer(fake.app, tray));
    EXPECT_EQ(tray->sets, 1);
    EXPECT_FALSE(tray->white);
    EXPECT_FALSE(tray->templated);
    tray->button->changed();  // same appearance: nothing to do
    EXPECT_EQ(tray->sets, 1);
    tray->button->appearance = platform::appearance_dark;
    tray->fail_next = true;
    tray->button->changed();
    EXPECT_EQ(testing::count_log_lines("WARN Failed to update the macOS tray appearance: icon refused"), 1u);
    // The refused update must not count as applied, or the repeated notification below would find
    // nothing to do and the icon would stay black.
    EXPECT_FALSE(main::macos_tray::installed_observer()->last_dark());
    tray->button->changed();  // unchanged appearance, but the last update failed
    EXPECT_TRUE(tray->white);
    EXPECT_EQ(tray->sets, 3);
    // An appearance that matches neither name is treated as light.
    tray->button->appearance = "SomethingElse";
    tray->button->changed();
    EXPECT_FALSE(tray->white);

    main::macos_tray::remove_appearance_observer(fake.app);
    EXPECT_EQ(tray->button->stops, 1);
    EXPECT_EQ(main::macos_tray::installed_observer(), nullptr);
    // Removing when nothing is installed has to be accepted without harm.
    main::macos_tray::remove_appearance_observer(fake.app);
}

TEST(TrayAppearance, NoStatusButtonIsReported) {
    auto fake = testing::make_fake_app();
    auto tray = std::make_shared<FakeTrayIcon>();
    // Taken away before the installation, which must then return an error and not use the null
    // pointer.
    tray->button = nullptr;
    auto installed = main::macos_tray::install_appearance_observer(fake.app, tray);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "AppKit did not expose the tray status button");
}

// An event shows the window when kind, button and state all fit. The press differs in the state
// alone and the Enter event in the kind alone.
TEST(Tray, SetupFailsWithThePlatformsErrorAndOnlyLeftReleaseShows) {
    auto fake = testing::make_fake_app();
    fake.record->tray_failure = "no tray here";
    auto set_up = main::setup_tray(fake.app);
    ASSERT_FALSE(set_up);
    EXPECT_EQ(set_up.error(), "no tray here");

    // The same fake app is used again, so the setup has to work after an earlier failure.
    fake.record->tray_failure.reset();
    ASSERT_TRUE(main::setup_tray(fake.app));
    main::on_tray_icon_event(
        fake.app, {platform::TrayIconEventKind::Click, platform::MouseButton::Left, platform::MouseButtonState::Down});
    main::on_tray_icon_event(
        fake.app, {platform::TrayIconEventKind::Enter, platform::MouseButton::Left, platform::MouseButtonState::Up});
    EXPECT_FALSE(fake.platform->main_.visible);
    main::on_tray_icon_event(
        fake.app, {platform::TrayIconEventKind::Click, platform::MouseButton::Left, platform::MouseButtonState::Up});
    EXPECT_TRUE(fake.platform->main_.visible);
    // An unknown id is ignored. The count of one event after the toggle shows that this call sent
    // nothing.
    main::on_tray_menu_event(fake.app, "nothing");
    main::on_tray_menu_event(fake.app, "toggle");
    ASSERT_EQ(fake.record->events.size(), 1u);
    EXPECT_EQ(fake.record->events[0].first, "tray-toggle-server");
    EXPECT_TRUE(fake.record->events[0].second.is_null());
}

}  // namespace
}  // namespace quon_lumora
