// The tray on GTK: an AppIndicator (StatusNotifierItem) with a GtkMenu. The
// indicator takes its icon from a file, so each glyph is written out as a
// PNG into the runtime folder. The "appearance" of the status button is the
// GTK theme's dark or light variant.
#include "base/log.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "platform/posix/files.hpp"

#include <fmt/format.h>

#ifdef QUON_LUMORA_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <cctype>
#include <filesystem>
#include <functional>

namespace quon_lumora::platform::gtk {

namespace {

class GtkStatusButton final : public StatusButton {
public:
    GtkStatusButton() : settings_(gtk_settings_get_default()) {}
    ~GtkStatusButton() override { stop_observing_appearance(); }

    std::optional<std::string> best_appearance_match(const std::vector<std::string>& names) const override {
        const std::string wanted = dark() ? appearance_dark : appearance_light;
        for (const auto& name : names) {
            if (name == wanted) return name;
        }
        return std::nullopt;
    }

    void observe_appearance(std::function<void()> changed, bool initial) override {
        stop_observing_appearance();
        changed_ = std::move(changed);
        if (settings_ != nullptr) {
            for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
                handlers_.push_back(g_signal_connect(settings_, signal, G_CALLBACK(&GtkStatusButton::on_notify), this));
            }
        }
        if (initial && changed_) changed_();
    }

    void stop_observing_appearance() override {
        for (gulong id : handlers_) g_signal_handler_disconnect(settings_, id);
        handlers_.clear();
        changed_ = nullptr;
    }

private:
    static void on_notify(GObject*, GParamSpec*, gpointer self) {
        auto* button = static_cast<GtkStatusButton*>(self);
        if (button->changed_) button->changed_();
    }

    bool dark() const {
        if (settings_ == nullptr) return false;
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
        std::string name = theme != nullptr ? theme : "";
        g_free(theme);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return prefer_dark == TRUE || name.ends_with("-dark") || name.ends_with(":dark");
    }

    GtkSettings* settings_;
    std::vector<gulong> handlers_;
    std::function<void()> changed_;
};

#ifdef QUON_LUMORA_HAVE_APPINDICATOR

// Writes the RGBA image as a PNG named by its content, so the indicator
// reloads it whenever the glyph changes.
Result<std::string> write_icon(const std::filesystem::path& dir, const RgbaImage& image) {
    if (image.width == 0 || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return fail("the tray icon's pixels do not match its size");
    }
    const std::size_t digest = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()));
    const std::string name = fmt::format("quon-lumora-tray-{:016x}", digest);
    const auto path = dir / (name + ".png");
    if (std::filesystem::exists(path)) return name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (saved == FALSE) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return fail("could not encode the tray icon: " + text);
    }
    auto written = posix::write_file_atomic(path, std::string_view(buffer, size));
    g_free(buffer);
    if (!written) return fail(fmt::format("could not write the tray icon {}: {}", path.string(), written.error()));
    return name;
}

class GtkTray final : public TrayIcon {
public:
    GtkTray(TraySpec spec, std::filesystem::path icon_dir) : spec_(std::move(spec)), icon_dir_(std::move(icon_dir)) {}

