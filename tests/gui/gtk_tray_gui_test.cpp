// The tray of the GTK program as a desktop's tray sees it, on a private
// session bus: a fake org.kde.StatusNotifierWatcher (the host's side)
// receives the item's registration, reads its icon and tooltip, clicks the
// icon (window "main" comes back and the menu opens), reads the menu with
// GetLayout, chooses the start/stop item with Event, and sees the status
// table's label change arrive as ItemsPropertiesUpdated. Without a watcher the
// program runs and registers once one appears.
#include "platform/gtk/gtk_status_notifier.hpp"
#include "support/headless_driver.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of the test's own, started or the test fails.
class TrayBus : public DbusDaemon {
public:
    TrayBus() {
        if (!running()) throw std::runtime_error("could not start a private dbus-daemon");
    }
};

GDBusConnection* connect(const std::string& address) {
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

constexpr const char* watcher_xml = R"XML(<node>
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
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_ || !failure_.empty(); });
        if (!failure_.empty()) {
            lock.unlock();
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
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // The sender and the service name of the first registration.
    std::optional<std::pair<std::string, std::string>> wait_registration(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return !service_.empty(); })) return std::nullopt;
        return std::pair{sender_, service_};
    }

    // Waits for an ItemsPropertiesUpdated that gives item `id` this label.
    bool wait_label_update(std::int32_t id, const std::string& label, std::chrono::milliseconds limit) {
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
        GDBusMessage* message = g_dbus_message_new_method_call(service_.c_str(), path.c_str(), interface, method);
        g_dbus_message_set_body(message, parameters);
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        GError* error = nullptr;
        if (!g_dbus_connection_send_message(caller_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error)) {
            ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "unknown");
            if (error != nullptr) g_error_free(error);
        }
        g_object_unref(message);
    }
    void flush() { g_dbus_connection_flush_sync(caller_, nullptr, nullptr); }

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
        g_main_context_push_thread_default(context);
        try {
            connection_ = connect(address);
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
        g_dbus_node_info_unref(info);
        g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &FakeTray::on_signal, this,
                                           nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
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
            if (self->service_.empty()) {
                self->sender_ = sender;
                self->service_ = service;
            }
            self->changed_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer) {
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<FakeTray*>(data);
        GVariantIter* updated = nullptr;
        GVariantIter* removed = nullptr;
        g_variant_get(parameters, "(a(ia{sv})a(ias))", &updated, &removed);
        gint32 id = 0;
        GVariant* props = nullptr;
        std::lock_guard lock(self->mutex_);
        while (g_variant_iter_next(updated, "(i@a{sv})", &id, &props)) {
            const gchar* label = nullptr;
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

struct MenuEntryView {
    std::int32_t id = 0;
    std::string label;
    bool enabled = true;
};

std::vector<MenuEntryView> read_menu(FakeTray& tray) {
    std::vector<MenuEntryView> entries;
    GVariant* reply = tray.call(platform::gtk::status_notifier_menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (reply == nullptr) return entries;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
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

void click_menu(FakeTray& tray, std::int32_t id) {
    GVariant* reply = tray.call(platform::gtk::status_notifier_menu_path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// A left click on the icon, as a host reports it.
void activate(FakeTray& tray) {
    GVariant* reply = tray.call(platform::gtk::status_notifier_item_path, "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

GVariant* item_property(FakeTray& tray, const char* name) {
    GVariant* reply = tray.call(platform::gtk::status_notifier_item_path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::string string_property(FakeTray& tray, const char* name) {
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

TEST(GtkTrayGui, TheDesktopTrayClicksTheIconAndItsMenu) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = gui_probe_options("tray_probe.js");
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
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
    // The light glyph, 36 x 36, as ARGB in network byte order: black
    // pixels whose shape lies in the alpha byte alone.
    if (GVariant* pixmaps = item_property(tray, "IconPixmap")) {
        ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
        gint32 width = 0;
        gint32 height = 0;
        GVariant* data = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &data);
        EXPECT_EQ(width, 36);
        EXPECT_EQ(height, 36);
        gsize size = 0;
        const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
        ASSERT_EQ(size, 36u * 36u * 4u);
        EXPECT_EQ(bytes[0], 0) << "the corner is transparent";
        bool opaque_ring = false;
        bool all_black = true;
        for (gsize i = 0; i < size; i += 4) {
            opaque_ring = opaque_ring || bytes[i] == 255;
            all_black = all_black && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 0;
        }
        EXPECT_TRUE(opaque_ring);
        EXPECT_TRUE(all_black);
        g_variant_unref(data);
        g_variant_unref(pixmaps);
    }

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
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    HeadlessApp app(options);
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

// With the desktop showing the icon, a close hides the window while
// close-to-tray is on (the icon brings it back) and quits once it is off.
TEST(GtkTrayGui, ClosingHidesOnlyWhileCloseToTrayIsOn) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = gui_probe_options("close_to_tray_probe.js");
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    HeadlessApp app(options);
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();

    auto hidden = page_report(app, "[webview] QUON_CLOSE_TO_TRAY_HIDDEN ", 90s);
    ASSERT_TRUE(hidden) << app.stderr_text();
    EXPECT_EQ(*hidden, (Json{{"set", true}, {"hidden", true}}));
    activate(tray);
    auto quitting = page_report(app, "[webview] QUON_CLOSE_TO_TRAY_QUITTING ", 30s);
    ASSERT_TRUE(quitting) << app.stderr_text();
    EXPECT_EQ((*quitting)["unset"], false);
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0) << app.stderr_text();
    EXPECT_EQ(read_text(app.home() / ".config" / "ai.quon.lumora" / "close-to-tray-v1"), "false\n");
    EXPECT_EQ(app.stderr_text().find("QUON_CLOSE_TO_TRAY_FAILURE"), std::string::npos) << app.stderr_text();
}

// A start by the login item where the desktop shows the icon stays hidden
// until the icon is clicked.
TEST(GtkTrayGui, AHiddenStartWithATrayIconStaysHidden) {
    TrayBus bus;
    FakeTray tray(bus.address());
    auto options = gui_probe_options("hidden_start_probe.js");
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    options.args = {"--hidden"};
    HeadlessApp app(options);
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("The desktop shows the tray icon; the hidden window stays hidden", 30s))
        << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("QUON_HIDDEN_START_PROBE"), std::string::npos) << app.stderr_text();
    activate(tray);
    const Json report = probe_report(app, "[webview] QUON_HIDDEN_START_PROBE ", 60s);
    EXPECT_EQ(report, (Json{{"launched_hidden", true}, {"shown", true}}));
    EXPECT_EQ(app.stderr_text().find("showing the hidden window"), std::string::npos) << app.stderr_text();
}

// Another program's hold on the pointer, as a panel keeps it while its
// button is down. Xlib is loaded at run time, as the tests' key input does.
class PointerHold {
public:
    PointerHold() : x11_(::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) {
        if (x11_ == nullptr) return;
        auto open = symbol<Display* (*)(const char*)>("XOpenDisplay");
        auto root = symbol<Window (*)(Display*)>("XDefaultRootWindow");
        auto grab = symbol<int (*)(Display*, Window, Bool, unsigned, int, int, Window, Cursor, Time)>("XGrabPointer");
        auto sync = symbol<int (*)(Display*, Bool)>("XSync");
        if (!open || !root || !grab || !sync || (display_ = open(nullptr)) == nullptr) return;
        held_ = grab(display_, root(display_), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                     GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
        sync(display_, False);
    }
    ~PointerHold() {
        release();
        if (display_ != nullptr) symbol<int (*)(Display*)>("XCloseDisplay")(display_);
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    PointerHold(const PointerHold&) = delete;
    PointerHold& operator=(const PointerHold&) = delete;

    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        held_ = false;
        symbol<int (*)(Display*, Time)>("XUngrabPointer")(display_, CurrentTime);
        symbol<int (*)(Display*, Bool)>("XSync")(display_, False);
    }

private:
    template <class F>
    F symbol(const char* name) const {
        return reinterpret_cast<F>(::dlsym(x11_, name));
    }
    void* x11_;
    Display* display_ = nullptr;
    bool held_ = false;
};

// A host that reports the click while it still holds the pointer: the
// menu waits for the pointer and opens once the host lets go.
TEST(GtkTrayGui, TheMenuWaitsForAPointerTheHostStillHolds) {
    TrayBus bus;
    FakeTray tray(bus.address());
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    HeadlessApp app(options);
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();

    PointerHold hold;
    ASSERT_TRUE(hold.held()) << "could not grab the pointer";
    activate(tray);
    ASSERT_TRUE(app.wait_stderr("The tray menu waits for the pointer", 30s)) << app.stderr_text();
    hold.release();
    ASSERT_TRUE(app.wait_stderr("The tray menu took the pointer", 30s)) << app.stderr_text();
    // The menu has the keyboard: its last item, "Quit", with nothing busy
    // ends the program.
    ASSERT_TRUE(type_on_display({{XK_Up}, {XK_Return}})) << "no XTest";
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0) << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("no trigger event for menu popup"), std::string::npos) << app.stderr_text();
}

// A host that sends clicks faster than menus can open (a stuck button, a
// script): the calls queued behind each other neither keep the item from
// answering the host nor hold up the exit a signal asks for.
TEST(GtkTrayGui, AFloodOfClicksNeitherStallsTheItemNorTheExit) {
    TrayBus bus;
    FakeTray tray(bus.address());
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    HeadlessApp app(options);
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();

    constexpr int clicks = 2000;
    const auto flood = [&] {
        for (int i = 0; i < clicks; ++i) {
            tray.send_no_reply(platform::gtk::status_notifier_item_path, "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", 0, 0));
        }
        tray.flush();
    };
    // A host's next question is answered after the queued clicks, not after
    // a menu for each of them.
    flood();
    EXPECT_EQ(string_property(tray, "Status"), "Active") << app.stderr_text();

    flood();
    app.signal(SIGTERM);
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << "the exit waited behind the queued clicks; log:\n" << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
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
