// The desktop around the GTK window: the application menu's accelerators
// (there is no global menu bar; Ctrl+Q reaches the Quit item), message
// dialogs marshalled to the main thread, the taskbar entry as the
// activation policy, context menus, notifications through the desktop's
// notification service, the login item as an XDG autostart entry, and the
// program as a client of the desktop session, whose end is a quit.
#include "platform/framework/xdg_autostart.hpp"
#include "platform/gtk/internal/gtk_platform.hpp"

#include "base/log.hpp"
#include "base/opened_library.hpp"

#include <libnotify/notify.h>

#include <cstdlib>
#include <future>

namespace quon_lumora::platform::gtk {

namespace {

// Built at the first call and kept for the rest of the run. The four autostart methods at the end
// of the file go through it, so they all act on one configuration.
XdgAutostart& autostart() {
    static XdgAutostart instance;
    return instance;
}

// What a callback needs to report a choice: the id of the item and the handler shared by the whole
// menu. Accelerator closures and context menu items each own one on the heap and delete it when
// their closure goes, and the last of them to go frees the handler.
struct AcceleratorTarget {
    std::string id;
    std::shared_ptr<MenuEventHandler> handler;
};

// "CmdOrCtrl+Shift+Q" -> Ctrl+Shift+q.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& modifiers) {
    // Both outputs are cleared first, but a text that fails halfway can leave modifiers partly
    // filled. Callers may read them only after a true result.
    modifiers = static_cast<GdkModifierType>(0);
    key = 0;
    // Takes one part per round, up to the next plus sign. An empty part fits none of the branches,
    // so "Ctrl++" is rejected, while "Ctrl+" ends the loop with no key and is rejected by the last
    // line.
    while (!text.empty()) {
        const auto plus = text.find('+');
        const std::string_view part = text.substr(0, plus);
        // The last part has no plus sign after it. Without the test, npos + 1 would wrap to 0,
        // substr would give the same text back and the loop would never end.
        text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "Cmd") {
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_CONTROL_MASK);
        } else if (part == "Shift") {
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
        } else if (part == "Alt" || part == "Option") {
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_MOD1_MASK);
        } else if (part.size() == 1) {
            // The key is matched in lower case, with Shift carried by the modifiers, so "Q" and
            // "q" give the same shortcut. Only one-character keys are known: "F5" has two
            // characters and falls to the failure below. If two keys are named, the later one
            // counts.
            key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(part[0])));
        } else {
            return false;
        }
    }
    // Modifiers alone, as in "Ctrl+Shift", are not a shortcut.
    return key != 0;
}

// Returning TRUE tells GTK that the key press is used up, so it does not go on to the focused
// widget. That holds even when the handler is empty.
gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* target = static_cast<AcceleratorTarget*>(data);
    if (*target->handler) (*target->handler)(target->id);
    return TRUE;
}

// The system's own items of the application submenu have no counterpart
// here; only the program's items get their accelerators.
bool is_system_item(const std::string& id) { return id == "about" || id == "hide" || id == "quit"; }

}  // namespace

Status GtkPlatform::set_activation_policy(ActivationPolicy policy) {
    const gboolean skip = policy == ActivationPolicy::Accessory ? TRUE : FALSE;
    // The hint goes to the windows known at this call; nothing is stored here for windows added
    // later.
    for (auto& [label, window] : windows_) gtk_window_set_skip_taskbar_hint(window->gtk_window(), skip);
    return {};
}

