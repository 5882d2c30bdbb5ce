// The GTK 3 + WebKitGTK platform, shared by the files of this folder (window,
// page serving and IPC, and whatever else speaks GTK). Nothing outside
// src/platform/gtk/ includes this header.
#pragma once

#include "platform/framework/platform.hpp"
#include "platform/framework/test_switches.hpp"
#include "platform/gtk/gtk_bridge.hpp"
#include "platform/gtk/gtk_ipc_gate.hpp"
#include "platform/gtk/internal/gtk_bridge_bodies.hpp"
#include "platform/gtk/internal/gtk_event_buffer.hpp"
#include "platform/gtk/internal/gtk_owned.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quon_lumora::platform::gtk {

// The local path a file URI names: "file:///x" and "file://localhost/x";
// none for another host, another scheme, an escaped NUL or slash, or a
// relative name.
std::optional<std::string> local_path_of_uri(const char* uri);

// The session bus, looked up once; none without one.
GDBusConnection* session_bus();

// Hands a link to the system's opener, one argument, never through a shell;
// with `wait`, the opener's failure is the answer (see `run_opener`).
Status open_externally(const std::string& uri, std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Answers an IPC request with a JSON body, whole or as the pieces it is
// made of (which the answer takes over).
void finish_ipc_json(WebKitURISchemeRequest* request, std::string body);
void finish_ipc_json(WebKitURISchemeRequest* request, std::vector<std::string> pieces);

// Whether the desktop's icon theme has an icon of this name.
bool icon_theme_has_icon(const std::string& name);

class GtkPlatform;

// The script world in which a window asks its own page what the page's
// scripts must not answer for it (gtk_window.cpp).
inline constexpr const char* window_script_world = "quon-lumora-window";

// The answer to a yes-or-no question a window asks its page.
enum class PageAnswer { Yes, No, WindowGone };

// A page script for our own pages: Notification.requestPermission answers a
// decided permission as it stands (gtk_page_permissions.cpp).
const char* notification_request_script();

// A GtkMenu for a menu of the framework; `handler` receives the chosen
// item's id. gtk_shell.cpp.
GtkMenu* build_gtk_menu(const std::vector<MenuEntry>& entries, const std::shared_ptr<MenuEventHandler>& handler);

// A window of the application: a GtkWindow holding one WebKitWebView.
class GtkAppWindow final : public Window {
public:
    GtkAppWindow(GtkPlatform& platform, const WindowConfig& config, WebKitWebContext* web_context);
    ~GtkAppWindow() override;
    GtkAppWindow(const GtkAppWindow&) = delete;
    GtkAppWindow& operator=(const GtkAppWindow&) = delete;

    const std::string& label() const override { return label_; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimized() const override;

    Status set_resizable(bool resizable) override;
    Result<bool> is_resizable() const override;
    Status set_size(WindowSize size) override;
    Status set_size_constraints(SizeConstraints constraints) override;
    Status set_position(WindowPosition position) override;
    Status center() override;
    Result<double> scale_factor() const override;
    Result<PhysicalSize> inner_size() const override;
    Result<PhysicalSize> outer_size() const override;
    Result<PhysicalPosition> inner_position() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<bool> is_maximized() const override;
    Result<bool> is_fullscreen() const override;
    Result<bool> is_focused() const override;
    Result<std::optional<MonitorInfo>> current_monitor() const override;
    Result<std::optional<MonitorInfo>> primary_monitor() const override;
    Status set_theme(std::optional<WindowTheme> theme) override;
    Status minimize() override;
    Status toggle_maximize() override;
    Status close() override;
    Status start_dragging() override;
    Status start_resize_dragging(ResizeDirection direction) override;
    Status set_zoom(double factor) override;
    Result<WindowTheme> theme() const override;
    Result<PhysicalPosition> cursor_position() const override;

    // The page's permissions: gtk_page_permissions.cpp.
    void forget_microphone_answer() override;

    // gtk_window_state.cpp
    Result<std::string> url() const override;
    Result<WindowGeometry> geometry() const override;
    Status apply_geometry(const WindowGeometry& geometry, GeometryParts parts) override;

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* webview() const { return webview_; }

    // Loads the configured page from the page scheme.
    void load_start_page();
    // Hands one event to the page's bridge. Main thread.
    void deliver_event(const std::string& event, std::string payload_json);
    // The same in two steps, for many events at once: each is held, then
    // the bridge's open request (if any) is answered once with them all.
    // `behind`: the bytes of the events still on their way, which the
    // window keeps room for.
    void hold_event(const std::string& event, std::string payload_json, std::size_t behind = 0);
    void hand_over_held_events();
    // The bridge's request for events: answered at once with the events that
    // wait, else kept until the next one. It replaces a request kept before
    // (of a document that has gone), which is answered with no events.
    void take_event_request(WebKitURISchemeRequest* request);
    // Whether the top-level document currently shown is our own page.
    bool shows_own_page() const;

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    // Geometry, focus, scale and drags, told to the page: gtk_window.cpp.
    void connect_page_window_events();
    void raise(const WindowEvent& event);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale_notify(GObject*, GParamSpec*, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    // A navigation to what a frame may show: the page says, in a script
    // world of the window's own, whether it can only be the top-level
    // document's (refused before it starts) or may be a frame's (decided
    // at its answer). gtk_window.cpp.
    void ask_whether_own_navigation(WebKitPolicyDecision* decision, const std::string& uri, bool link_clicked);
    // Asks the page, in the window's script world (which the page's scripts
    // cannot reach), a question whose answer is true or false. A page that
    // cannot answer counts as yes: both questions are whether something may
    // be there that must not get what it asks for. WindowGone: the window
    // went before the answer came, and `then` must not touch it.
    // gtk_window.cpp.
    void ask_page(std::string_view script, std::function<void(PageAnswer)> then);
    void decide_navigation(WebKitPolicyDecision* decision, const std::string& uri, bool link_clicked, bool own);
    // The page's web process ended: the page loads again, unless it has
    // ended too often lately (gtk_window.cpp).
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    void show_crash_page();
    void connect_page_permissions();
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self);
    // A microphone request of the own page: refused when a frame the page
    // gave the microphone may be the one asking (WebKit does not say which
    // frame asks), else answered or asked. gtk_page_permissions.cpp.
    void check_microphone_request(WebKitPermissionRequest* request);
    void decide_microphone_request(WebKitPermissionRequest* request);
    void ask_for_microphone();
    void answer_microphone_requests(bool allowed);
    // Answers the bridge's request with every waiting event; none wait after.
    void hand_over_events(WebKitURISchemeRequest* request);
    // Files dropped on the window: gtk_intake.cpp.
    void connect_file_drops();
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                      gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    // A drag's motion and its leaving, told to the page: a drag of files
    // enters once its file list has arrived (gtk_intake.cpp).
    gboolean drag_moved(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time);
    void drag_left();
    void finish_drag_enter(std::vector<std::filesystem::path> paths);
    void apply_geometry_hints();
    int scale() const;
    // GTK and WebKit belong to the main thread: a build with the tests stops
    // at the first window call from anywhere else, so its GUI tests find it.
    void expect_window_thread(const char* method) const;

    GtkPlatform& platform_;
    std::string label_;
    std::string start_url_;
    GObjectPtr<GtkWindow> window_ref_;
    GtkWindow* window_ = nullptr;  // window_ref_'s
    WebKitWebView* webview_ = nullptr;
    bool resizable_ = true;
    // Shown once its start page is loading (load_start_page).
    bool shown_at_load_ = false;
    bool drop_requested_ = false;
    bool drag_inside_ = false;
    // The entering drag's file list was asked for and has not arrived; the
    // enter waits for it, a motion meanwhile is kept for after it.
    bool enter_data_requested_ = false;
    bool enter_pending_ = false;
    PhysicalPosition enter_position_;
    std::optional<PhysicalPosition> over_while_pending_;
    PhysicalPosition drop_position_;
    std::optional<PhysicalSize> last_size_;
    std::optional<PhysicalPosition> last_position_;
    int last_scale_ = 1;
    bool maximized_ = false;
    bool fullscreen_ = false;
    SizeConstraints constraints_;
    // A link to a loopback page, clicked: whether it loads in a frame is
    // known only once its answer comes; in the top-level document it goes
    // to the browser instead.
    std::string clicked_loopback_link_;
    // Cancels the questions to the page (navigations, the microphone) still
    // open when the window goes.
    GObjectPtr<GCancellable> page_questions_;
    // The error page is loaded or shown: its about:blank document passes.
    bool crash_page_shown_ = false;
    bool is_crash_page(std::string_view uri) const { return crash_page_shown_ && uri == "about:blank"; }
    // When the page's web process ended lately, oldest first.
    std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
    // The user's answer for the microphone, kept until the interface resets
    // it; the requests that wait while the dialog asks.
    std::optional<bool> microphone_answer_;
    std::vector<GObjectPtr<WebKitPermissionRequest>> waiting_microphone_requests_;
    GtkWidget* microphone_dialog_ = nullptr;
    // Events not yet fetched by the page, and the bridge's request that
    // waits for them.
    EventBuffer waiting_events_;
    GObjectPtr<WebKitURISchemeRequest> event_request_;
};

class GtkPlatform final : public Platform {
public:
    // Keeps what the platform does of a test build's `switches`.
    explicit GtkPlatform(const TestSwitches& switches = {});
    ~GtkPlatform() override;

    std::string_view name() const override { return "gtk"; }
    int run(const AppContext& context, PlatformHooks hooks) override;
    void post(Task task) override;
    bool on_main_thread() const override;
    void request_exit(int code) override;
    void emit(const std::string& event, const Json& payload) override;
    // Hands one event to every window's page. Main thread.
    void deliver(const std::string& event, std::string payload_json);
    // Hands the events other threads sent over, a share at a time.
    void deliver_posted_events();
    Window* window(std::string_view label) override;

    // The desktop around the window: gtk_shell.cpp and gtk_tray.cpp.
    Status set_activation_policy(ActivationPolicy policy) override;
    bool close_to_tray_is_configurable() const override { return true; }
    Status set_app_menu(Menu menu, MenuEventHandler on_event) override;
    Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) override;
    Result<bool> show_message_dialog(const MessageDialogSpec& spec) override;
    Status show_notification(const NotificationSpec& spec) override;
    Status popup_menu(Menu menu, MenuEventHandler on_event, Window& window, std::optional<WindowPosition> at) override;
    // GtkFileChooserNative: gtk_dialogs.cpp.
    void show_file_dialog(FileDialogSpec spec, FileDialogCallback done) override;
    // A quit of the desktop session (logout, shutdown) is the system's
    // terminate request: the program registers as a client of the session
    // manager (org.gnome.SessionManager) and answers its queries through
    // the handler. gtk_shell.cpp.
    TerminateInterception intercept_terminate_request(TerminateHandler handler) override;
    Status reply_to_termination_request(bool terminate) override;
    void on_session_signal(const std::string& member);
    void configure_autostart(AutostartConfig config) override;
    Result<bool> autostart_is_enabled() override;
    Status autostart_enable() override;
    Status autostart_disable() override;

    // The opener and the clipboard: gtk_intake.cpp.
    Status open_url(const std::string& url) override;
    // org.freedesktop.FileManager1 selects the item (a folder it opens);
    // without a file manager on the session bus, the folder opens.
    Status reveal_path(const std::filesystem::path& path) override;
    Status clipboard_write_text(const std::string& text) override;
    Result<RgbaImage> clipboard_read_image() override;
    Result<std::vector<std::string>> clipboard_read_files() override;
    bool reads_clipboard_png() const override { return true; }
    Result<Bytes> clipboard_read_png(std::size_t max_bytes) override;

    // The desktop's light or dark style, which the windows, their page and
    // the tray follow (gtk_appearance.cpp). Main thread.
    WindowTheme theme() const;
    // A theme of the page's choosing, or none to follow the desktop again.
    void choose_theme(std::optional<WindowTheme> theme);

    // The display went away (the X server ended, the session closed): the
    // loop can never run again, so the exit clean-up runs here, and the
    // process exits with status 1. Main thread; does not return.
    [[noreturn]] void display_lost(const char* why);

    // Main thread only, once `run` has started.
    PlatformHooks& hooks() { return hooks_; }
    const AppContext& context() const { return *context_; }
    GtkAppWindow* find_window(std::string_view label);
    GtkAppWindow* window_of(WebKitWebView* webview);
    // The bridge script every top-level page of ours receives first.
    const std::string& bridge_script() const { return bridge_script_; }
    // The process-wide secret the bridge sends with every IPC call, so that
    // frames without the bridge (any subframe) cannot call.
    const std::string& ipc_token() const { return ipc_token_; }
    // An extra script for automated checks of the page
    // (QUON_LUMORA_AUTOMATION_SCRIPT), empty when none is configured.
    const std::string& automation_script() const { return automation_script_; }
    // What automation answers the microphone dialog; empty, the user does.
    const std::string& permission_dialog_answer() const { return permission_dialog_answer_; }

private:
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    void serve_page(WebKitURISchemeRequest* request);
    void handle_ipc(WebKitURISchemeRequest* request);
    // Finishes `request` with the answer a command gives, on the main loop.
    Responder responder_for(WebKitURISchemeRequest* request);
    GObjectPtr<WebKitWebContext> create_web_context();

    std::thread::id main_thread_;
    PlatformHooks hooks_;
    const AppContext* context_ = nullptr;
    std::string bridge_script_;
    std::string ipc_token_;
    std::string automation_script_;
    std::size_t body_limit_ = max_request_body;
    // How long a worker waits for the opener: a test may choose, longer for
    // a slow fake's exit status, shorter to see an opener that goes on
    // running count as handed over.
    std::chrono::milliseconds opener_wait_ = opener_wait_limit;
    std::string permission_dialog_answer_;
    std::string file_dialog_answer_;
    // Outlives the windows, whose webviews use it.
    GObjectPtr<WebKitWebContext> web_context_;

    // The desktop's style (gtk_appearance.cpp). Main thread.
    void watch_appearance();
    void watch_portal(GDBusConnection* bus);
    void read_portal_colour_scheme(const char* method);
    WindowTheme system_theme() const;
    void apply_theme();
    // The Settings portal's colour scheme, none without a portal or a
    // preference; GTK's own dark preference, read before the window sets
    // it; the page's choice; what the windows were last given.
    std::optional<WindowTheme> portal_theme_;
    bool gtk_prefers_dark_ = false;
    std::optional<WindowTheme> chosen_theme_;
    std::optional<WindowTheme> applied_theme_;
    guint portal_subscription_ = 0;
    // The wait for the session bus, cancelled when the platform goes.
    GObjectPtr<GCancellable> bus_wait_;

    // Dialogs shown and not yet answered (gtk_dialogs.cpp). Main thread. The
    // exit closes them: their waiters then answer that the dialog closed at
    // once, where they would otherwise hold the exit until its bound.
    struct OpenDialog {
        GObject* dialog;
        bool native;  // a GtkNativeDialog, else a GtkWidget dialog
    };
    void track_dialog(GObject* dialog, bool native);
    void close_open_dialogs(bool destroy);
    static void dialog_gone(gpointer platform, GObject* dialog);
    std::vector<OpenDialog> open_dialogs_;

    // The session client (gtk_shell.cpp). Main thread.
    Status register_with_session();
    void answer_session(bool ok, const std::string& reason);
    void hold_session_end(const std::string& reason);
    void release_session_end();
    void session_ending(bool respond);
    TerminateHandler terminate_handler_;
    std::string session_client_path_;
    std::optional<guint32> session_inhibit_cookie_;
    bool session_reply_pending_ = false;

    std::mutex mutex_;
    std::optional<int> exit_code_;
    struct SourceUnref {
        void operator()(GSource* source) const { g_source_unref(source); }
    };
    // The source that quits the loop once the exit was asked for.
    std::unique_ptr<GSource, SourceUnref> exit_source_;
    std::map<std::string, std::unique_ptr<GtkAppWindow>, std::less<>> windows_;
    // Events sent from other threads, in their order, and whether a task to
    // hand them over is already on the main loop. They count towards the
    // bound of what waits for a page: a main loop that falls behind a flood
    // holds no more than a window would.
    std::mutex posted_events_mutex_;
    EventBuffer posted_events_;
    bool posted_events_task_ = false;
};

}  // namespace quon_lumora::platform::gtk
