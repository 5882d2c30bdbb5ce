// Window "main" on GTK: a GtkWindow with one WebKitWebView, and the window
// component's commands the page calls.
#include "base/log.hpp"
#include "platform/gtk/gtk_engine_settings.hpp"
#include "platform/gtk/internal/gtk_platform.hpp"
#include "platform/posix/memory.hpp"
#include "platform/posix/process.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <thread>
#include <utility>

namespace quon_lumora::platform::gtk {

namespace {

// The folders the icon theme searches for files: each base of its search
// path, its themes' size folders and their context folders. Listed once for
// a search path, since the window and the tray each ask for names at start
// and a walk reads a few hundred folders.
const std::vector<std::filesystem::path>& icon_folders(const std::vector<std::filesystem::path>& bases) {
    static std::vector<std::filesystem::path> listed_for;
    static std::vector<std::filesystem::path> folders;
    if (!folders.empty() && listed_for == bases) return folders;
    std::error_code error;
    const auto folders_in = [&](const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> out;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error)) out.push_back(it->path());
        }
        error.clear();
        return out;
    };
    folders.clear();
    for (const auto& base : bases) {
        folders.push_back(base);
        for (const auto& theme : folders_in(base)) {
            for (const auto& size : folders_in(theme)) {
                folders.push_back(size);
                for (auto& context : folders_in(size)) folders.push_back(std::move(context));
            }
        }
    }
    listed_for = bases;
    return folders;
}

// Whether a folder the icon theme searches holds an icon file of this name,
// loose or in a theme's size and context folders.
bool icon_file_in(const std::vector<std::filesystem::path>& bases, const std::string& name) {
    std::error_code error;
    for (const auto& folder : icon_folders(bases)) {
        for (const char* suffix : {".png", ".svg", ".xpm", ".symbolic.png"}) {
            if (std::filesystem::exists(folder / (name + suffix), error)) return true;
        }
    }
    return false;
}

}  // namespace

// The theme is asked only when one of the folders it searches holds a file
// of the name: where none does it cannot have the icon, and asking would
// first read the toolkit's built-in icon index, over a megabyte of its
// pages a window that shows none of its icons never needs. Main thread only.
bool icon_theme_has_icon(const std::string& name) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return false;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    std::vector<std::filesystem::path> bases;
    bases.reserve(static_cast<std::size_t>(count));
    for (gint i = 0; i < count; ++i) bases.emplace_back(paths[i]);
    g_strfreev(paths);
    return icon_file_in(bases, name) && gtk_icon_theme_has_icon(theme, name.c_str()) == TRUE;
}

namespace {

// The embedded icon's pixels are read as the window is realized (on X11
// its icon property is built from them then) and again only when a dialog
// is: given back after, they do not stay resident, 350 KiB, for the whole
// run. A later read pages them in again from the program's file.
void give_back_icon_pixels(std::span<const EmbeddedRgbaImage> icons) {
    for (const EmbeddedRgbaImage& icon : icons) posix::drop_resident_pages(icon.rgba);
}

// The window's icon and, through the default icon, that of every dialog:
// the themed icon the package installs, in every size the desktop asks for,
// and where no theme has it (a build tree, an unpacked program) the
// embedded one, in the usual sizes from 16 to 256 so a switcher or a scale
// of 2 is offered sharp pixels instead of stretching one size. Its pixbufs
// are laid over the embedded pixels, which the toolkit only reads: one over
// a GBytes would have its pixels copied out at their first read.
void apply_window_icon(GtkWindow* window, std::span<const EmbeddedRgbaImage> sizes) {
    const std::string name(program_identity().name);
    if (icon_theme_has_icon(name)) {
        gtk_window_set_icon_name(window, name.c_str());
        gtk_window_set_default_icon_name(name.c_str());
        return;
    }
    GList* list = nullptr;
    for (const EmbeddedRgbaImage& icon : sizes) {
        if (icon.width == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) continue;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        if (pixbuf != nullptr) list = g_list_append(list, pixbuf);
    }
    if (list == nullptr) return;
    gtk_window_set_icon_list(window, list);
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
    using Icons = std::span<const EmbeddedRgbaImage>;
    if (gtk_widget_get_realized(GTK_WIDGET(window))) {
        give_back_icon_pixels(sizes);
        return;
    }
    g_signal_connect_data(
        window, "realize",
        G_CALLBACK(+[](GtkWidget*, gpointer icons) { give_back_icon_pixels(*static_cast<Icons*>(icons)); }),
        new Icons(sizes), +[](gpointer icons, GClosure*) { delete static_cast<Icons*>(icons); }, G_CONNECT_AFTER);
}

bool starts_with_own_origin(const char* uri) { return uri != nullptr && is_own_page_uri(uri); }

// What a frame may show besides our own pages: the loopback backend's pages
// and the documents they make themselves. Whether a navigation is a frame's
// is known only once its answer comes (the response policy), and about:
// documents have no answer: only a srcdoc, which is a frame's by nature,
// passes; an about:blank of the top-level document would replace the
// interface.
bool is_frame_document_uri(std::string_view uri) {
    return uri.starts_with("http://localhost:") || uri.starts_with("http://127.0.0.1:") ||
           uri.starts_with("about:srcdoc") || uri.starts_with("blob:") || uri.starts_with("data:");
}

// WebKit says which frame a navigation is for only at its answer, and by
// then a top-level navigation has already stopped every load of the
// document, the bridge's calls and its request for events among them. So
// the window asks the page first, in a script world of its own that the
// page's scripts cannot reach: a document without frames can only be
// navigating itself, and neither can a link its own document was just
// clicked on (unless the link names a frame).
constexpr const char* clicked_link_recorder = R"JS(addEventListener("click", (event) => {
  const link = event.target instanceof Element ? event.target.closest("a[href], area[href]") : null;
  window.quonLumoraClickedLink = link && typeof link.href === "string"
    ? { href: link.href, target: link.target.toLowerCase(), at: performance.now() } : null;
}, true);)JS";