// Reads only the first entry of the menu, which has to be a submenu; an empty menu or another kind
// of first entry counts as success with nothing to do. Submenus nested inside that one are passed
// over, so their items get no shortcut from here.
Status GtkPlatform::set_app_menu(Menu menu, MenuEventHandler on_event) {
    if (menu.entries.empty()) return {};
    auto* first = std::get_if<std::shared_ptr<Submenu>>(&menu.entries.front());
    if (first == nullptr || !*first) return {};
    // One shared copy of the handler serves all the closures made below, so it lives as long as
    // the last of them, well past this call.
    auto handler = std::make_shared<MenuEventHandler>(std::move(on_event));
    // Each window takes a reference of its own.
    auto group = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    for (const auto& entry : (*first)->entries) {
        const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry);
        // The null test has to come first: an entry that is a submenu gives no item, and the tests
        // after it look inside the item.
        if (item == nullptr || (*item)->is_separator() || !(*item)->accelerator() || is_system_item((*item)->id())) {
            continue;
        }
        guint key = 0;
        GdkModifierType modifiers{};
        if (!parse_accelerator(*(*item)->accelerator(), key, modifiers)) {
            // The windows receive the group only after the loop, so one unreadable accelerator
            // leaves them without any of the new shortcuts rather than with some of them.
            return fail("unknown accelerator " + *(*item)->accelerator());
        }
        auto* target = new AcceleratorTarget{(*item)->id(), handler};
        // The closure owns the target. GLib runs the second function when the closure is
        // finalized, which happens once the accelerator group lets go of it.
        GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), target, [](gpointer data, GClosure*) {
            delete static_cast<AcceleratorTarget*>(data);
        });
        gtk_accel_group_connect(group.get(), key, modifiers, GTK_ACCEL_VISIBLE, closure);
    }
    for (auto& [label, window] : windows_) gtk_window_add_accel_group(window->gtk_window(), group.get());
    return {};
}

// Blocks the calling thread until the user has answered, and returns true only for the OK button.
// The dialog itself is built and run on the main thread, so a wait on that same thread would keep
// the dialog from ever appearing; hence the refusal at the start.
Result<bool> GtkPlatform::show_message_dialog(const MessageDialogSpec& spec) {
    if (on_main_thread()) return fail("a message dialog cannot wait on the main thread");
    // A promise cannot be copied, so a shared pointer lets the posted work and the signal handler
    // hold the same one.
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    post([this, spec, answer] {
        const GtkMessageType type = spec.level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                                    : spec.level == MessageLevel::Error ? GTK_MESSAGE_ERROR
                                                                        : GTK_MESSAGE_INFO;
        // The title goes through "%s" because this argument is a printf format: a title such as
        // "50% done" would otherwise be read as a conversion. The message below is passed the same
        // way.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                                   spec.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
        // Enter pressed without choosing a button cancels. Closing the window by other means sends
        // a response that is not OK either, so it also counts as false.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        // Signal data is a bare pointer, so the shared pointer is boxed on the heap. The
        // connection owns the box and deletes it through its destroy function when the handler is
        // disconnected.
        auto* boxed = new std::shared_ptr<std::promise<bool>>(answer);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* promise = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                // A second set_value on the same promise would throw, here inside a callback that
                // GTK calls from C. The emptied pointer marks the question as answered.
                if (*promise) {
                    (*promise)->set_value(response == GTK_RESPONSE_OK);
                    promise->reset();  // one answer; a later response is ignored
                }
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            boxed, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<bool>>*>(data); },
            static_cast<GConnectFlags>(0));
        track_dialog(G_OBJECT(dialog), false);
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
        log::info("Asking \"{}\" in a dialog", spec.title);
    });
    try {
        return result.get();
    } catch (const std::future_error&) {
        return fail("the dialog closed without an answer");
    }
}

// Builds the menu and, by recursion, a menu for each submenu, all reporting to the same handler.
// Texts and enabled flags are read once, so a change to an item while the menu is open does not
// reach it.
GtkMenu* build_gtk_menu(const std::vector<MenuEntry>& entries, const std::shared_ptr<MenuEventHandler>& handler) {
    GtkMenu* menu = GTK_MENU(gtk_menu_new());
    for (const auto& entry : entries) {
        GtkWidget* widget = nullptr;
        if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
            if ((*item)->is_separator()) {
                widget = gtk_separator_menu_item_new();
            } else {
                widget = gtk_menu_item_new_with_label((*item)->text().c_str());
                gtk_widget_set_sensitive(widget, (*item)->enabled() ? TRUE : FALSE);
                auto* target = new AcceleratorTarget{(*item)->id(), handler};
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* chosen = static_cast<AcceleratorTarget*>(data);
                        if (*chosen->handler) (*chosen->handler)(chosen->id);
                    }),
                    target, [](gpointer data, GClosure*) { delete static_cast<AcceleratorTarget*>(data); },
                    static_cast<GConnectFlags>(0));
            }
        } else {
            // The entry holds no item, so it has to be a submenu. It gets no "activate" handler of
            // its own: only the items inside it report a choice.
            const auto& submenu = *std::get<std::shared_ptr<Submenu>>(entry);
            widget = gtk_menu_item_new_with_label(submenu.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build_gtk_menu(submenu.entries, handler)));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        // Popping up a menu shows the menu but not its children, so each widget has to be shown
        // here.
        gtk_widget_show(widget);
    }
    return menu;
}

