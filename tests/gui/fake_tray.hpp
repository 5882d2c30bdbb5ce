// The desktop's side of the tray protocol for the GUI tests, on a private
// session bus: a fake org.kde.StatusNotifierWatcher with a host registered,
// which receives the item's registration, and the calls a host makes to the
// item and its dbusmenu. Header-only, for the gtk_tray* tests.
#pragma once

#include "platform/gtk/internal/gtk_status_notifier.hpp"
#include "support/headless_driver.hpp"
#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quon_lumora::testing::fake_tray {

// A dbus-daemon of the test's own, started or the test fails.
class TrayBus : public DbusDaemon {
public:
    TrayBus() {
        // A throw here keeps a test from going on with no bus behind the address it hands out.
        if (!running()) throw std::runtime_error("could not start a private dbus-daemon");
    }
};

// Opens a connection of its own to the given address, where g_bus_get would hand out the process's
// shared one. The two flags make it authenticate as a client and say Hello to the daemon, so it
// has a unique name when this returns. The caller owns the reference; a failure throws with GLib's
// text.
inline GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string text = error != nullptr ? error->message : "unknown";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("could not connect to the private bus: " + text);
    }
    return connection;
}

// GDBus checks calls against this description before on_call or on_property runs, so a method has
// to be declared here before the fake can answer it.
inline constexpr const char* watcher_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
  </interface>
</node>)XML";

// The desktop's tray: the watcher, with a host registered, on a thread of
// its own that runs its bus connection's callbacks. The test's own calls
// to the item go out synchronously from the test thread.
class FakeTray {
public:
    explicit FakeTray(const std::string& address) {
        // Started in the body, once every member is initialized: run() uses the mutex, the
        // condition variable and the flags, which are declared after thread_.
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        // run() sets either ready_ or failure_ under the mutex, so this wait ends both ways. After
        // it, caller_ is set and the watcher's name is requested, and a program can be started on
        // the bus.
        changed_.wait(lock, [this] { return ready_ || !failure_.empty(); });
        if (!failure_.empty()) {
            lock.unlock();
            // The destructor does not run when a constructor throws, and destroying a std::thread
            // that is still joinable ends the process, hence the join before the throw.
            thread_.join();
            throw std::runtime_error(failure_);
        }
    }
    ~FakeTray() {
        // Queued on the loop's own context, so it also ends a loop that
        // has not started running yet.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // run() uses the loop and the context until it returns, so both are released only after
        // the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // The sender and the service name of the first registration.
    std::optional<std::pair<std::string, std::string>> wait_registration(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // An empty service_ stands for no registration yet. A registration that came before this
        // call satisfies the wait at once.
        if (!changed_.wait_for(lock, limit, [this] { return !service_.empty(); })) return std::nullopt;
        return std::pair{sender_, service_};
    }

    // Waits for an ItemsPropertiesUpdated that gives item `id` this label.
    bool wait_label_update(std::int32_t id, const std::string& label, std::chrono::milliseconds limit) {
        // label_updates_ is a history that is never cleared, so an update that arrived before the
        // call counts too. With (3, "Show") and then (3, "Hide") received, waiting for item 3 with
        // either label succeeds; a match does not prove that the label is the current one.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& [item, text] : label_updates_) {
                if (item == id && text == label) return true;
            }
            return false;
        });
    }

    // Sends a call without waiting for, or asking for, its reply.
    void send_no_reply(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
        // The call goes to the registered service_, so wait_registration must have succeeded
        // first. service_ is read without the mutex here and in call(), which works because it
        // never changes once set.
        GDBusMessage* message = g_dbus_message_new_method_call(service_.c_str(), path.c_str(), interface, method);
        g_dbus_message_set_body(message, parameters);
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        GError* error = nullptr;
        // Only a failure to queue the message shows up here; with no reply expected, an error on
        // the item's side stays unseen.
        if (!g_dbus_connection_send_message(caller_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
            ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "unknown");
            if (error != nullptr) g_error_free(error);
        }
        g_object_unref(message);
    }
    // Sending only queues a message for GDBus's worker thread; this blocks until what is queued
    // has been written out.
    void flush() { g_dbus_connection_flush_sync(caller_, nullptr, nullptr); }

    // Calls the item and blocks the test thread for up to 20 seconds. The result is the caller's
    // to unref. On an error, or a reply of another type than reply_type, the test is marked failed
    // but goes on, and null comes back, so callers check for it. A null reply_type accepts any
    // reply.
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                   const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(caller_, service_.c_str(), path.c_str(), interface, method,
                                                      parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        if (reply == nullptr) {
            std::string text = error != nullptr ? error->message : "unknown";
            if (error != nullptr) g_error_free(error);
            ADD_FAILURE() << method << ": " << text;
        }
        return reply;
    }