std::string own_navigation_question(const std::string& uri, bool link_clicked) {
    return "(() => {\n"
           "  const link = window.quonLumoraClickedLink;\n"
           "  window.quonLumoraClickedLink = null;\n"
           "  if (" +
           std::string(link_clicked ? "true" : "false") + " && link && link.href === " + Json(uri).dump() +
           " && performance.now() - link.at < 10000 && [\"\", \"_self\", \"_top\", \"_parent\"].includes(link.target))"
           " return true;\n"
           "  return window.length === 0 && document.querySelector(\"iframe, frame, object, embed\") === null;\n"
           "})()";
}

MonitorInfo describe_monitor(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    MonitorInfo info;
    if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
    info.size = {static_cast<std::uint32_t>(geometry.width * scale),
                 static_cast<std::uint32_t>(geometry.height * scale)};
    info.position = {geometry.x * scale, geometry.y * scale};
    info.work_area_size = {static_cast<std::uint32_t>(work.width * scale),
                           static_cast<std::uint32_t>(work.height * scale)};
    info.work_area_position = {work.x * scale, work.y * scale};
    info.scale_factor = scale;
    return info;
}

GdkWindowEdge edge_of(ResizeDirection direction) {
    switch (direction) {
        case ResizeDirection::East: return GDK_WINDOW_EDGE_EAST;
        case ResizeDirection::North: return GDK_WINDOW_EDGE_NORTH;
        case ResizeDirection::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeDirection::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeDirection::South: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeDirection::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ResizeDirection::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeDirection::West: return GDK_WINDOW_EDGE_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

struct PointerAt {
    int x = 0;
    int y = 0;
    guint32 time = GDK_CURRENT_TIME;
};

Result<PointerAt> pointer_position(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
    if (pointer == nullptr) return fail("no pointer to drag the window with");
    PointerAt at;
    gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    at.time = gtk_get_current_event_time();
    return at;
}


}  // namespace

GtkAppWindow::GtkAppWindow(GtkPlatform& platform, const WindowConfig& config, WebKitWebContext* web_context)
    : platform_(platform), label_(config.label), start_url_(config.url), resizable_(config.resizable) {
    // A reference of our own: the pointer stays good until this window goes,
    // whatever GTK does with the widget.
    window_ref_ = GObjectPtr<GtkWindow>::adopt(GTK_WINDOW(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    window_ = window_ref_.get();
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window_, config.decorations ? TRUE : FALSE);
    if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const char* own_pages[] = {"lumora://localhost/*", nullptr};
    g_autoptr(WebKitUserScript)
        bridge = webkit_user_script_new(platform.bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    // Scripts at document start run in the order they were added.
    g_autoptr(WebKitUserScript)
        global = webkit_user_script_new(global_object_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, global);
    g_autoptr(WebKitUserScript) clicked_links = webkit_user_script_new_for_world(
        clicked_link_recorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        window_script_world, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, clicked_links);
    g_autoptr(WebKitUserScript)
        notifications = webkit_user_script_new(notification_request_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, notifications);
    if (!platform.automation_script().empty()) {
        g_autoptr(WebKitUserScript) automation = webkit_user_script_new(
            platform.automation_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, own_pages, nullptr);
        webkit_user_content_manager_add_script(content, automation);
    }

    // The webview is the window's child: the window holds it.
    webview_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(webview_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The microphone, for the interface's voice input; who may use it is
    // decided per request (gtk_page_permissions.cpp).
    webkit_settings_set_enable_media_stream(settings, TRUE);
    engine::apply_view_settings(settings);
    // A page under automated checks records from WebKit's stand-in devices.
    if (!platform.automation_script().empty()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

    // A fixed-size window keeps its content at the configured size.
    if (!resizable_) {
        gtk_widget_set_size_request(GTK_WIDGET(webview_), static_cast<int>(config.width),
                                    static_cast<int>(config.height));
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
    gtk_widget_show(GTK_WIDGET(webview_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkAppWindow::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkAppWindow::on_window_state), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkAppWindow::on_focus_in), this);
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(&GtkAppWindow::on_decide_policy), this);
    g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(&GtkAppWindow::on_web_process_terminated), this);
    connect_file_drops();
    connect_page_window_events();
    connect_page_permissions();
    gtk_widget_realize(GTK_WIDGET(window_));
    shown_at_load_ = config.visible;
}

namespace {

// The idle source that decides a drag's leave, kept on the webview so that
// the window removes it as it goes (~GtkAppWindow).
constexpr const char* drag_leave_idle_key = "quon-lumora-drag-leave-idle";

}  // namespace

GtkAppWindow::~GtkAppWindow() {
    g_cancellable_cancel(page_questions_.get());
    event_request_.reset();
    if (microphone_dialog_ != nullptr) {
        g_signal_handlers_disconnect_by_data(microphone_dialog_, this);
        gtk_widget_destroy(microphone_dialog_);
    }
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(webview_, this);
        // A drag's leave still to be decided would find the window gone.
        g_object_set_data(G_OBJECT(webview_), drag_leave_idle_key, nullptr);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

void GtkAppWindow::load_start_page() {
    expect_window_thread(__func__);
    std::string path = start_url_;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    webkit_web_view_load_uri(webview_, (std::string(page_origin) + path).c_str());
    // The icon once the page is on its way: finding it in the icon theme
    // takes a busy machine's milliseconds, which the page's first paint need not wait for. The
    // window is shown after it, so the desktop never shows it without.
    apply_window_icon(window_, platform_.context().default_window_icon);
    if (std::exchange(shown_at_load_, false)) gtk_widget_show(GTK_WIDGET(window_));
}

bool GtkAppWindow::shows_own_page() const {
    expect_window_thread(__func__);
    return starts_with_own_origin(webkit_web_view_get_uri(webview_));
}

void GtkAppWindow::deliver_event(const std::string& event, std::string payload_json) {
    expect_window_thread(__func__);
    hold_event(event, std::move(payload_json));
    hand_over_held_events();
}

void GtkAppWindow::hold_event(const std::string& event, std::string payload_json, std::size_t behind) {
    if (!shows_own_page()) return;
    if (waiting_events_.push(event, std::move(payload_json), behind)) {
        log::warn("Window {} holds more events than its page fetches; the oldest are dropped", label_);
    }
}

void GtkAppWindow::hand_over_held_events() {
    if (!event_request_ || waiting_events_.empty()) return;
    const auto request = std::move(event_request_);
    hand_over_events(request.get());
}

void GtkAppWindow::hand_over_events(WebKitURISchemeRequest* request) {
    if (const DroppedEvents dropped = waiting_events_.take_dropped(); dropped.count > 0) {
        log::warn("Window {}: {}", label_, dropped_events_text(dropped));
    }
    finish_ipc_json(request, waiting_events_.take_batch());
}

void GtkAppWindow::take_event_request(WebKitURISchemeRequest* request) {
    expect_window_thread(__func__);
    if (const auto replaced = std::move(event_request_)) finish_ipc_json(replaced.get(), "[]");
    if (!waiting_events_.empty()) {
        hand_over_events(request);
        return;
    }
    event_request_ = GObjectPtr<WebKitURISchemeRequest>::share(request);
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    if (self->platform_.hooks().window_event) self->platform_.hooks().window_event(*self, event);
    return event.close_prevented->load() ? TRUE : FALSE;
}

gboolean GtkAppWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

gboolean GtkAppWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    WindowEvent event;
    event.kind = WindowEventKind::Focused;
    event.focused = true;
    if (self->platform_.hooks().window_event) self->platform_.hooks().window_event(*self, event);
    return FALSE;
}

Result<WindowTheme> GtkAppWindow::theme() const {
    expect_window_thread(__func__);
    return platform_.theme();
}

Result<PhysicalPosition> GtkAppWindow::cursor_position() const {
    expect_window_thread(__func__);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("no pointer on this display");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
}

void GtkAppWindow::connect_page_window_events() {
    last_scale_ = scale();
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkAppWindow::on_configure), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkAppWindow::on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkAppWindow::on_scale_notify), this);
    g_signal_connect(webview_, "drag-motion", G_CALLBACK(&GtkAppWindow::on_drag_motion), this);
    g_signal_connect(webview_, "drag-leave", G_CALLBACK(&GtkAppWindow::on_drag_leave), this);
}