// Returns as soon as the menu is up, without waiting for a choice; the choice arrives later
// through the handler. The window is looked up before anything is built, so an unknown label
// leaves nothing to undo.
Status GtkPlatform::popup_menu(Menu menu, MenuEventHandler on_event, Window& window, std::optional<WindowPosition> at) {
    auto* gtk_window = find_window(window.label());
    if (gtk_window == nullptr) return fail("window not found: " + window.label());
    auto handler = std::make_shared<MenuEventHandler>(std::move(on_event));
    GtkMenu* shown = build_gtk_menu(menu.entries, handler);
    gtk_menu_attach_to_widget(shown, GTK_WIDGET(gtk_window->gtk_window()), nullptr);
    // The menu goes when it closes; its items' closures with it.
    g_signal_connect(shown, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                         // GTK emits "deactivate" before the chosen item's "activate". Destroying
                         // the menu right here would take the item and its closure away before the
                         // choice is reported, so the destruction waits for the main loop to be
                         // idle.
                         g_idle_add(
                             [](gpointer data) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(data));
                                 return G_SOURCE_REMOVE;
                             },
                             m);
                     }),
                     nullptr);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window->gtk_window()));
    // The position is relative to the window's GdkWindow, which exists only once the widget is
    // realized. Without it, or without a position, the menu opens at the pointer.
    if (at && gdk != nullptr) {
        // GTK places menus in logical pixels, so a physical position is divided by the scale: at
        // factor 2, a physical x of 301 becomes 150 after the cut to int. The lower bound of 1
        // keeps the divisor from being zero.
        const int factor = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window->gtk_window())));
        const double x = at->physical ? at->x / factor : at->x;
        const double y = at->physical ? at->y / factor : at->y;
        GdkRectangle rect{static_cast<int>(x), static_cast<int>(y), 1, 1};
        // Both anchors are the north-west corner, so the menu's top left corner lands on the given
        // point.
        gtk_menu_popup_at_rect(shown, gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
        gtk_menu_popup_at_pointer(shown, nullptr);
    }
    return {};
}

namespace {

// libnotify, opened at the first notification: linked, it would be loaded
// and relocated at every start for a call most runs never make. Kept open
// for the rest of the run.
struct NotifyLibrary {
    // decltype takes the exact signatures from the header without calling the functions, so no
    // link dependency on the library arises from these fields.
    decltype(&notify_init) init = nullptr;
    decltype(&notify_notification_new) notification_new = nullptr;
    decltype(&notify_notification_set_hint_string) set_hint_string = nullptr;
    decltype(&notify_notification_show) show = nullptr;
    // Why notifications cannot be shown; empty when they can.
    std::string why;

    explicit NotifyLibrary(const std::string& app_name) {
        constexpr const char* name = "libnotify.so.4";
        opened_library::OpenedLibrary opened(name);
        opened.find(init, "notify_init");
        opened.find(notification_new, "notify_notification_new");
        opened.find(set_hint_string, "notify_notification_set_hint_string");
        opened.find(show, "notify_notification_show");
        if (!opened.why.empty()) {
            why = fmt::format("notifications need {}, which could not be loaded: {}", name, opened.why);
            log::error("{}", why);
        } else if (init(app_name.c_str()) == FALSE) {
            why = "the desktop's notification service is not available";
        }
    }
};

}  // namespace

