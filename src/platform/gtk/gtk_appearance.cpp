// The desktop's light or dark style, one source for the window's theme, its
// `theme-changed` event, the page's prefers-color-scheme and the tray glyph:
// the Settings portal's colour scheme (GNOME 42+, KDE Plasma 5.24+) when a
// portal answers, followed while the program runs; else the GTK theme's
// variant (GTK_THEME "Name:dark", a "-dark" theme) and its dark preference.
// A theme the page chose overrides both until it chooses none.
#include "base/log.hpp"
#include "platform/gtk/internal/gtk_platform.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace quon_lumora::platform::gtk {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* colour_scheme_key = "color-scheme";
// A portal that has not answered by then is as good as none.
constexpr int portal_timeout_ms = 5000;

std::string lowered(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 (no
// preference) leaves it to the GTK theme. Older portals wrap the value in
// one more variant (Read instead of ReadOne).
std::optional<WindowTheme> colour_scheme_of(GVariant* value) {
    g_autoptr(GVariant) inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* unwrapped = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = unwrapped;
    }
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    switch (g_variant_get_uint32(inner)) {
        case 1: return WindowTheme::Dark;
        case 2: return WindowTheme::Light;
        default: return std::nullopt;
    }
}

const char* theme_name(WindowTheme theme) { return theme == WindowTheme::Dark ? "dark" : "light"; }

}  // namespace

void GtkPlatform::watch_appearance() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings != nullptr) {
        gboolean prefer_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        gtk_prefers_dark_ = prefer_dark == TRUE;
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                             static_cast<GtkPlatform*>(self)->apply_theme();
                         }),
                         this);
    }
    apply_theme();
    // The session bus is reached without waiting for it, so the window and
    // its page come up meanwhile: the connection, and then the portal's
    // answer, arrive on the main loop long before the page's first paint,
    // as the answer alone did when the connection was made here.
    bus_wait_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    g_bus_get(
        G_BUS_TYPE_SESSION, bus_wait_.get(),
        +[](GObject*, GAsyncResult* result, gpointer self) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
            // Cancelled (the platform is gone), or no bus: the GTK theme decides.
            if (bus == nullptr) return;
            static_cast<GtkPlatform*>(self)->watch_portal(bus);
        },
        this);
}

void GtkPlatform::watch_portal(GDBusConnection* bus) {
    portal_subscription_ = g_dbus_connection_signal_subscribe(
        bus, portal_name, settings_interface, "SettingChanged", portal_path, appearance_namespace,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer self) {
            const gchar* space = nullptr;
            const gchar* key = nullptr;
            g_autoptr(GVariant) value = nullptr;
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
            g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
            if (std::string_view(key) != colour_scheme_key) return;
            auto* platform = static_cast<GtkPlatform*>(self);
            platform->portal_theme_ = colour_scheme_of(value);
            platform->apply_theme();
        },
        this, nullptr);
    read_portal_colour_scheme("ReadOne");
}

void GtkPlatform::read_portal_colour_scheme(const char* method) {
    struct Reading {
        GtkPlatform* platform;
        bool one;
    };
    g_dbus_connection_call(
        session_bus(), portal_name, portal_path, settings_interface, method,
        g_variant_new("(ss)", appearance_namespace, colour_scheme_key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        portal_timeout_ms, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            const Reading reading = *static_cast<Reading*>(data);
            delete static_cast<Reading*>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                // A portal older than ReadOne has Read.
                if (reading.one && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                    reading.platform->read_portal_colour_scheme("Read");
                    return;
                }
                log::info("No colour scheme from the desktop's settings portal ({}); the GTK theme decides",
                          error != nullptr ? error->message : "no answer");
                return;
            }
            g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
            reading.platform->portal_theme_ = colour_scheme_of(value);
            reading.platform->apply_theme();
        },
        new Reading{this, std::string_view(method) == "ReadOne"});
}

WindowTheme GtkPlatform::system_theme() const {
    if (portal_theme_) return *portal_theme_;
    if (lowered(std::getenv("GTK_THEME")).ends_with(":dark") || gtk_prefers_dark_) return WindowTheme::Dark;
    GtkSettings* settings = gtk_settings_get_default();
    g_autofree gchar* name = nullptr;
    if (settings != nullptr) g_object_get(settings, "gtk-theme-name", &name, nullptr);
    return lowered(name).ends_with("-dark") ? WindowTheme::Dark : WindowTheme::Light;
}

WindowTheme GtkPlatform::theme() const { return chosen_theme_.value_or(system_theme()); }

void GtkPlatform::choose_theme(std::optional<WindowTheme> theme) {
    chosen_theme_ = theme;
    apply_theme();
}

void GtkPlatform::apply_theme() {
    const WindowTheme now = theme();
    // GTK's widgets, WebKit's prefers-color-scheme and the tray's glyph all
    // follow GTK's dark preference.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        // Every set of the preference reloads GTK's theme, a set to the value
        // it has as well (tens of milliseconds at start on a busy machine).
        const gboolean dark = now == WindowTheme::Dark ? TRUE : FALSE;
        gboolean prefers_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
        if (prefers_dark != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    if (applied_theme_ == now) return;
    const bool first = !applied_theme_;
    applied_theme_ = now;
    if (!first) emit("tauri://theme-changed", Json(theme_name(now)));
}

}  // namespace quon_lumora::platform::gtk