void GtkAppWindow::raise(const WindowEvent& event) {
    if (platform_.hooks().window_event) platform_.hooks().window_event(*this, event);
}

gboolean GtkAppWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    const int factor = self->scale();
    const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, configure->width) * factor),
                            static_cast<std::uint32_t>(std::max(0, configure->height) * factor)};
    const PhysicalPosition position{configure->x * factor, configure->y * factor};
    if (!self->last_size_ || self->last_size_->width != size.width || self->last_size_->height != size.height) {
        const bool first = !self->last_size_;
        self->last_size_ = size;
        if (!first) {
            WindowEvent event;
            event.kind = WindowEventKind::Resized;
            event.size = size;
            self->raise(event);
        }
    }
    if (!self->last_position_ || self->last_position_->x != position.x || self->last_position_->y != position.y) {
        const bool first = !self->last_position_;
        self->last_position_ = position;
        if (!first) {
            WindowEvent event;
            event.kind = WindowEventKind::Moved;
            event.position = position;
            self->raise(event);
        }
    }
    return FALSE;
}

gboolean GtkAppWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event;
    event.kind = WindowEventKind::Focused;
    event.focused = false;
    static_cast<GtkAppWindow*>(data)->raise(event);
    return FALSE;
}

void GtkAppWindow::on_scale_notify(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    const int factor = self->scale();
    if (factor == self->last_scale_) return;
    self->last_scale_ = factor;
    WindowEvent event;
    event.kind = WindowEventKind::ScaleFactorChanged;
    event.scale_factor = factor;
    if (auto size = self->inner_size()) event.size = *size;
    self->raise(event);
}

