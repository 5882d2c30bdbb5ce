// The tray of the GTK program as a desktop's tray sees it, on a private
// session bus: a fake org.kde.StatusNotifierWatcher (the host's side)
// receives the item's registration, reads its icon and tooltip, clicks the
// icon (window "main" comes back and the menu opens), reads the menu with
// GetLayout, chooses the start/stop item with Event, and sees the status
// table's label change arrive as ItemsPropertiesUpdated. Without a watcher the
// program runs and registers once one appears.
#include "gui/fake_tray.hpp"
#include "support/headless_driver.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;
using namespace fake_tray;

// The glyph as the item serves it, 36 x 36 ARGB in network byte order:
// pixels of one `shade` whose ring lies in the alpha byte alone.
void expect_glyph_pixmap(FakeTray& tray, std::uint8_t shade) {
    GVariant* pixmaps = item_property(tray, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* data = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &data);
    EXPECT_EQ(width, 36);
    EXPECT_EQ(height, 36);
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
    EXPECT_EQ(size, 36u * 36u * 4u);
    if (size == 36u * 36u * 4u) {
        EXPECT_EQ(bytes[0], 0) << "the corner is transparent";
        bool opaque_ring = false;
        bool one_shade = true;
        for (gsize i = 0; i < size; i += 4) {
            opaque_ring = opaque_ring || bytes[i] == 255;
            one_shade = one_shade && bytes[i + 1] == shade && bytes[i + 2] == shade && bytes[i + 3] == shade;
        }
        EXPECT_TRUE(opaque_ring);
        EXPECT_TRUE(one_shade) << "shade " << int(shade);
    }
    g_variant_unref(data);
    g_variant_unref(pixmaps);
}

TEST(GtkTrayGui, TheDesktopTrayClicksTheIconAndItsMenu) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = on_tray_bus(bus, gui_probe_options("tray_probe.js"));
    HeadlessApp app(options);

    auto registration = tray.wait_registration(90s);
    ASSERT_TRUE(registration) << "the tray icon never registered; log:\n" << app.stderr_text();
    EXPECT_TRUE(registration->second.starts_with("org.kde.StatusNotifierItem-")) << registration->second;

    // What a host reads to draw the icon.
    EXPECT_EQ(string_property(tray, "Status"), "Active");
    EXPECT_EQ(string_property(tray, "Category"), "ApplicationStatus");
    EXPECT_EQ(string_property(tray, "Menu"), "'/MenuBar'");
    EXPECT_EQ(string_property(tray, "ItemIsMenu"), "false");
    EXPECT_EQ(string_property(tray, "Title"), "Vireth Lumora");
    if (GVariant* tooltip = item_property(tray, "ToolTip")) {
        const gchar* title = nullptr;
        g_variant_get_child(tooltip, 2, "&s", &title);
        EXPECT_STREQ(title, "Vireth Lumora");
        g_variant_unref(tooltip);
    }
    // The light glyph: the themed icon the package installs, and its pixels
    // for hosts whose theme lacks it.
    EXPECT_EQ(string_property(tray, "IconName"), "quon-lumora-tray-light");
    expect_glyph_pixmap(tray, 0);

    // A left click while window "main" is hidden shows it.
    ASSERT_TRUE(app.wait_stderr("QUON_TRAY_HIDDEN", 90s)) << app.stderr_text();
    activate(tray);
    ASSERT_TRUE(app.wait_stderr("QUON_TRAY_SHOWN", 30s)) << app.stderr_text();
    // The click opened the menu as well; it closes on Escape.
    ASSERT_TRUE(type_on_display({{XK_Escape}})) << "no XTest";

    auto menu = read_menu(tray);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "Open Vireth Lumora");
    EXPECT_EQ(menu[1].label, "Stop Server");
    EXPECT_EQ(menu[2].label, "Quit");
    for (const auto& entry : menu) EXPECT_TRUE(entry.enabled) << entry.label;

    // "Stop Server" only tells the page; the page then reports "starting",
    // which the tray shows as a disabled "Starting…".
    click_menu(tray, menu[1].id);
    ASSERT_TRUE(app.wait_stderr("QUON_TRAY_TOGGLE 1 null", 30s)) << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("QUON_TRAY_STARTING", 30s)) << app.stderr_text();
    EXPECT_TRUE(tray.wait_label_update(menu[1].id, "Starting\u2026", 30s));
    auto after = read_menu(tray);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].id, menu[1].id);
    EXPECT_EQ(after[1].label, "Starting\u2026");
    EXPECT_FALSE(after[1].enabled);

    // A click on the disabled item sends nothing: the page, shown again by
    // the icon afterwards, has still seen one toggle.
    ASSERT_TRUE(app.wait_stderr("QUON_TRAY_HIDDEN_AGAIN", 30s)) << app.stderr_text();
    click_menu(tray, menu[1].id);
    activate(tray);
    ASSERT_TRUE(app.wait_stderr("QUON_TRAY_SHOWN_AGAIN", 30s)) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("QUON_TRAY_SHOWN_AGAIN toggles=1"), std::string::npos) << app.stderr_text();

    // The menu this click opened shows the same states: the keys skip the
    // disabled item, and "Quit" with nothing busy ends the program through
    // its clean-up.
    ASSERT_TRUE(type_on_display({{XK_Down}, {XK_Down}, {XK_Return}})) << "no XTest";
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0) << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("QUON_TRAY_FAILURE"), std::string::npos) << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("QUON_TRAY_TOGGLE 2"), std::string::npos) << app.stderr_text();
    // Each menu came up with the event a pointer grab needs.
    EXPECT_EQ(app.stderr_text().find("no trigger event for menu popup"), std::string::npos) << app.stderr_text();
}

