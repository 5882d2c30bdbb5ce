// The tray on GTK: a StatusNotifierItem with its dbusmenu (see
// gtk_status_notifier.hpp) that carries the glyph as pixels. The
// "appearance" of the status button is the GTK theme's dark or light
// variant.
#include "platform/gtk/internal/gtk_platform.hpp"
#include "platform/gtk/internal/gtk_status_notifier.hpp"

#include "base/log.hpp"

#include <dlfcn.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

namespace quon_lumora::platform::gtk {

namespace {

// The themed glyph the item names. Where the icon theme has the glyph's
// symbolic form (which the package installs), that one: panels recolour it
// to their own foreground, which the program's GTK theme knows nothing of
// (a dark panel under a light theme). Elsewhere the light or dark glyph,
// with the pixels for hosts whose theme has neither.
std::string offered_icon_name(const std::string& name) {
    for (std::string_view variant : {"-light", "-dark"}) {
        if (!name.ends_with(variant)) continue;
        std::string symbolic = name.substr(0, name.size() - variant.size()) + "-symbolic";
        if (icon_theme_has_icon(symbolic)) return symbolic;
    }
    return name;
}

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

// The X server's time now, which a pointer grab needs: one older than the
// host's own grab (a panel's click) is refused. GDK asks the server with a
// property change on a window that listens for one. "Now" (0) elsewhere.
guint32 server_time() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
        return GDK_CURRENT_TIME;
    }
    using GetServerTime = guint32 (*)(GdkWindow*);
    static const auto get = reinterpret_cast<GetServerTime>(::dlsym(RTLD_DEFAULT, "gdk_x11_get_server_time"));
    static GtkWidget* listener = [] {
        GtkWidget* invisible = gtk_invisible_new();
        gtk_widget_add_events(invisible, GDK_PROPERTY_CHANGE_MASK);
        gtk_widget_realize(invisible);
        return invisible;
    }();
    GdkWindow* window = gtk_widget_get_window(listener);
    return get != nullptr && window != nullptr ? get(window) : GDK_CURRENT_TIME;
}

// How long a menu waits for a pointer that another program holds (a host
// that reports the click while its own button grab lasts), asking again
// every `grab_retry_interval_ms`.
constexpr guint grab_retry_interval_ms = 50;
constexpr int grab_attempts = 40;