gboolean GtkAppWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                      gpointer data) {
    return static_cast<GtkAppWindow*>(data)->drag_moved(widget, context, x, y, time);
}

// GTK sends "drag-leave" right before "drag-drop" as well: decide once the
// drop, if any, has started. One pending decision serves every leave before
// it, as it looks at the drag as it then is.
void GtkAppWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (g_object_get_data(G_OBJECT(self->webview_), drag_leave_idle_key) != nullptr) return;
    const guint source = g_idle_add(
        [](gpointer pointer) -> gboolean {
            auto* window = static_cast<GtkAppWindow*>(pointer);
            // Ends now by itself: taken off without being removed.
            g_object_steal_data(G_OBJECT(window->webview_), drag_leave_idle_key);
            window->drag_left();
            return G_SOURCE_REMOVE;
        },
        self);
    g_object_set_data_full(G_OBJECT(self->webview_), drag_leave_idle_key, GUINT_TO_POINTER(source),
                           [](gpointer id) { g_source_remove(GPOINTER_TO_UINT(id)); });
}

// Documents come from our own scheme or from the loopback pages the policy
// admits for frames. Everything else is refused, and link clicks to the web
// go to the system's browser.
gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Only frames may show other documents: a top-level document of any
        // other scheme would replace the interface with a page that has no
        // bridge and no way back.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) return FALSE;
        const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string uri = raw == nullptr ? "" : raw;
        if (starts_with_own_origin(uri.c_str()) || self->is_crash_page(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        // A clicked link goes to the browser; what no browser opens (a
        // blob: or data: link) is refused like a script's navigation.
        if (uri != std::exchange(self->clicked_loopback_link_, std::string()) || !open_externally(uri)) {
            log::warn("Refused navigation of window {} to {}", self->label_, uri.substr(0, 200));
        }
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw_uri = webkit_uri_request_get_uri(request);
    const std::string uri = raw_uri == nullptr ? "" : raw_uri;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        (void)open_externally(uri);
        return TRUE;
    }
    // The error page is ours too, until the document leaves it.
    if (self->is_crash_page(uri)) return FALSE;
    self->crash_page_shown_ = false;
    if (starts_with_own_origin(uri.c_str())) return FALSE;
    const bool link_clicked = webkit_navigation_action_get_navigation_type(action) ==
                              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A srcdoc document is a frame's by nature.
    if (uri.starts_with("about:srcdoc")) return FALSE;
    // Frames of the loopback backend and the documents they make: the page
    // is asked first whether the navigation is its own.
    if (is_frame_document_uri(uri)) {
        self->ask_whether_own_navigation(decision, uri, link_clicked);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (link_clicked) {
        (void)open_externally(uri);
    } else {
        log::warn("Refused navigation of window {} to {}", self->label_, uri.substr(0, 200));
    }
    return TRUE;
}

namespace {

struct PageQuestion {
    std::function<void(PageAnswer)> then;
};

}  // namespace

void GtkAppWindow::ask_page(std::string_view script, std::function<void(PageAnswer)> then) {
    if (!page_questions_) page_questions_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    webkit_web_view_evaluate_javascript(
        webview_, script.data(), static_cast<gssize>(script.size()), window_script_world, nullptr,
        page_questions_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PageQuestion> question(static_cast<PageQuestion*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue)
                answer = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                question->then(PageAnswer::WindowGone);
                return;
            }
            question->then(answer == nullptr || jsc_value_to_boolean(answer) ? PageAnswer::Yes : PageAnswer::No);
        },
        new PageQuestion{std::move(then)});
}

