/*
 * Shows a tray icon with its menu by exporting two objects on the session bus and answering the
 * desktop's calls. start gets the bus asynchronously, attach exports the objects, and registration
 * goes out once the item's bus name is owned and a watcher is present, in either order. Setters
 * store a value and emit a signal; the property callbacks serve the stored values. set_menu
 * flattens the entries into nodes_, which layouts, properties and clicks are read from. The item
 * must be held by a shared pointer before start, and its state has no lock, so item changes are
 * handed to the default main context.
 */
#include "platform/gtk/internal/gtk_status_notifier.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <string_view>
#include <utility>

namespace quon_lumora::platform::gtk {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this text before the handlers run, so the format strings
// they read arguments with and build replies with have to match these signatures. A menu method
// added here also needs a row in the table of on_menu_call, and a property needs a branch in its
// property callback.
constexpr const char* introspection_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// Parsed at the first use and never freed, because the interface descriptions looked up in it
// point into it.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return info;
}

// Submenus that contain themselves end here.
constexpr int max_menu_depth = 32;

// An empty pixmap list, for the icons the item does not have.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Offers the icon in a single size. The bytes must be width * height * 4 long, which argb32_pixmap
// sees to by returning an empty vector otherwise. An empty vector becomes an empty list, whatever
// width and height say.
GVariant* pixmaps(const std::vector<std::uint8_t>& argb, std::uint32_t width, std::uint32_t height) {
    if (argb.empty()) return no_pixmaps();
    // The bytes are copied here, so a later set_icon can replace the vector freely. The new value
    // is floating, and the "@ay" below takes it over.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height), data);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// A missing or empty list of names asks for all the properties.
bool wanted(GVariant* names, const char* property) {
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    // The array is ours, its strings are the variant's.
    g_autofree const gchar** list = g_variant_get_strv(names, nullptr);
    bool found = false;
    for (const gchar** name = list; *name != nullptr && !found; ++name) found = g_strcmp0(*name, property) == 0;
    return found;
}

// Boxes a weak pointer as the user data of an asynchronous call, so that a pending call does not
// keep the item alive. GIO runs the completion callback once, also after a cancellation, and
// take_weak frees the box there.
template <class T>
void* weak_of(const std::shared_ptr<T>& self) {
    return new std::weak_ptr<T>(self);
}

// Frees the box, so it must run exactly once per call. The callbacks therefore take it before
// their first return. The result is null when the item is gone, and otherwise keeps it alive for
// the rest of the callback.
template <class T>
std::shared_ptr<T> take_weak(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<T>*>(data);
    auto strong = weak->lock();
    delete weak;
    return strong;
}

}  // namespace

// Moves alpha from the end of each pixel to the front, the byte order tray hosts read: 10, 20, 30,
// 255 becomes 255, 10, 20, 30. An image with no area, or whose data does not fit its size (2 by 2
// needs 16 bytes), gives an empty result.
std::vector<std::uint8_t> argb32_pixmap(const RgbaImage& image) {
    std::vector<std::uint8_t> out;
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return out;
    }
    out.resize(image.rgba.size());
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        out[i] = image.rgba[i + 3];
        out[i + 1] = image.rgba[i];
        out[i + 2] = image.rgba[i + 1];
        out[i + 3] = image.rgba[i + 2];
    }
    return out;
}

// In a menu label a single underscore marks the access key, so each one is doubled to be shown as
// itself: "my_file" becomes "my__file".
std::string dbusmenu_label(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

StatusNotifierItem::StatusNotifierItem(std::string id, Callbacks callbacks)
    : id_(std::move(id)), callbacks_(std::move(callbacks)) {
    // The root exists from the start, so a host that asks for the layout before any menu is set
    // gets an empty menu instead of an error.
    nodes_[0] = Node{};
}

StatusNotifierItem::~StatusNotifierItem() {
    // Asynchronous calls still under way end as cancelled. Their callbacks run later, find the
    // weak pointer expired and touch nothing.
    g_cancellable_cancel(cancellable_.get());
    // The watch, the subscription, the name and the two objects all carry this item as a plain
    // pointer, so each has to be given up before the memory goes. An id of 0 means that step was
    // never reached.
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (watcher_signals_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), watcher_signals_);
    if (name_owner_ != 0) g_bus_unown_name(name_owner_);
    if (connection_) {
        if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), item_registration_);
        if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), menu_registration_);
    }
    // The menu items are shared and can outlive the tray, so they must not keep an observer that
    // belongs to it.
    for (auto& [id, node] : nodes_) {
        if (node.item) node.item->observe(nullptr);
    }
}