    Status build() {
        std::error_code ec;
        std::filesystem::create_directories(icon_dir_, ec);
        auto icon = write_icon(icon_dir_, spec_.icon);
        if (!icon) return fail(icon.error());
        indicator_ = app_indicator_new(spec_.id.value_or("quon-lumora").c_str(), icon->c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator_ == nullptr) return fail("could not create the tray indicator");
        app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
        app_indicator_set_icon_full(indicator_, icon->c_str(), spec_.tooltip.c_str());
        app_indicator_set_title(indicator_, spec_.tooltip.c_str());
        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        for (const auto& item : spec_.menu) {
            GtkWidget* widget = item->is_separator() ? gtk_separator_menu_item_new()
                                                     : gtk_menu_item_new_with_label(item->text().c_str());
            gtk_widget_set_sensitive(widget, item->enabled() ? TRUE : FALSE);
            if (!item->is_separator()) {
                auto* id = new std::string(item->id());
                g_signal_connect_data(widget, "activate", G_CALLBACK(&GtkTray::on_activate), this, nullptr,
                                      static_cast<GConnectFlags>(0));
                g_object_set_data_full(G_OBJECT(widget), "quon-lumora-id", id,
                                       [](gpointer data) { delete static_cast<std::string*>(data); });
                // Label and enabled flag follow the item from any thread.
                GtkWidget* target = widget;
                item->observe([target](const MenuItem& changed) {
                    auto text = changed.text();
                    const bool enabled = changed.enabled();
                    g_object_ref(target);
                    auto* update = new std::function<void()>([target, text, enabled] {
                        gtk_menu_item_set_label(GTK_MENU_ITEM(target), text.c_str());
                        gtk_widget_set_sensitive(target, enabled ? TRUE : FALSE);
                        g_object_unref(target);
                    });
                    g_main_context_invoke_full(
                        nullptr, G_PRIORITY_DEFAULT,
                        [](gpointer data) -> gboolean {
                            (*static_cast<std::function<void()>*>(data))();
                            return G_SOURCE_REMOVE;
                        },
                        update, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                });
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            gtk_widget_show(widget);
        }
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    Status set_icon(const RgbaImage& image, bool) override {
        auto icon = write_icon(icon_dir_, image);
        if (!icon) return fail(icon.error());
        app_indicator_set_icon_full(indicator_, icon->c_str(), spec_.tooltip.c_str());
        return {};
    }

    std::shared_ptr<StatusButton> status_button() override { return button_; }

    Status set_tooltip(const std::optional<std::string>& tooltip) override {
        // An indicator has no tooltip of its own: its title is what a
        // desktop shows on hover.
        spec_.tooltip = tooltip.value_or("");
        app_indicator_set_title(indicator_, spec_.tooltip.c_str());
        return {};
    }
    Status set_title(const std::optional<std::string>& title) override {
        app_indicator_set_label(indicator_, title.value_or("").c_str(), nullptr);
        return {};
    }
    Status set_visible(bool visible) override {
        app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    }
    Status set_menu(std::optional<Menu> menu, MenuEventHandler on_event) override {
        page_handler_ = std::make_shared<MenuEventHandler>(std::move(on_event));
        GtkMenu* built = build_gtk_menu(menu ? menu->entries : std::vector<MenuEntry>{}, page_handler_);
        g_object_ref_sink(built);
        app_indicator_set_menu(indicator_, built);
        if (menu_ != nullptr) g_object_unref(menu_);
        menu_ = built;
        return {};
    }

private:
    static void on_activate(GtkMenuItem* widget, gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), "quon-lumora-id"));
        if (id != nullptr && tray->spec_.on_menu_event) tray->spec_.on_menu_event(*id);
    }

    TraySpec spec_;
    std::filesystem::path icon_dir_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;
    std::shared_ptr<GtkStatusButton> button_ = std::make_shared<GtkStatusButton>();
    std::shared_ptr<MenuEventHandler> page_handler_;
};

#endif

}  // namespace

Result<std::shared_ptr<TrayIcon>> GtkPlatform::create_tray(TraySpec spec) {
#ifdef QUON_LUMORA_HAVE_APPINDICATOR
    std::filesystem::path dir = Paths::resolve(context().identifier).runtime_dir / "quon-lumora-tray";
    auto tray = std::make_shared<GtkTray>(std::move(spec), std::move(dir));
    if (auto built = tray->build(); !built) return fail(built.error());
    // The tray lives as long as the process.
    static std::vector<std::shared_ptr<GtkTray>> trays;
    trays.push_back(tray);
    return std::static_pointer_cast<TrayIcon>(tray);
#else
    (void)spec;
    return fail("this build has no tray support (libayatana-appindicator3 was not found)");
#endif
}

}  // namespace quon_lumora::platform::gtk