void GtkAppWindow::ask_whether_own_navigation(WebKitPolicyDecision* decision, const std::string& uri,
                                              bool link_clicked) {
    ask_page(
        own_navigation_question(uri, link_clicked),
        [this, decision = GObjectPtr<WebKitPolicyDecision>::share(decision), uri, link_clicked](PageAnswer answer) {
            // The window went: nothing is left to navigate.
            if (answer == PageAnswer::WindowGone) {
                webkit_policy_decision_ignore(decision.get());
                return;
            }
            // A page that cannot answer has no frames to show anything in.
            decide_navigation(decision.get(), uri, link_clicked, answer == PageAnswer::Yes);
        });
}

void GtkAppWindow::decide_navigation(WebKitPolicyDecision* decision, const std::string& uri, bool link_clicked,
                                     bool own) {
    if (!own) {
        // Maybe a frame's: its answer says (the response policy), and a
        // link clicked in the top-level document goes to the browser then.
        if (link_clicked) clicked_loopback_link_ = uri;
        webkit_policy_decision_use(decision);
        return;
    }
    webkit_policy_decision_ignore(decision);
    // A clicked link goes to the browser; what no browser opens (a blob: or
    // data: link) is refused like a script's navigation.
    if (!link_clicked || !open_externally(uri)) {
        log::warn("Refused navigation of window {} to {}", label_, uri.substr(0, 200));
    }
}

namespace {

// A page whose process keeps ending would otherwise reload for ever.
constexpr std::size_t web_process_ends_before_giving_up = 3;
constexpr auto web_process_end_window = std::chrono::minutes(1);

const char* termination_reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded the memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was terminated";
    }
    return "an unknown reason";
}

}  // namespace

void GtkAppWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    const auto now = std::chrono::steady_clock::now();
    auto& ends = self->web_process_ends_;
    while (!ends.empty() && now - ends.front() > web_process_end_window) ends.pop_front();
    ends.push_back(now);
    // The bridge's request for events belonged to the document that went.
    self->event_request_.reset();
    if (ends.size() >= web_process_ends_before_giving_up) {
        log::error("The web process of window {} ended ({}), {} times within a minute; showing the error page",
                   self->label_, termination_reason_text(reason), ends.size());
        self->show_crash_page();
        return;
    }
    log::error("The web process of window {} ended ({}); loading the page again", self->label_,
               termination_reason_text(reason));
    self->load_start_page();
}