Status GtkPlatform::show_notification(const NotificationSpec& spec) {
    // Opened once, by the first call. A failure is kept as well: each later call returns the same
    // reason without trying again.
    static const NotifyLibrary notify(context().product_name);
    if (!notify.why.empty()) return fail(notify.why);
    // The program's own icon unless the call names one, and its desktop
    // entry, under which the notification service groups what it shows.
    const std::string icon = spec.icon ? *spec.icon : std::string(program_identity().name);
    const auto notification = GObjectPtr<NotifyNotification>::adopt(
        notify.notification_new(spec.title.c_str(), spec.body ? spec.body->c_str() : nullptr, icon.c_str()));
    // The hint has to be set before show, which is what sends the notification to the service.
    notify.set_hint_string(notification.get(), "desktop-entry", context().identifier.c_str());
    g_autoptr(GError) error = nullptr;
    if (!notify.show(notification.get(), &error)) {
        return fail(fmt::format("the notification could not be shown: {}",
                                error != nullptr ? error->message : "unknown error"));
    }
    return {};
}

// --- the desktop session ------------------------------------------------------------
// The session manager's client protocol: RegisterClient gives the client an
// object whose signals ask before the session ends (QueryEndSession, which
// EndSessionResponse answers), end it (EndSession, answered the same way) or
// stop the client (Stop). A query is the system's terminate request; while
// the quit dialogs ask, the logout is held with Inhibit.

namespace {

constexpr const char* session_manager = "org.gnome.SessionManager";
constexpr const char* session_path = "/org/gnome/SessionManager";
constexpr const char* client_interface = "org.gnome.SessionManager.ClientPrivate";
constexpr guint inhibit_logout = 1;
// The calls to the session manager are synchronous, so one that does not respond holds the calling
// thread this long per call. The end of a session can make two in a row, Uninhibit and the answer,
// which adds up to 10 seconds at worst.
constexpr int session_call_timeout_ms = 5000;

std::string error_text(const GError* error) { return error != nullptr ? error->message : "unknown error"; }

void on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                      gpointer self) {
    static_cast<GtkPlatform*>(self)->on_session_signal(member);
}

}  // namespace

// Only one handler can be installed; a later caller is told so and the first stays. A failed
// registration is not an error for the caller, because the handler is stored either way and only
// the session's own signals are missing.
TerminateInterception GtkPlatform::intercept_terminate_request(TerminateHandler handler) {
    if (terminate_handler_) return TerminateInterception::AlreadyHandled;
    terminate_handler_ = std::move(handler);
    // Said here, where the session's quit is wired, in this desktop's words.
    if (auto registered = register_with_session(); !registered) {
        log::warn(
            "No desktop session manager to register with ({}); quits of the desktop session will not be "
            "confirmed",
            registered.error());
    }
    return TerminateInterception::Installed;
}

Status GtkPlatform::register_with_session() {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return fail("no session bus");
    // The id the session gave an autostarted program is its alone: its
    // children must not register with it.
    std::string startup_id;
    // The value is copied before the variable is removed, since the pointer from getenv is not
    // valid after that. When the variable is absent, an empty string is sent, as the message needs
    // a string.
    if (const char* id = std::getenv("DESKTOP_AUTOSTART_ID")) startup_id = id;
    ::unsetenv("DESKTOP_AUTOSTART_ID");
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, session_manager, session_path, session_manager, "RegisterClient",
        g_variant_new("(ss)", context().identifier.c_str(), startup_id.c_str()), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, session_call_timeout_ms, nullptr, &error);
    if (reply == nullptr) return fail(error_text(error));
    const gchar* path = nullptr;
    // The ampersand borrows the path from the reply, which is freed on return, so the next line
    // keeps a copy.
    g_variant_get(reply, "(&o)", &path);
    session_client_path_ = path;
    // With no signal name given, all signals of the client interface arrive, and on_session_signal
    // sorts them by name. GDBus delivers them in the main context of the thread that subscribes
    // here. The platform is passed as a plain pointer, so it has to outlive the deliveries.
    g_dbus_connection_signal_subscribe(bus, session_manager, client_interface, nullptr, session_client_path_.c_str(),
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_client_signal, this, nullptr);
    log::info("Registered with the desktop session as {}", session_client_path_);
    return {};
}

// Does nothing unless the registration succeeded, since only then is there a client path to answer
// through. A failed answer is logged and not repeated.
void GtkPlatform::answer_session(bool ok, const std::string& reason) {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr || session_client_path_.empty()) return;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant)
        reply = g_dbus_connection_call_sync(bus, session_manager, session_client_path_.c_str(), client_interface,
                                            "EndSessionResponse", g_variant_new("(bs)", ok, reason.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, session_call_timeout_ms, nullptr, &error);
    if (reply == nullptr) log::warn("Could not answer the desktop session: {}", error_text(error));
}