// Separate from the constructor because shared_from_this throws until a shared pointer owns the
// item.
void StatusNotifierItem::start() {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), &on_bus, weak_of(shared_from_this()));
}

void StatusNotifierItem::on_bus(GObject*, GAsyncResult* result, gpointer weak) {
    g_autoptr(GError) error = nullptr;
    auto connection = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
    // Taken before the connection is tested, so the box is freed on the failure path too. When the
    // item is gone, a failure is not logged.
    auto self = take_weak<StatusNotifierItem>(weak);
    if (!connection) {
        if (self) log::warn("No session bus for the tray icon, running without one: {}", error ? error->message : "");
        return;
    }
    if (self) self->attach(std::move(connection));
}

// Everything is handed this item as a plain pointer, which the destructor withdraws. The objects
// are exported before the name is requested, so whoever sees the name finds them answering.
void StatusNotifierItem::attach(GObjectPtr<GDBusConnection> connection) {
    connection_ = std::move(connection);
    static const GDBusInterfaceVTable item_vtable{&on_item_call, &on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{&on_menu_call, &on_menu_property, nullptr, {}};
    g_autoptr(GError) error = nullptr;
    item_registration_ = g_dbus_connection_register_object(
        connection_.get(), status_notifier_item_path,
        g_dbus_node_info_lookup_interface(introspection(), item_interface), &item_vtable, this, nullptr, &error);
    // The second object is tried only when the first was exported. This also keeps error unset for
    // the second call, as GLib requires.
    if (item_registration_ != 0) {
        menu_registration_ = g_dbus_connection_register_object(
            connection_.get(), status_notifier_menu_path,
            g_dbus_node_info_lookup_interface(introspection(), menu_interface), &menu_vtable, this, nullptr, &error);
    }
    // Without both objects no name is requested and no watcher is followed, so the icon never
    // registers. If only the first was exported, the destructor withdraws it.
    if (item_registration_ == 0 || menu_registration_ == 0) {
        log::warn("Could not export the tray icon on the session bus: {}", error ? error->message : "");
        return;
    }
    // The name the desktops' convention gives an item: one per icon.
    static int serial = 0;
    // The counter is shared by all icons of the process: with process id 4242, the first is
    // org.kde.StatusNotifierItem-4242-1 and the second ends in -2.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    name_owner_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(),
                                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_name_acquired, nullptr, this,
                                               nullptr);
    // A host that comes or goes changes whether the icon is shown.
    watcher_signals_ = g_dbus_connection_signal_subscribe(connection_.get(), watcher_name, watcher_name, nullptr,
                                                          watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &on_watcher_signal, this, nullptr);
    // The watch reports the current state once at the beginning, as appeared or vanished, so no
    // separate first check is needed. The signals are subscribed before it, so a host change after
    // that first report is not missed.
    watcher_watch_ = g_bus_watch_name_on_connection(connection_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Registration needs this flag and watcher_present_. Both callbacks set their own and then
    // try, so the later of the two sends the request.
    self->name_acquired_ = true;
    self->register_with_watcher();
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_present_ = true;
    // A watcher that appears, perhaps after a restart, knows nothing of this item, so what the
    // previous one said is dropped and both requests are made again. Their answers arrive
    // independently.
    self->registered_ = false;
    self->host_registered_ = false;
    self->ask_for_host();
    self->register_with_watcher();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_present_ = false;
    self->registered_ = false;
    self->host_registered_ = false;
    // Also reached at the start, when there is no watcher yet. The log line below is written once
    // per item, however often the watcher goes away.
    self->shown_may_have_changed();
    if (!self->told_no_watcher_) {
        self->told_no_watcher_ = true;
        log::info("The desktop shows no tray icons (no StatusNotifierWatcher): the tray icon appears once it does");
    }
}

void StatusNotifierItem::register_with_watcher() {
    // Silently returning is enough: the callback that brings the missing half calls this again.
    if (!name_acquired_ || !watcher_present_) return;
    g_dbus_connection_call(connection_.get(), watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           cancellable_.get(), &on_registered, weak_of(shared_from_this()));
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer weak) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = take_weak<StatusNotifierItem>(weak);
    if (!self) return;
    if (reply == nullptr) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::warn("The desktop's tray refused the tray icon: {}", error ? error->message : "");
        }
        return;
    }
    // The watcher may have vanished while the answer was on its way, so success alone is not
    // enough to count as registered.
    self->registered_ = self->watcher_present_;
    self->shown_may_have_changed();
}