void GtkAppWindow::show_crash_page() {
    std::string start = start_url_;
    if (!start.starts_with('/')) start.insert(start.begin(), '/');
    const std::string target = Json(std::string(page_origin) + start).dump();
    // A page of its own, without the bridge: nothing on it can call the
    // shell. Its one button loads the interface again.
    const std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vireth Lumora</title>"
        "<style>body{font:15px system-ui,sans-serif;margin:0;display:flex;height:100vh;align-items:center;"
        "justify-content:center;background:#f4f4f5;color:#18181b}main{text-align:center;max-width:28em}"
        "button{font:inherit;padding:.5em 1.5em;margin-top:1em}</style></head><body><main>"
        "<h1>The interface stopped working</h1>"
        "<p>Its page ended several times in a row. Reload it to try again.</p>"
        "<button id=\"reload\" autofocus onclick='location.href=" +
        target + "'>Reload</button></main><script>document.getElementById('reload').focus()</script></body></html>";
    web_process_ends_.clear();
    crash_page_shown_ = true;
    webkit_web_view_load_html(webview_, html.c_str(), "about:blank");
    // A window never shown yet (a start by the login item) would hold the
    // page where nobody sees it; nothing else brings it back on its own.
    gtk_window_present(window_);
    // The keyboard goes to the page, whose one button has it.
    gtk_widget_grab_focus(GTK_WIDGET(webview_));
}

void GtkAppWindow::expect_window_thread([[maybe_unused]] const char* method) const {
#ifdef QUON_LUMORA_STRICT_DISCARDS
    if (!platform_.on_main_thread()) {
        std::fprintf(stderr, "window %s: %s called off the main thread\n", label_.c_str(), method);
        std::abort();
    }
#endif
}

int GtkAppWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

Status GtkAppWindow::show() {
    expect_window_thread(__func__);
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

Status GtkAppWindow::hide() {
    expect_window_thread(__func__);
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

Status GtkAppWindow::unminimize() {
    expect_window_thread(__func__);
    gtk_window_deiconify(window_);
    return {};
}

Status GtkAppWindow::set_focus() {
    expect_window_thread(__func__);
    gtk_window_present(window_);
    return {};
}

Result<bool> GtkAppWindow::is_visible() const {
    expect_window_thread(__func__);
    return gtk_widget_get_visible(GTK_WIDGET(window_)) == TRUE;
}

Result<bool> GtkAppWindow::is_minimized() const {
    expect_window_thread(__func__);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Status GtkAppWindow::set_resizable(bool resizable) {
    expect_window_thread(__func__);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    resizable_ = resizable;
    if (resizable) {
        apply_geometry_hints();
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(webview_), width, height);
    }
    gtk_window_set_resizable(window_, resizable ? TRUE : FALSE);
    gtk_window_resize(window_, width, height);
    return {};
}

Result<bool> GtkAppWindow::is_resizable() const {
    expect_window_thread(__func__);
    return gtk_window_get_resizable(window_) == TRUE;
}

void GtkAppWindow::apply_geometry_hints() {
    GdkGeometry geometry{};
    int mask = 0;
    if (constraints_.min_width || constraints_.min_height) {
        geometry.min_width = static_cast<int>(constraints_.min_width.value_or(1));
        geometry.min_height = static_cast<int>(constraints_.min_height.value_or(1));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (constraints_.max_width || constraints_.max_height) {
        geometry.max_width = static_cast<int>(constraints_.max_width.value_or(G_MAXINT16));
        geometry.max_height = static_cast<int>(constraints_.max_height.value_or(G_MAXINT16));
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
    // The content's own request must not hold the window larger than the
    // limits allow.
    gtk_widget_set_size_request(GTK_WIDGET(webview_), mask & GDK_HINT_MIN_SIZE ? geometry.min_width : 1,
                                mask & GDK_HINT_MIN_SIZE ? geometry.min_height : 1);
}

Status GtkAppWindow::set_size(WindowSize size) {
    expect_window_thread(__func__);
    const double divisor = size.physical ? scale() : 1;
    const int width = std::max(1, static_cast<int>(std::lround(size.width / divisor)));
    const int height = std::max(1, static_cast<int>(std::lround(size.height / divisor)));
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(webview_), width, height);
    gtk_window_resize(window_, width, height);
    return {};
}

Status GtkAppWindow::set_size_constraints(SizeConstraints constraints) {
    expect_window_thread(__func__);
    constraints_ = constraints;
    if (resizable_) apply_geometry_hints();
    return {};
}

Status GtkAppWindow::set_position(WindowPosition position) {
    expect_window_thread(__func__);
    const double divisor = position.physical ? scale() : 1;
    gtk_window_move(window_, static_cast<int>(std::lround(position.x / divisor)),
                    static_cast<int>(std::lround(position.y / divisor)));
    return {};
}

Status GtkAppWindow::center() {
    expect_window_thread(__func__);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                         : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return fail("no monitor to centre the window on");
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    gtk_window_move(window_, work.x + std::max(0, (work.width - width) / 2),
                    work.y + std::max(0, (work.height - height) / 2));
    return {};
}

Result<double> GtkAppWindow::scale_factor() const {
    expect_window_thread(__func__);
    return static_cast<double>(scale());
}

Result<PhysicalSize> GtkAppWindow::inner_size() const {
    expect_window_thread(__func__);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale()), static_cast<std::uint32_t>(height * scale())};
}

Result<PhysicalSize> GtkAppWindow::outer_size() const {
    expect_window_thread(__func__);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window_))) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale()),
                        static_cast<std::uint32_t>(frame.height * scale())};
}

