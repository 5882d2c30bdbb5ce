// The tray on GTK: a StatusNotifierItem with its dbusmenu (see
// gtk_status_notifier.hpp) that carries the glyph as pixels. The
// "appearance" of the status button is the GTK theme's dark or light
// variant.
#include "platform/gtk/gtk_platform.hpp"
#include "platform/gtk/gtk_status_notifier.hpp"

#include <cctype>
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
        g_autofree gchar* theme = nullptr;
        g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
        std::string name = theme != nullptr ? theme : "";
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return prefer_dark == TRUE || name.ends_with("-dark") || name.ends_with(":dark");
    }

    GtkSettings* settings_;
    std::vector<gulong> handlers_;
    std::function<void()> changed_;
};

// Shows `entries` as a menu of our own at a screen position (the pointer's
// when the host gives none): the menu on a left click, and the context menu
// for hosts that do not read the item's menu themselves.
void popup_at(const std::vector<MenuEntry>& entries, const std::shared_ptr<MenuEventHandler>& handler, int x, int y) {
    if (entries.empty()) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_get_default_root_window();
    if (display == nullptr || root == nullptr) return;
    if (x == 0 && y == 0) {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    }
    // Our reference keeps the menu until it has closed; it goes then, its
    // items' closures with it.
    auto owned = GObjectPtr<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(build_gtk_menu(entries, handler))));
    GtkMenu* shown = owned.get();
    g_signal_connect(shown, "deactivate", G_CALLBACK(+[](GtkMenuShell* menu, gpointer) {
                         g_idle_add(
                             [](gpointer data) -> gboolean {
                                 const auto closed = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(data));
                                 gtk_widget_destroy(closed.get());
                                 return G_SOURCE_REMOVE;
                             },
                             menu);
                     }),
                     nullptr);
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(shown, root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    // The idle after its closing drops the reference.
    (void)owned.release();
}

void click(const TraySpec& spec, MouseButton button) {
    if (!spec.on_icon_event) return;
    for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
        spec.on_icon_event(TrayIconEvent{TrayIconEventKind::Click, button, state});
    }
}

// The tray icon: a StatusNotifierItem of our own, so that a click on the
// icon reaches the icon-event handler as a click does on other desktops.
class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
public:
    explicit GtkTray(TraySpec spec) : spec_(std::move(spec)) {}

    void build() {
        std::weak_ptr<GtkTray> weak = weak_from_this();
        StatusNotifierItem::Callbacks callbacks;
        // A left click is a click of the left button, and opens the menu as
        // well: the framework's default for tray icons.
        callbacks.activate = [weak](int x, int y) {
            if (auto self = weak.lock()) {
                click(self->spec_, MouseButton::Left);
                self->popup(x, y);
            }
        };
        callbacks.secondary_activate = [weak](int, int) {
            if (auto self = weak.lock()) click(self->spec_, MouseButton::Middle);
        };
        callbacks.context_menu = [weak](int x, int y) {
            if (auto self = weak.lock()) {
                click(self->spec_, MouseButton::Right);
                self->popup(x, y);
            }
        };
        item_ = std::make_shared<StatusNotifierItem>(spec_.id.value_or("quon-lumora"), std::move(callbacks));
        item_->set_icon(spec_.icon);
        item_->set_tooltip(spec_.tooltip);
        std::vector<MenuEntry> entries(spec_.menu.begin(), spec_.menu.end());
        auto handler = std::make_shared<MenuEventHandler>([weak](const std::string& id) {
            auto self = weak.lock();
            if (self && self->spec_.on_menu_event) self->spec_.on_menu_event(id);
        });
        item_->set_menu(entries, std::move(handler));
        item_->start();
    }

    Status set_icon(const RgbaImage& image, bool) override {
        if (argb32_pixmap(image).empty()) return fail("the tray icon's pixels do not match its size");
        item_->set_icon(image);
        return {};
    }

    std::shared_ptr<StatusButton> status_button() override { return button_; }

    Status set_tooltip(const std::optional<std::string>& tooltip) override {
        item_->set_tooltip(tooltip.value_or(""));
        return {};
    }
    Status set_title(const std::optional<std::string>& title) override {
        item_->set_label(title.value_or(""));
        return {};
    }
    Status set_visible(bool visible) override {
        item_->set_visible(visible);
        return {};
    }
    Status set_menu(std::optional<Menu> menu, MenuEventHandler on_event) override {
        item_->set_menu(menu ? menu->entries : std::vector<MenuEntry>{},
                        std::make_shared<MenuEventHandler>(std::move(on_event)));
        return {};
    }

private:
    void popup(int x, int y) { popup_at(item_->menu_entries(), item_->menu_handler(), x, y); }

    TraySpec spec_;
    std::shared_ptr<StatusNotifierItem> item_;
    std::shared_ptr<GtkStatusButton> button_ = std::make_shared<GtkStatusButton>();
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> GtkPlatform::create_tray(TraySpec spec) {
    if (argb32_pixmap(spec.icon).empty()) return fail("the tray icon's pixels do not match its size");
    auto tray = std::make_shared<GtkTray>(std::move(spec));
    tray->build();
    // The tray lives as long as the process.
    static std::vector<std::shared_ptr<GtkTray>> trays;
    trays.push_back(tray);
    return std::static_pointer_cast<TrayIcon>(tray);
}

}  // namespace quon_lumora::platform::gtk