// Whether a host draws the watcher's items; a watcher that does not say is
// taken to have one, since it took the item.
void StatusNotifierItem::ask_for_host() {
    g_dbus_connection_call(connection_.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &on_host_answer,
                           weak_of(shared_from_this()));
}

void StatusNotifierItem::on_host_answer(GObject* source, GAsyncResult* result, gpointer weak) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = take_weak<StatusNotifierItem>(weak);
    if (!self || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    // An error or a value of another type leaves this at true; only an explicit false says that
    // nothing draws the icons.
    bool hosted = true;
    if (reply != nullptr) {
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The type is checked before the value is read, because g_variant_get_boolean accepts
        // nothing but a boolean.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) hosted = g_variant_get_boolean(value) == TRUE;
    }
    self->host_registered_ = self->watcher_present_ && hosted;
    self->shown_may_have_changed();
}

void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* signal, GVariant*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string_view name = signal;
    if (name == "StatusNotifierHostRegistered") {
        // A host announcing itself settles the question, so nothing is asked; a departing one does
        // not, as others may remain.
        self->host_registered_ = self->watcher_present_;
        self->shown_may_have_changed();
    } else if (name == "StatusNotifierHostUnregistered") {
        // Another host may still be there.
        self->ask_for_host();
    }
}

// Runs whenever the answer could have changed, not only when it did, so the receiver has to read
// the current state and cope with repeats.
void StatusNotifierItem::shown_may_have_changed() {
    if (shown_changed_) shown_changed_();
}

// Both take the (floating) parameters over, sent or not.
void StatusNotifierItem::emit_item_signal(const char* name, GVariant* parameters) {
    // Sinking the floating reference makes it owned here, so it is freed on the early return as
    // well. Emitting takes a reference of its own.
    g_autoptr(GVariant) owned = parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr;
    // Before the export a signal has no object to come from and is dropped. Nothing is lost, since
    // the setters have stored the value and a host reads the properties after the item registers.
    if (!connection_ || item_registration_ == 0) return;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, status_notifier_item_path, item_interface, name, owned,
                                  nullptr);
}

void StatusNotifierItem::emit_menu_signal(const char* name, GVariant* parameters) {
    g_autoptr(GVariant) owned = g_variant_ref_sink(parameters);
    if (!connection_ || menu_registration_ == 0) return;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, status_notifier_menu_path, menu_interface, name, owned,
                                  nullptr);
}

// The converted pixels are kept for the IconPixmap property; the signal only says that there is
// something new to read. An image that argb32_pixmap rejects clears the pixels.
void StatusNotifierItem::set_icon(const RgbaImage& image) {
    pixmap_ = argb32_pixmap(image);
    pixmap_width_ = image.width;
    pixmap_height_ = image.height;
    emit_item_signal("NewIcon");
}

void StatusNotifierItem::set_icon_name(std::string name) {
    // An unchanged name sends no signal, which spares the hosts from loading the same icon again.
    if (name == icon_name_) return;
    icon_name_ = std::move(name);
    emit_item_signal("NewIcon");
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
    tooltip_ = std::move(tooltip);
    // The same text serves as tooltip and as title, so both have to be announced.
    emit_item_signal("NewToolTip");
    emit_item_signal("NewTitle");
}