Result<PhysicalPosition> GtkAppWindow::inner_position() const {
    expect_window_thread(__func__);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    int x = 0;
    int y = 0;
    if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_))) {
        gdk_window_get_origin(gdk, &x, &y);
    } else {
        gtk_window_get_position(window_, &x, &y);
    }
    return PhysicalPosition{x * scale(), y * scale()};
}

Result<PhysicalPosition> GtkAppWindow::outer_position() const {
    expect_window_thread(__func__);
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
}

Result<bool> GtkAppWindow::is_maximized() const {
    expect_window_thread(__func__);
    return maximized_;
}

Result<bool> GtkAppWindow::is_fullscreen() const {
    expect_window_thread(__func__);
    return fullscreen_;
}

Result<bool> GtkAppWindow::is_focused() const {
    expect_window_thread(__func__);
    return gtk_window_is_active(window_) == TRUE;
}

Result<std::optional<MonitorInfo>> GtkAppWindow::current_monitor() const {
    expect_window_thread(__func__);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) return primary_monitor();
    return std::optional<MonitorInfo>(describe_monitor(monitor));
}

Result<std::optional<MonitorInfo>> GtkAppWindow::primary_monitor() const {
    expect_window_thread(__func__);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::optional<MonitorInfo>{};
    return std::optional<MonitorInfo>(describe_monitor(monitor));
}

Status GtkAppWindow::set_theme(std::optional<WindowTheme> theme) {
    expect_window_thread(__func__);
    platform_.choose_theme(theme);
    return {};
}

Status GtkAppWindow::minimize() {
    expect_window_thread(__func__);
    gtk_window_iconify(window_);
    return {};
}

Status GtkAppWindow::toggle_maximize() {
    expect_window_thread(__func__);
    if (maximized_) {
        gtk_window_unmaximize(window_);
    } else {
        gtk_window_maximize(window_);
    }
    return {};
}

Status GtkAppWindow::close() {
    expect_window_thread(__func__);
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    if (platform_.hooks().window_event) platform_.hooks().window_event(*this, event);
    // Window "main" lives as long as the program: a close nobody kept only
    // hides it.
    if (!event.close_prevented->load()) gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

Status GtkAppWindow::start_dragging() {
    expect_window_thread(__func__);
    QL_TRY_ASSIGN(const auto at, pointer_position(window_));
    gtk_window_begin_move_drag(window_, 1, at.x, at.y, at.time);
    return {};
}

Status GtkAppWindow::start_resize_dragging(ResizeDirection direction) {
    expect_window_thread(__func__);
    QL_TRY_ASSIGN(const auto at, pointer_position(window_));
    gtk_window_begin_resize_drag(window_, edge_of(direction), 1, at.x, at.y, at.time);
    return {};
}

Status GtkAppWindow::set_zoom(double factor) {
    expect_window_thread(__func__);
    webkit_web_view_set_zoom_level(webview_, factor);
    return {};
}

}  // namespace quon_lumora::platform::gtk