// A menu of our own at a screen position (the pointer's when the host gives
// none): the menu on a left click, and the context menu for hosts that do
// not read the item's menu themselves. GTK takes the pointer and keyboard
// for it as for a click of `button` now; when another program holds them,
// it asks again a while later.
class TrayPopup : public std::enable_shared_from_this<TrayPopup> {
public:
    static std::shared_ptr<TrayPopup> show(const std::vector<MenuEntry>& entries,
                                           const std::shared_ptr<MenuEventHandler>& handler, int x, int y,
                                           guint button) {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (entries.empty() || pointer == nullptr || gdk_get_default_root_window() == nullptr) return nullptr;
        if (x == 0 && y == 0) gdk_device_get_position(pointer, nullptr, &x, &y);
        auto popup = std::shared_ptr<TrayPopup>(new TrayPopup(entries, handler, x, y, button));
        popup->attempt();
        return popup;
    }
    ~TrayPopup() {
        if (retry_ != 0) g_source_remove(retry_);
        // A menu that never came up is dropped here; a shown one goes once
        // it has closed.
        if (menu_ && !shown_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    }
    TrayPopup(const TrayPopup&) = delete;
    TrayPopup& operator=(const TrayPopup&) = delete;

private:
    TrayPopup(const std::vector<MenuEntry>& entries, const std::shared_ptr<MenuEventHandler>& handler, int x, int y,
              guint button)
        : menu_(GObjectPtr<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(build_gtk_menu(entries, handler))))),
          x_(x),
          y_(y),
          button_(button) {
        // The menu goes when it has closed, its items' closures with it.
        g_signal_connect(menu_.get(), "deactivate", G_CALLBACK(+[](GtkMenuShell* menu, gpointer) {
                             g_idle_add(
                                 [](gpointer data) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(data));
                                     g_object_unref(data);
                                     return G_SOURCE_REMOVE;
                                 },
                                 g_object_ref(menu));
                         }),
                         nullptr);
    }

    void attempt() {
        retry_ = 0;
        GdkWindow* root = gdk_get_default_root_window();
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        g_autoptr(GdkEvent) trigger = gdk_event_new(GDK_BUTTON_PRESS);
        trigger->button.window = GDK_WINDOW(g_object_ref(root));  // the event's to drop
        trigger->button.send_event = TRUE;
        trigger->button.time = server_time();
        trigger->button.x = trigger->button.x_root = x_;
        trigger->button.y = trigger->button.y_root = y_;
        trigger->button.button = button_;
        gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
        GdkRectangle rect{x_, y_, 1, 1};
        gtk_menu_popup_at_rect(menu_.get(), root, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        // GTK does not map a menu whose grab failed.
        if (gtk_widget_get_mapped(gtk_widget_get_toplevel(GTK_WIDGET(menu_.get()))) != FALSE) {
            shown_ = true;
            if (attempts_ > 0) log::info("The tray menu took the pointer");
            return;
        }
        if (++attempts_ == 1) log::info("The tray menu waits for the pointer, which another program holds");
        if (attempts_ >= grab_attempts) {
            log::warn("The tray menu could not take the pointer from another program; it stays closed");
            return;
        }
        using Weak = std::weak_ptr<TrayPopup>;
        retry_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, grab_retry_interval_ms,
            [](gpointer data) -> gboolean {
                if (auto self = static_cast<Weak*>(data)->lock()) self->attempt();
                return G_SOURCE_REMOVE;
            },
            new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
    }

    GObjectPtr<GtkMenu> menu_;
    int x_;
    int y_;
    guint button_;
    int attempts_ = 0;
    bool shown_ = false;
    guint retry_ = 0;
};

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
                self->popup(x, y, GDK_BUTTON_PRIMARY);
            }
        };
        callbacks.secondary_activate = [weak](int, int) {
            if (auto self = weak.lock()) click(self->spec_, MouseButton::Middle);
        };
        callbacks.context_menu = [weak](int x, int y) {
            if (auto self = weak.lock()) {
                click(self->spec_, MouseButton::Right);
                self->popup(x, y, GDK_BUTTON_SECONDARY);
            }
        };
        item_ = std::make_shared<StatusNotifierItem>(spec_.id.value_or("quon-lumora"), std::move(callbacks));
        item_->set_icon(spec_.icon);
        item_->set_icon_name(offered_icon_name(spec_.icon_name));
        item_->set_tooltip(spec_.tooltip);
        std::vector<MenuEntry> entries(spec_.menu.begin(), spec_.menu.end());
        auto handler = std::make_shared<MenuEventHandler>([weak](const std::string& id) {
            auto self = weak.lock();
            if (self && self->spec_.on_menu_event) self->spec_.on_menu_event(id);
        });
        item_->set_menu(entries, std::move(handler));
        item_->on_shown_changed([weak] {
            if (auto self = weak.lock()) self->shown_changed();
        });
        item_->start();
    }
    ~GtkTray() override { drop_waiting(); }

    bool shown_by_desktop() const override { return item_->shown(); }

    void when_shown_or_after(std::chrono::milliseconds patience, std::function<void(bool)> settled) override {
        if (item_->shown()) {
            settled(true);
            return;
        }
        drop_waiting();
        waiting_ = std::move(settled);
        using Weak = std::weak_ptr<GtkTray>;
        patience_timer_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(patience.count()),
            [](gpointer data) -> gboolean {
                if (auto self = static_cast<Weak*>(data)->lock()) {
                    self->patience_timer_ = 0;
                    if (auto settled = std::exchange(self->waiting_, nullptr)) settled(false);
                }
                return G_SOURCE_REMOVE;
            },
            new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
    }

    Status set_icon(const RgbaImage& image, bool) override {
        if (argb32_pixmap(image).empty()) return fail("the tray icon's pixels do not match its size");
        item_->set_icon(image);
        return {};
    }

    Status set_icon_name(const std::string& name) override {
        item_->set_icon_name(offered_icon_name(name));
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
    void shown_changed() {
        if (!waiting_ || !item_->shown()) return;
        auto settled = std::exchange(waiting_, nullptr);
        drop_waiting();
        settled(true);
    }

    void drop_waiting() {
        if (patience_timer_ != 0) g_source_remove(std::exchange(patience_timer_, 0));
        waiting_ = nullptr;
    }

    // A newer click's menu replaces one still waiting for the pointer.
    void popup(int x, int y, guint button) {
        popup_ = TrayPopup::show(item_->menu_entries(), item_->menu_handler(), x, y, button);
    }

    TraySpec spec_;
    std::shared_ptr<StatusNotifierItem> item_;
    std::shared_ptr<GtkStatusButton> button_ = std::make_shared<GtkStatusButton>();
    std::shared_ptr<TrayPopup> popup_;
    // Who waits to learn whether the desktop shows the icon, and until when.
    std::function<void(bool)> waiting_;
    guint patience_timer_ = 0;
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