void StatusNotifierItem::set_label(std::string label) {
    label_ = std::move(label);
    emit_item_signal("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), ""));
}

// Hiding is a status, not a withdrawal: the item stays registered and can be shown again without
// another round with the watcher.
void StatusNotifierItem::set_visible(bool visible) {
    visible_ = visible;
    emit_item_signal("NewStatus", g_variant_new("(s)", visible_ ? "Active" : "Passive"));
    shown_may_have_changed();
}

void StatusNotifierItem::set_menu(const std::vector<MenuEntry>& entries, std::shared_ptr<MenuEventHandler> handler) {
    // The old observers go before the new nodes are made. The new menu may hold the same items,
    // and clearing afterwards would remove the observers just installed.
    for (auto& [id, node] : nodes_) {
        if (node.item) node.item->observe(nullptr);
    }
    nodes_.clear();
    nodes_[0] = Node{};
    entries_ = entries;
    handler_ = std::move(handler);
    add_entries(nodes_[0], entries_, 0);
    // The revision is raised before the signal, so a host that asks for the layout in response
    // gets the number it was told. Parent 0 stands for the whole menu.
    ++revision_;
    emit_menu_signal("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

// Adds the entries below parent in their order and recurses into submenus. Depths 0 to 32 are
// filled, which makes 33 levels; a submenu at the limit is still listed, but without children.
void StatusNotifierItem::add_entries(Node& parent, const std::vector<MenuEntry>& entries, int depth) {
    if (depth > max_menu_depth) return;
    // The loop and the recursion add to nodes_, so the parent is looked up again by its id each
    // time instead of through the reference.
    const std::int32_t parent_id = parent.id;
    for (const auto& entry : entries) {
        Node node;
        // Ids are never reused, so a host holding an old layout cannot
        // click an item of the new one by mistake.
        node.id = next_node_++;
        if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
            // A null entry is left out of the menu. Its id is used up all the same, so ids may
            // have gaps.
            if (!*item) continue;
            node.item = *item;
            if (!node.item->is_separator()) {
                std::weak_ptr<StatusNotifierItem> weak = weak_from_this();
                // Only compared with the pointers in nodes_, never followed, so it does no harm if
                // the item is gone when the job runs.
                const MenuItem* raw = node.item.get();
                // Label and enabled changes come from any thread.
                node.item->observe([weak, raw](const MenuItem&) {
                    auto* job = new std::function<void()>([weak, raw] {
                        if (auto self = weak.lock()) self->item_changed(raw);
                    });
                    // A null context is the default one. On the thread that owns it the job runs
                    // at once; from another thread it is queued for the main loop. The last
                    // argument deletes the job in both cases, and it is what brings reads of
                    // nodes_ to a single thread.
                    g_main_context_invoke_full(
                        nullptr, G_PRIORITY_DEFAULT,
                        [](gpointer data) -> gboolean {
                            (*static_cast<std::function<void()>*>(data))();
                            return G_SOURCE_REMOVE;
                        },
                        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                });
            }
            const std::int32_t id = node.id;
            nodes_[id] = std::move(node);
            nodes_[parent_id].children.push_back(id);
        } else {
            const auto& submenu = std::get<std::shared_ptr<Submenu>>(entry);
            if (!submenu) continue;
            node.submenu_label = submenu->text;
            const std::int32_t id = node.id;
            nodes_[id] = std::move(node);
            nodes_[parent_id].children.push_back(id);
            // Recursing after the submenu is stored and linked lets its children find it in nodes_
            // by id.
            add_entries(nodes_[id], submenu->entries, depth + 1);
        }
    }
}

// The same item can stand in several places of the menu, so all nodes holding it are collected
// into one signal. An item that has left the menu by the time the job runs matches no node, and
// nothing is sent.
void StatusNotifierItem::item_changed(const MenuItem* item) {
    // Cleared when left unsent; ended (and so empty) once sent.
    g_auto(GVariantBuilder) updated{};
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (const auto& [id, node] : nodes_) {
        if (node.item.get() != item) continue;
        g_variant_builder_add(&updated, "(i@a{sv})", id, node_properties(node));
        any = true;
    }
    if (!any) return;
    emit_menu_signal("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})@a(ias))", &updated,
                                                             g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

// Returns a floating value, which the caller must sink or place in a container. The order of the
// tests matters: the root and submenus both have no item, so the root is recognized first by its
// id 0.
GVariant* StatusNotifierItem::node_properties(const Node& node) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (node.id == 0) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (!node.item) {
        const std::string label = dbusmenu_label(node.submenu_label);
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (node.item->is_separator()) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    } else {
        const std::string label = dbusmenu_label(node.item->text());
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(node.item->enabled() ? TRUE : FALSE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// depth counts the levels still to be included below the node: 0 gives the node alone, 1 adds its
// children without theirs, and a negative value sets no limit and is handed down as -1.
GVariant* StatusNotifierItem::node_layout(const Node& node, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (std::int32_t child : node.children) {
            auto found = nodes_.find(child);
            if (found != nodes_.end()) {
                g_variant_builder_add(&children, "v", node_layout(found->second, depth < 0 ? -1 : depth - 1));
            }
        }
    }
    // The builder is consumed here. It was opened with the type "av", so it is valid even when no
    // child was added.
    return g_variant_new("(i@a{sv}av)", node.id, node_properties(node), &children);
}

// Carries out a click and ignores other events. An id that has left the menu, the root and
// submenus have no item to choose and end quietly.
void StatusNotifierItem::menu_event(std::int32_t id, const std::string& event) {
    if (event != "clicked") return;
    auto found = nodes_.find(id);
    if (found == nodes_.end() || !found->second.item) return;
    const auto& item = found->second.item;
    // A host that shows a stale menu may still send a click for an item
    // that cannot be chosen now.
    if (item->is_separator() || !item->enabled()) return;
    // The id and the handler are copied because the handler may call set_menu, which empties
    // nodes_ and replaces handler_ while this call is still running. The reference item is not
    // valid after that.
    const std::string chosen = item->id();
    auto handler = handler_;
    if (handler && *handler) (*handler)(chosen);
}

void StatusNotifierItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string_view name = method;
    // A method that is not one of the three clicks, such as Scroll, is answered below and
    // otherwise ignored.
    const Click kind = name == "Activate"            ? Click::Activate
                       : name == "SecondaryActivate" ? Click::SecondaryActivate
                       : name == "ContextMenu"       ? Click::ContextMenu
                                                     : Click::None;
    gint32 x = 0;
    gint32 y = 0;
    // Read only for clicks, whose arguments are two integers; those of Scroll have another type
    // and would not fit this format.
    if (kind != Click::None) g_variant_get(parameters, "(ii)", &x, &y);
    // Answered first: what the click does may take a while (a dialog).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (kind != Click::None) self->queue_click(kind, x, y);
}

// A click runs once the calls queued before it have been answered, and
// clicks of the same kind that come meanwhile join it: a host that sends
// them faster than a menu opens gets one menu, and the item keeps answering.
void StatusNotifierItem::queue_click(Click kind, std::int32_t x, std::int32_t y) {
    auto& pending = pending_clicks_[static_cast<std::size_t>(kind)];
    // The newest position wins. Three Activate calls at (10, 5), (11, 5) and (12, 5) before the
    // loop is idle lead to one callback with (12, 5). Each kind has its own slot, so a context
    // menu click does not merge with an activation.
    pending.x = x;
    pending.y = y;
    if (pending.queued) return;
    pending.queued = true;
    // Holds the item weakly, so a click still queued when the tray is dropped does nothing.
    struct Job {
        std::weak_ptr<StatusNotifierItem> item;
        Click kind;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto* job = static_cast<const Job*>(data);
            // Kept alive through the click, which may drop the tray.
            if (auto self = job->item.lock()) self->run_click(job->kind);
            return G_SOURCE_REMOVE;
        },
        new Job{weak_from_this(), kind}, [](gpointer data) { delete static_cast<Job*>(data); });
}

void StatusNotifierItem::run_click(Click kind) {
    auto& pending = pending_clicks_[static_cast<std::size_t>(kind)];
    // Cleared before the callback, which may run a main loop of its own: a click arriving
    // meanwhile is then queued anew instead of being lost.
    pending.queued = false;
    const auto& callback = kind == Click::Activate            ? callbacks_.activate
                           : kind == Click::SecondaryActivate ? callbacks_.secondary_activate
                                                              : callbacks_.context_menu;
    if (callback) callback(pending.x, pending.y);
}

// Values are read from the item at the moment of the call, so a setter needs only to store and
// signal. The returned value is floating and GDBus takes it over.
GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* property, GError** error, gpointer data) {
    const auto* self = static_cast<const StatusNotifierItem*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->tooltip_.c_str());
    if (name == "Status") return g_variant_new_string(self->visible_ ? "Active" : "Passive");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(self->pixmap_, self->pixmap_width_, self->pixmap_height_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "ToolTip") {
        // The fields are icon name, icon pixels, title and text. The tooltip goes in as the title,
        // and the others stay empty.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip_.c_str(), "");
    }
    // The host calls Activate on a left click instead of opening the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(status_notifier_menu_path);
    if (name == "XAyatanaLabel") return g_variant_new_string(self->label_.c_str());
    // Returning null is allowed only together with an error, so a property without a branch has to
    // set one.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

void StatusNotifierItem::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    using MenuMethod = void (StatusNotifierItem::*)(GVariant*, GDBusMethodInvocation*);
    // Maps each method name to a member function. Every one of them has to complete the invocation
    // on all its paths and exactly once, since completing it also releases it; otherwise the
    // caller waits until its call times out.
    static constexpr std::pair<std::string_view, MenuMethod> methods[] = {
        {"GetLayout", &StatusNotifierItem::get_layout},
        {"GetGroupProperties", &StatusNotifierItem::get_group_properties},
        {"GetProperty", &StatusNotifierItem::get_property},
        {"Event", &StatusNotifierItem::event},
        {"EventGroup", &StatusNotifierItem::event_group},
        {"AboutToShow", &StatusNotifierItem::about_to_show},
        {"AboutToShowGroup", &StatusNotifierItem::about_to_show_group},
    };
    // Kept alive through the call: a menu event may drop the tray.
    auto self = static_cast<StatusNotifierItem*>(data)->shared_from_this();
    const std::string_view name = method;
    for (const auto& [known, handle] : methods) {
        if (known == name) {
            ((*self).*handle)(parameters, invocation);
            return;
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
}

// Parent 0 asks from the root. An id from an earlier layout is reported as an error, because ids
// are not reused.
void StatusNotifierItem::get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = -1;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    auto found = nodes_.find(parent);
    if (found == nodes_.end()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.InvalidId",
                                                   "no such menu item");
        return;
    }
    // The revision travels with the layout, so the host can tell which LayoutUpdated signal it
    // corresponds to.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, node_layout(found->second, depth)));
}

void StatusNotifierItem::get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    g_autoptr(GVariant) ids = nullptr;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    // Points into ids, which has to stay alive until the loop is done.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
        auto found = nodes_.find(list[i]);
        // Unknown ids are left out of the answer instead of failing the whole request.
        if (found == nodes_.end()) continue;
        // Sinking the floating value gives the automatic pointer a reference of its own to
        // release.
        g_autoptr(GVariant) all = g_variant_ref_sink(node_properties(found->second));
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        GVariantIter iter;
        g_variant_iter_init(&iter, all);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The loop drops each value before the next, and the last at its end.
        while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
            // The builder takes its own reference to the value, so the loop may drop its one
            // afterwards.
            if (wanted(names, key)) g_variant_builder_add(&props, "{sv}", key, value);
        }
        g_variant_builder_add(&out, "(ia{sv})", list[i], &props);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
}