private:
    void run(const std::string& address) {
        GMainContext* context = context_;
        // GDBus delivers callbacks to the context that is the thread's default when an object is
        // registered or a signal subscribed, so this comes before both. It also makes this thread
        // the context's owner, so that the destructor's invoke is queued here instead of running
        // on the test thread.
        g_main_context_push_thread_default(context);
        try {
            connection_ = connect(address);
            // A second connection for the test thread's own calls, apart from the one that serves
            // the watcher. It is opened here so that its failure reaches the constructor through
            // failure_ as well.
            caller_ = connect(address);
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            failure_ = error.what();
            changed_.notify_all();
            g_main_context_pop_thread_default(context);
            return;
        }
        static const GDBusInterfaceVTable vtable{&FakeTray::on_call, &FakeTray::on_property, nullptr, {}};
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // tree can go.
        g_dbus_node_info_unref(info);
        g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &FakeTray::on_signal, this,
                                           nullptr);
        // The name is requested last, when the watcher object and the signal subscription are in
        // place: an item that sees the name appear may register at once. Calls that arrive before
        // the loop runs wait in the context.
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            20000, nullptr, nullptr);
        {
            std::lock_guard lock(mutex_);
            if (owned == nullptr) {
                failure_ = "could not own org.kde.StatusNotifierWatcher";
            } else {
                ready_ = true;
                g_variant_unref(owned);
            }
            changed_.notify_all();
        }
        // No lock is needed to read ready_, since only this thread writes it. Without the name the
        // loop is skipped and the connections are released straight away.
        if (ready_) g_main_loop_run(loop_);
        g_object_unref(caller_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_context_pop_thread_default(context);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeTray*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            // The first registration wins; later ones are answered but not recorded. Sender and
            // service are set together under the mutex, so a waiter never sees one without the
            // other.
            if (self->service_.empty()) {
                self->sender_ = sender;
                self->service_ = service;
            }
            self->changed_.notify_all();
        }
        // A null value sends an empty reply, which fits both declared methods as neither has an
        // out argument. It also covers RegisterStatusNotifierHost, which changes nothing here.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer) {
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // This answers RegisteredStatusNotifierItems, with an empty list even after an item has
        // registered.
        return g_variant_new_strv(nullptr, 0);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<FakeTray*>(data);
        GVariantIter* updated = nullptr;
        GVariantIter* removed = nullptr;
        // The signal carries the changed properties per item, then the names of removed ones; only
        // the first part is used. Both iterators are allocated by this call and must be freed.
        g_variant_get(parameters, "(a(ia{sv})a(ias))", &updated, &removed);
        gint32 id = 0;
        GVariant* props = nullptr;
        std::lock_guard lock(self->mutex_);
        while (g_variant_iter_next(updated, "(i@a{sv})", &id, &props)) {
            const gchar* label = nullptr;
            // The label points into props, so it is copied into the vector before props is
            // released. Updates without a label, such as a change of enabled alone, are skipped.
            if (g_variant_lookup(props, "label", "&s", &label)) self->label_updates_.emplace_back(id, label);
            g_variant_unref(props);
        }
        g_variant_iter_free(updated);
        g_variant_iter_free(removed);
        self->changed_.notify_all();
    }

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    GDBusConnection* connection_ = nullptr;
    GDBusConnection* caller_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::string failure_;
    std::string sender_;
    std::string service_;
    std::vector<std::pair<std::int32_t, std::string>> label_updates_;
};

// The defaults stand in for properties the item leaves out: dbusmenu lets a default value go
// unsent, so a missing "enabled" means true.
struct MenuEntryView {
    std::int32_t id = 0;
    std::string label;
    bool enabled = true;
};

inline std::vector<MenuEntryView> read_menu(FakeTray& tray) {
    std::vector<MenuEntryView> entries;
    // Asks for the layout from the root, item 0, to any depth (-1) and, with an empty list of
    // names, with all properties.
    GVariant* reply = tray.call(platform::gtk::status_notifier_menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (reply == nullptr) return entries;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // A layout node is (id, properties, children), so index 2 is the list of children, each boxed
    // in a variant. Only the root's direct children become entries; submenus below them are left
    // out. A child (7, {"label": "Quit"}, []) gives id 7, "Quit", enabled.
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntryView entry;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled == TRUE;
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

// Takes an id from read_menu. The call waits for the item's reply, so the item has answered the
// click when this returns.
inline void click_menu(FakeTray& tray, std::int32_t id) {
    GVariant* reply = tray.call(platform::gtk::status_notifier_menu_path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// A left click on the icon, as a host reports it.
inline void activate(FakeTray& tray) {
    GVariant* reply = tray.call(platform::gtk::status_notifier_item_path, "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// Returns a reference the caller must unref, or null after a failed call, which has already marked
// the test failed.
inline GVariant* item_property(FakeTray& tray, const char* name) {
    GVariant* reply = tray.call(platform::gtk::status_notifier_item_path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // The unpacked value has a reference of its own and stays valid once the reply is released.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

inline std::string string_property(FakeTray& tray, const char* name) {
    GVariant* value = item_property(tray, name);
    if (value == nullptr) return "<none>";
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        text = g_variant_get_string(value, nullptr);
    } else {
        gchar* printed = g_variant_print(value, FALSE);
        text = printed;
        g_free(printed);
    }
    g_variant_unref(value);
    return text;
}

// The window program on the tray's bus: with the options given (a page
// probe's, say), or the plain program.
inline HeadlessOptions on_tray_bus(const TrayBus& bus, std::optional<HeadlessOptions> options = std::nullopt) {
    HeadlessOptions chosen;
    if (options) {
        chosen = std::move(*options);
    } else {
        chosen.program = QUON_LUMORA_GTK_BIN;
    }
    // Set after the options are chosen, so it replaces a bus address they already carry and leaves
    // their other variables alone. The bus must outlive the program started with the result.
    chosen.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    return chosen;
}

}  // namespace quon_lumora::testing::fake_tray