TEST(GtkTrayGui, RegistersWhenTheDesktopTrayAppearsLater) {
    TrayBus bus;
    HeadlessApp app(on_tray_bus(bus));
    ASSERT_TRUE(app.wait_stderr("no StatusNotifierWatcher", 90s)) << app.stderr_text();

    FakeTray tray(bus.address());
    auto registration = tray.wait_registration(30s);
    ASSERT_TRUE(registration) << "the tray icon never registered; log:\n" << app.stderr_text();
    EXPECT_EQ(string_property(tray, "Id"), "quon-lumora");

    app.signal(SIGTERM);
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
}

// A desktop that says it is dark (here GTK's own settings file) gets the
// white glyph, as themed icon and as pixels.
TEST(GtkTrayGui, ADarkDesktopGetsTheDarkGlyph) {
    TrayBus bus;
    FakeTray tray(bus.address());
    TempDir home("ql-home");
    write_text(home.path() / ".config" / "gtk-3.0" / "settings.ini",
               "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.home = home.path();
    HeadlessApp app(on_tray_bus(bus, options));
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();
    EXPECT_EQ(string_property(tray, "IconName"), "quon-lumora-tray-dark");
    expect_glyph_pixmap(tray, 255);
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit(20s)) << app.stderr_text();
}

// Where the icon theme has the glyph's symbolic form (as the package
// installs it), the item names that one, which panels recolour to their
// own foreground, and still carries the pixels.
TEST(GtkTrayGui, AThemeWithTheSymbolicGlyphGetsItNamed) {
    TrayBus bus;
    FakeTray tray(bus.address());
    TempDir data("ql-tray-theme");
    const std::filesystem::path folder = data / "icons" / "hicolor" / "symbolic" / "apps";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(
        std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "icons" / "quon-lumora-tray-symbolic.svg",
        folder / "quon-lumora-tray-symbolic.svg");
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.env["XDG_DATA_DIRS"] = data.path().string() + ":/usr/share";
    HeadlessApp app(on_tray_bus(bus, options));
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();
    EXPECT_EQ(string_property(tray, "IconName"), "quon-lumora-tray-symbolic");
    expect_glyph_pixmap(tray, 0);
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit(20s)) << app.stderr_text();
}

TEST(GtkTrayGui, PixmapsAndLabelsInTheTrayProtocolsForm) {
    platform::RgbaImage image{{10, 20, 30, 40, 50, 60, 70, 80}, 2, 1};
    EXPECT_EQ(platform::gtk::argb32_pixmap(image), (std::vector<std::uint8_t>{40, 10, 20, 30, 80, 50, 60, 70}));
    image.width = 3;
    EXPECT_TRUE(platform::gtk::argb32_pixmap(image).empty());
    EXPECT_EQ(platform::gtk::dbusmenu_label("Open_file__now"), "Open__file____now");
}

}  // namespace
}  // namespace quon_lumora::testing