void StatusNotifierItem::get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &key);
    auto found = nodes_.find(id);
    g_autoptr(GVariant) value = nullptr;
    if (found != nodes_.end()) {
        g_autoptr(GVariant) all = g_variant_ref_sink(node_properties(found->second));
        // Null when the node lacks the property, such as "label" on a separator. Such a request
        // and an unknown id both end in the error below.
        value = g_variant_lookup_value(all, key, nullptr);
    }
    if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.InvalidId",
                                                   "no such menu item property");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void StatusNotifierItem::event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    g_autoptr(GVariant) payload = nullptr;
    guint32 timestamp = 0;
    g_variant_get(parameters, "(i&svu)", &id, &event_id, &payload, &timestamp);
    // Copied because event_id points into the parameters, which belong to the invocation and may
    // be freed once it is answered below.
    const std::string kind = event_id;
    if (!nodes_.contains(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.InvalidId",
                                                   "no such menu item");
        return;
    }
    // Answered before the click is carried out: the handler may open a dialog, and the host would
    // wait for as long as it stays open.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_event(id, kind);
}

void StatusNotifierItem::event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    g_autoptr(GVariantIter) events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // The clicks are collected and carried out only after the reply, for the same reason as in
    // event. The names are copied, since the parameters may be gone by then.
    std::vector<std::pair<gint32, std::string>> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* payload = nullptr;
    guint32 timestamp = 0;
    // The loop drops each payload before the next, and the last at its end.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, &payload, &timestamp)) {
        if (nodes_.contains(id)) {
            chosen.emplace_back(id, event_id);
        } else {
            // An unknown id is returned to the host in the list of errors, and the other events of
            // the group still count.
            g_variant_builder_add(&errors, "i", id);
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // A handler may replace the menu between two clicks. menu_event looks each id up again, so the
    // remaining clicks on the old menu then do nothing.
    for (const auto& [item, kind] : chosen) menu_event(item, kind);
}

void StatusNotifierItem::about_to_show(GVariant*, GDBusMethodInvocation* invocation) {
    // Labels and enabled flags are sent as they change: nothing to refresh.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void StatusNotifierItem::about_to_show_group(GVariant*, GDBusMethodInvocation* invocation) {
    // Both lists are empty: no item needs a refresh, and no id is reported as wrong. The element
    // type has to be given, as an empty array cannot show it.
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    GVariant* no_errors = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, no_errors));
}

// The answers are constants, the same for all items, so the user data is not needed.
GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* property, GError** error, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    // A length of 0 makes an empty list of strings, and the null pointer is then not read.
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace quon_lumora::platform::gtk