// At most one hold exists at a time: a stored cookie makes a second call return at once. The
// cookie is stored only on success, so after a failure release_session_end has nothing to undo.
void GtkPlatform::hold_session_end(const std::string& reason) {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr || session_inhibit_cookie_) return;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, session_manager, session_path, session_manager, "Inhibit",
        g_variant_new("(susu)", context().identifier.c_str(), 0u, reason.c_str(), inhibit_logout),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, session_call_timeout_ms, nullptr, &error);
    if (reply == nullptr) {
        log::warn("Could not hold the end of the desktop session: {}", error_text(error));
        return;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    session_inhibit_cookie_ = cookie;
}

void GtkPlatform::release_session_end() {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr || !session_inhibit_cookie_) return;
    const guint32 cookie = *session_inhibit_cookie_;
    // Forgotten before the call, so a release that fails is not tried again and a later query can
    // take a new hold.
    session_inhibit_cookie_.reset();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, session_manager, session_path, session_manager, "Uninhibit", g_variant_new("(u)", cookie), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, session_call_timeout_ms, nullptr, &error);
    if (reply == nullptr) log::warn("Could not release the end of the desktop session: {}", error_text(error));
}

void GtkPlatform::on_session_signal(const std::string& member) {
    if (member == "QueryEndSession") {
        log::info("The desktop session asks to end");
        // Without a handler nobody has to be asked, so the session may end at once.
        switch (terminate_handler_ ? terminate_handler_() : TerminateReply::Now) {
            case TerminateReply::Now: answer_session(true, ""); break;
            case TerminateReply::Later: {
                const std::string reason = context().product_name +
                                           " is asking whether to quit while work is in progress";
                // From here on reply_to_termination_request accepts an outcome. The hold is taken
                // before the refusal is sent, so it is already in place when the session manager
                // reads the answer.
                session_reply_pending_ = true;
                hold_session_end(reason);
                answer_session(false, reason);
                break;
            }
            // Refuses this query without touching the pending flag or the hold, which belong to
            // the question already on screen.
            case TerminateReply::Cancel:
                answer_session(false, context().product_name + " is already asking whether to quit");
                break;
        }
    } else if (member == "EndSession") {
        session_ending(true);
    } else if (member == "Stop") {
        session_ending(false);
    } else if (member == "CancelEndSession") {
        // Only noted: a question still open and its hold stay until reply_to_termination_request
        // settles them.
        log::info("The desktop session no longer ends");
    }
}

// The session ends whatever was answered: the children are stopped before
// the answer, since the session may end this process right after it.
void GtkPlatform::session_ending(bool respond) {
    log::warn("The desktop session is ending; stopping the children before exiting");
    close_open_dialogs(true);
    if (hooks_.run_event) hooks_.run_event(RunEvent{.kind = RunEventKind::Exit, .exit_code = 0});
    release_session_end();
    if (respond) answer_session(true, "");
    request_exit(0);
}

// The quit dialogs' outcome for a query of the session: a confirmed quit
// (its clean-up has run) ends the program; a refusal keeps it running.
Status GtkPlatform::reply_to_termination_request(bool terminate) {
    // Each query takes one outcome. The flag is cleared right after this test, so a second call
    // fails instead of asking for another exit.
    if (!session_reply_pending_) return fail("no quit of the desktop session waits for an answer");
    session_reply_pending_ = false;
    // The hold goes whichever way the user decided; kept after a refusal, it would go on blocking
    // later logouts.
    release_session_end();
    if (terminate) {
        log::info("Quitting as the desktop session asked");
        request_exit(0);
    } else {
        log::info("The quit of the desktop session was refused");
    }
    return {};
}

void GtkPlatform::configure_autostart(AutostartConfig config) { autostart().configure(std::move(config)); }
Result<bool> GtkPlatform::autostart_is_enabled() { return autostart().is_enabled(); }
Status GtkPlatform::autostart_enable() { return autostart().enable(); }
Status GtkPlatform::autostart_disable() { return autostart().disable(); }

}  // namespace quon_lumora::platform::gtk
