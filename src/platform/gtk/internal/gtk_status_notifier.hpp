// A tray icon as the Linux desktops host them: an org.kde.StatusNotifierItem
// with a com.canonical.dbusmenu menu, exported over GDBus on the session
// bus and registered with the desktop's org.kde.StatusNotifierWatcher.
// Unlike an indicator library it hears the host's clicks (Activate,
// SecondaryActivate, ContextMenu). Without a watcher the item stays
// unregistered and registers as soon as one appears. Main thread only.
#pragma once

#include "platform/framework/app.hpp"
#include "platform/gtk/internal/gtk_owned.hpp"

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quon_lumora::platform::gtk {

// The object paths the item and its menu are exported at.
inline constexpr const char* status_notifier_item_path = "/StatusNotifierItem";
inline constexpr const char* status_notifier_menu_path = "/MenuBar";

// An RGBA image as StatusNotifierItem pixmaps carry it: ARGB32 in network
// byte order, straight alpha. Empty when the pixels do not match the size.
std::vector<std::uint8_t> argb32_pixmap(const RgbaImage& image);

// A dbusmenu label: underscores are mnemonic markers there, so a literal
// one is doubled.
std::string dbusmenu_label(const std::string& text);

class StatusNotifierItem : public std::enable_shared_from_this<StatusNotifierItem> {
public:
    struct Callbacks {
        // The host's clicks on the icon, with the pointer's screen position.
        std::function<void(int x, int y)> activate;
        std::function<void(int x, int y)> secondary_activate;
        std::function<void(int x, int y)> context_menu;
    };

    StatusNotifierItem(std::string id, Callbacks callbacks);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Connects to the session bus, exports the objects, takes a bus name
    // and registers with the watcher whenever one is there. Returns at once.
    void start();

    void set_icon(const RgbaImage& image);
    // The themed icon a host draws in place of the pixmap when its theme
    // has it; empty for the pixmap alone.
    void set_icon_name(std::string name);
    void set_tooltip(std::string tooltip);
    // The text some hosts show beside the icon; empty for none.
    void set_label(std::string label);
    void set_visible(bool visible);
    // Replaces the menu; a chosen (and enabled) item's id goes to `handler`.
    // Items' later label and enabled changes reach the host as they happen.
    void set_menu(const std::vector<MenuEntry>& entries, std::shared_ptr<MenuEventHandler> handler);

    // Whether a host of the desktop shows the icon: a watcher is there,
    // took the item, and says a host draws its items.
    bool shown() const { return watcher_present_ && registered_ && host_registered_ && visible_; }
    // Called on the main thread whenever `shown()` may have changed.
    void on_shown_changed(std::function<void()> changed) { shown_changed_ = std::move(changed); }

    // The menu as it is now, for a menu of our own at the pointer.
    const std::vector<MenuEntry>& menu_entries() const { return entries_; }
    const std::shared_ptr<MenuEventHandler>& menu_handler() const { return handler_; }

private:
    // The host's clicks, each kind waiting to run at most once.
    enum class Click : std::size_t { Activate, SecondaryActivate, ContextMenu, None };
    struct PendingClick {
        bool queued = false;
        std::int32_t x = 0;
        std::int32_t y = 0;
    };

    struct Node {
        std::int32_t id = 0;
        std::shared_ptr<MenuItem> item;  // none for the root and submenus
        std::string submenu_label;
        std::vector<std::int32_t> children;
    };

    static void on_bus(GObject*, GAsyncResult* result, gpointer weak);
    static void on_item_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
    static GVariant* on_item_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                      const gchar* property, GError** error, gpointer self);
    static void on_menu_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
    static GVariant* on_menu_property(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                      const gchar* property, GError** error, gpointer self);
    static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar* name, const gchar* owner, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer self);
    static void on_registered(GObject*, GAsyncResult* result, gpointer weak);
    static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                  const gchar* signal, GVariant* parameters, gpointer self);
    static void on_host_answer(GObject*, GAsyncResult* result, gpointer weak);

    // The dbusmenu methods, one each; `parameters` match the introspection.
    void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation);
    void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation);
    void get_property(GVariant* parameters, GDBusMethodInvocation* invocation);
    void event(GVariant* parameters, GDBusMethodInvocation* invocation);
    void event_group(GVariant* parameters, GDBusMethodInvocation* invocation);
    void about_to_show(GVariant* parameters, GDBusMethodInvocation* invocation);
    void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation);

    void queue_click(Click kind, std::int32_t x, std::int32_t y);
    void run_click(Click kind);
    void attach(GObjectPtr<GDBusConnection> connection);
    void register_with_watcher();
    void ask_for_host();
    void shown_may_have_changed();
    void emit_item_signal(const char* name, GVariant* parameters = nullptr);
    void emit_menu_signal(const char* name, GVariant* parameters);
    void add_entries(Node& parent, const std::vector<MenuEntry>& entries, int depth);
    void item_changed(const MenuItem* item);
    GVariant* node_properties(const Node& node) const;
    GVariant* node_layout(const Node& node, int depth) const;
    void menu_event(std::int32_t id, const std::string& event);

    std::string id_;
    Callbacks callbacks_;
    GObjectPtr<GDBusConnection> connection_;
    GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    std::string bus_name_;
    guint item_registration_ = 0;
    guint menu_registration_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    bool name_acquired_ = false;
    bool watcher_present_ = false;
    bool told_no_watcher_ = false;
    bool registered_ = false;
    bool host_registered_ = false;
    guint watcher_signals_ = 0;
    std::function<void()> shown_changed_;

    std::vector<std::uint8_t> pixmap_;
    std::uint32_t pixmap_width_ = 0;
    std::uint32_t pixmap_height_ = 0;
    std::string icon_name_;
    std::string tooltip_;
    std::string label_;
    bool visible_ = true;

    std::array<PendingClick, 3> pending_clicks_{};

    std::vector<MenuEntry> entries_;
    std::shared_ptr<MenuEventHandler> handler_;
    std::map<std::int32_t, Node> nodes_;
    std::int32_t next_node_ = 1;
    std::uint32_t revision_ = 1;
};

}  // namespace quon_lumora::platform::gtk
