// What a platform implements: the event loop, the windows, events to the
// page and the desktop around the window. GTK/WebKitGTK and the headless
// platform (JSON lines on stdin/stdout) implement it; modules call it
// through `AppHandle::platform()`.
#pragma once

#include "platform/framework/app.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::platform {

// The exit status of a run whose set-up hook failed: the status of any
// start-up that fails before the program is up.
inline constexpr int setup_failure_exit_code = 101;

// Callbacks from the platform into the framework core. All run on the main
// thread.
struct PlatformHooks {
    // The loop is running and the windows exist: run the set-up hook. Its
    // failure has been reported (logged and printed on standard error) when
    // this returns it; the platform then ends the loop, before any queued
    // task runs, with setup_failure_exit_code.
    std::function<Status()> ready;
    std::function<void(Invocation)> ipc;
    std::function<void(Window&, const WindowEvent&)> window_event;
    std::function<void(const RunEvent&)> run_event;
    // The system hands the running application links of its URL schemes.
    std::function<void(const std::vector<std::string>& links)> open_links;
};

class Platform {
public:
    virtual ~Platform() = default;

    // The URL opener's "open" for a local path: shows it in the file manager
    // (by default `xdg-open` with the absolute path as its one argument,
    // never a shell line) and does not wait for the opener to finish. Any
    // thread.
    virtual Status open_path(const std::filesystem::path& path);
    // The opener's "open -R": shows `path` selected in the file manager. By
    // default it opens the folder that holds it (a folder opens itself).
    // Main thread.
    virtual Status reveal_path(const std::filesystem::path& path);

    virtual std::string_view name() const = 0;
    // Runs the event loop: creates the windows of the context (hidden ones
    // stay hidden), calls `hooks.ready`, dispatches until an exit request or
    // the platform's own end, then returns the exit code. A failed set-up
    // hook (`hooks.ready`) ends the loop with setup_failure_exit_code; the
    // run-event Exit callback and the exit steps then run as after any end.
    virtual int run(const AppContext& context, PlatformHooks hooks) = 0;
    // Thread-safe: queues `task` for the main thread.
    virtual void post(Task task) = 0;
    virtual bool on_main_thread() const = 0;
    // Thread-safe: ends the loop with `code`.
    virtual void request_exit(int code) = 0;
    // Thread-safe: delivers an event to every page.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    virtual Window* window(std::string_view label) = 0;

    // --- the desktop around the window ---------------------------------------
    // Main thread unless said otherwise.

    virtual Status set_activation_policy(ActivationPolicy policy) {
        (void)policy;
        return {};
    }
    // Whether closing the window may keep the program in the tray, as the
    // user chooses (Linux); elsewhere a close always hides the window.
    virtual bool close_to_tray_is_configurable() const { return false; }
    // The platform's default application menu; its first entry is the
    // application submenu, whose last item is the system's Quit.
    virtual Menu default_app_menu(const AppContext& context);
    // Installs the application menu; `on_event` receives the ids of its
    // items. A platform without an application menu keeps the accelerators.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual Status set_app_menu(Menu menu, MenuEventHandler on_event) {
        (void)menu;
        (void)on_event;
        return {};
    }
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) {
        (void)spec;
        return fail(facility_unsupported_text());
    }
    // Any thread except the main one: shows the dialog and blocks until it
    // is answered; true when the OK button was chosen.
    virtual Result<bool> show_message_dialog(const MessageDialogSpec& spec) {
        (void)spec;
        return fail(facility_unsupported_text());
    }
    // Any thread: shows a file dialog on the main thread and returns at once;
    // `done` runs on a thread of the platform's choosing (see
    // FileDialogCallback). Without dialogs the callback is dropped uncalled.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual void show_file_dialog(FileDialogSpec spec, FileDialogCallback done) {
        (void)spec;
        (void)done;
    }
    // The system's request to terminate the application (an external quit).
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual TerminateInterception intercept_terminate_request(TerminateHandler handler) {
        (void)handler;
        return TerminateInterception::NoDelegate;
    }
    // The later answer to a request answered `Later`.
    virtual Status reply_to_termination_request(bool terminate) {
        (void)terminate;
        return fail(facility_unsupported_text());
    }
    // The login item.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual void configure_autostart(AutostartConfig config) { (void)config; }
    virtual Result<bool> autostart_is_enabled() { return fail(facility_unsupported_text()); }
    virtual Status autostart_enable() { return fail(facility_unsupported_text()); }
    virtual Status autostart_disable() { return fail(facility_unsupported_text()); }

    // The URL opener: hands a link to the system's default handler.
    virtual Status open_url(const std::string& url) {
        (void)url;
        return fail(facility_unsupported_text());
    }
    // The clipboard.
    virtual Status clipboard_write_text(const std::string& text) {
        (void)text;
        return fail(facility_unsupported_text());
    }
    virtual Result<RgbaImage> clipboard_read_image() { return fail(facility_unsupported_text()); }
    // The local paths of the files copied to the clipboard, in its order.
    virtual Result<std::vector<std::string>> clipboard_read_files() { return fail(facility_unsupported_text()); }
    // Whether the platform reads the clipboard's image as PNG bytes itself.
    virtual bool reads_clipboard_png() const { return false; }
    // The clipboard's image as PNG bytes, refused past `max_bytes`.
    virtual Result<Bytes> clipboard_read_png(std::size_t max_bytes) {
        (void)max_bytes;
        return fail(facility_unsupported_text());
    }

    // The desktop's notification service. Any thread.
    virtual Status show_notification(const NotificationSpec& spec) {
        (void)spec;
        return fail(facility_unsupported_text());
    }
    // Shows `menu` as a context menu over `window` at the pointer (or at
    // `at`, logical pixels in the window); `on_event` receives the chosen
    // item's id. Main thread.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual Status popup_menu(Menu menu, MenuEventHandler on_event, Window& window, std::optional<WindowPosition> at) {
        (void)menu;
        (void)on_event;
        (void)window;
        (void)at;
        return fail(facility_unsupported_text());
    }
};

struct TestSwitches;

// Implemented by the platform the executable links; it keeps what it needs
// of `switches`.
std::unique_ptr<Platform> create_platform(int argc, char** argv, const TestSwitches& switches);

// What the program the platform makes is called and what it is; known
// without creating the platform (the answers to --help and --version).
struct ProgramIdentity {
    std::string_view name;     // the executable's and its manual page's name
    std::string_view summary;  // one line
    bool has_window = true;    // --hidden means something to it
};
ProgramIdentity program_identity();

}  // namespace quon_lumora::platform
