// The webview-window framework as the shell's modules see it: an application
// builder with ordered plug-ins, a type-keyed registry of shared state, the
// IPC handler, the set-up, window-event and run-event hooks, events to the
// page, and window "main". What a platform implements is in platform.hpp,
// the core both platforms share in app_core.hpp. Modules include these
// headers only, never a toolkit header.
#pragma once

#include "base/result.hpp"
#include "platform/framework/facilities.hpp"
#include "platform/framework/runtime.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quon_lumora::platform {


using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// IPC

struct NoPayload {
    bool operator==(const NoPayload&) const = default;
};

// What a call carries: nothing, a JSON value (normally an object keyed by the
// camelCase argument names) or raw bytes.
using Payload = std::variant<NoPayload, Json, Bytes>;

struct IpcRequest {
    std::string command;
    Payload payload;
    // Header names are lower-cased by the platform.
    std::vector<std::pair<std::string, std::string>> headers;
    // The label of the window whose webview sent the call. Platforms take it
    // from the webview that carried the call, never from the page.
    std::string window = "main";

    const std::string* header(std::string_view name) const;
};

// A success is a JSON value or raw bytes; a failure is its text.
using IpcReply = std::variant<Json, Bytes>;
using IpcAnswer = Result<IpcReply>;

// Answers one call exactly once; later answers are ignored. A responder
// dropped without an answer answers an error, so no caller waits forever.
class Responder {
public:
    using Sink = std::function<void(IpcAnswer)>;

    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void respond(IpcAnswer answer);
    bool answered() const { return !sink_; }

private:
    Sink sink_;
};

struct Invocation {
    IpcRequest request;
    Responder responder;
};

class AppHandle;

// The application's command handler: returns false, leaving the invocation
// untouched, when it does not know the command.
using IpcHandler = std::function<bool(const AppHandle&, Invocation&)>;

// ---------------------------------------------------------------------------
// Application context (built once at start-up, before the builder runs)

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";
    double width = 800;
    double height = 600;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool drag_drop = true;
    bool decorations = true;
    bool hidden_title = false;
    bool overlay_title_bar = false;
    double traffic_light_x = 0;
    double traffic_light_y = 0;
};

// The served web interface: looks up the decompressed bytes under a key.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // The script-hash sources the page server adds to a page's policy.
    virtual std::vector<std::string> page_script_hashes(std::string_view key) const = 0;
};

// The access tables for framework and plug-in commands of the page.
class CommandAccess {
public:
    virtual ~CommandAccess() = default;
    // Whether `command` ("plugin:window|show") may run for a call from the
    // local content of `window`.
    virtual bool allows(std::string_view command, std::string_view window) const = 0;
    // Whether the scopes of the grants that allow `command` for `window`
    // admit opening `url`.
    virtual bool allows_url(std::string_view command, std::string_view window, std::string_view url) const {
        (void)command, (void)window, (void)url;
        return false;
    }
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string description;
    std::vector<WindowConfig> windows;
    std::optional<std::string> csp;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    std::shared_ptr<const AssetProvider> assets;
    std::shared_ptr<const CommandAccess> access;
    // The icon of every window and dialog of the application, in each size
    // it is offered in, the smallest first.
    std::vector<EmbeddedRgbaImage> default_window_icon;
};

// ---------------------------------------------------------------------------
// Windows and events

// Geometry as the page's window commands speak it: sizes and positions are
// logical (device-independent) or physical pixels.
struct WindowSize {
    double width = 0;
    double height = 0;
    bool physical = false;
};
struct WindowPosition {
    double x = 0;
    double y = 0;
    bool physical = false;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
// Logical limits; none means unlimited.
struct SizeConstraints {
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
};
struct MonitorInfo {
    std::optional<std::string> name;
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalSize work_area_size;
    PhysicalPosition work_area_position;
    double scale_factor = 1;
};
enum class WindowTheme { Light, Dark };
enum class ResizeDirection { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

// The text of a window operation a platform does not offer.
inline std::string window_unsupported_text() { return "not supported on this platform"; }

class Window {
public:
    virtual ~Window() = default;

    // The shell's needs of a window beyond showing it: the current address
    // of its page, resetting a saved permission of an origin (main thread;
    // `done` is called exactly once), and the geometry the window-state file
    // keeps. Platforms override what they offer.
    virtual Result<std::string> url() const { return fail(facility_unsupported_text()); }
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink the overrides keep; a const reference would copy
    virtual void reset_permission(const std::string& origin, std::function<void(Status)> done) {
        (void)origin;
        done({});
    }
    // Forgets the user's microphone answer for the window's own page, where
    // the platform keeps one (main thread).
    virtual void forget_microphone_answer() {}
    virtual Result<WindowGeometry> geometry() const { return fail(facility_unsupported_text()); }
    virtual Status apply_geometry(const WindowGeometry& geometry, GeometryParts parts) {
        (void)geometry;
        (void)parts;
        return fail(facility_unsupported_text());
    }
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_minimized() const = 0;

    // The window component's commands for the page. A platform overrides
    // what it offers; the rest answer `window_unsupported_text()`.
    virtual Status set_resizable(bool) { return fail(window_unsupported_text()); }
    virtual Result<bool> is_resizable() const { return fail(window_unsupported_text()); }
    virtual Status set_size(WindowSize) { return fail(window_unsupported_text()); }
    virtual Status set_size_constraints(SizeConstraints) { return fail(window_unsupported_text()); }
    virtual Status set_position(WindowPosition) { return fail(window_unsupported_text()); }
    virtual Status center() { return fail(window_unsupported_text()); }
    virtual Result<double> scale_factor() const { return fail(window_unsupported_text()); }
    virtual Result<PhysicalSize> inner_size() const { return fail(window_unsupported_text()); }
    virtual Result<PhysicalSize> outer_size() const { return fail(window_unsupported_text()); }
    virtual Result<PhysicalPosition> inner_position() const { return fail(window_unsupported_text()); }
    virtual Result<PhysicalPosition> outer_position() const { return fail(window_unsupported_text()); }
    virtual Result<bool> is_maximized() const { return fail(window_unsupported_text()); }
    virtual Result<bool> is_fullscreen() const { return fail(window_unsupported_text()); }
    virtual Result<bool> is_focused() const { return fail(window_unsupported_text()); }
    virtual Result<std::optional<MonitorInfo>> current_monitor() const { return fail(window_unsupported_text()); }
    virtual Result<std::optional<MonitorInfo>> primary_monitor() const { return fail(window_unsupported_text()); }
    virtual Status set_theme(std::optional<WindowTheme>) { return fail(window_unsupported_text()); }
    virtual Status minimize() { return fail(window_unsupported_text()); }
    virtual Status toggle_maximize() { return fail(window_unsupported_text()); }
    // Asks to close, as the close button does: the window-event hook sees
    // CloseRequested and may keep the window.
    virtual Status close() { return fail(window_unsupported_text()); }
    virtual Status start_dragging() { return fail(window_unsupported_text()); }
    virtual Status start_resize_dragging(ResizeDirection) { return fail(window_unsupported_text()); }
    // The webview's zoom factor (1 = 100 %).
    virtual Status set_zoom(double) { return fail(window_unsupported_text()); }
    // The page's theme queries: the window's theme (the desktop's when the
    // page set none) and the pointer's position on the screen.
    virtual Result<WindowTheme> theme() const { return WindowTheme::Light; }
    virtual Result<PhysicalPosition> cursor_position() const { return fail(window_unsupported_text()); }
};

enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Focused,
    Resized,
    Moved,
    DragEnter,
    DragOver,
    DragDrop,
    DragLeave,
    ScaleFactorChanged,
    Other,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    std::vector<std::filesystem::path> paths;  // DragEnter, DragDrop
    bool focused = false;                      // Focused
    PhysicalSize size;                         // Resized, ScaleFactorChanged (the new inner size)
    PhysicalPosition position;                 // Moved; Drag*: the pointer in the window
    double scale_factor = 1;                   // ScaleFactorChanged
    // CloseRequested: a hook that calls `prevent_close` keeps the window.
    std::shared_ptr<std::atomic<bool>> close_prevented = std::make_shared<std::atomic<bool>>(false);
    void prevent_close() const { close_prevented->store(true); }
};

enum class RunEventKind { Ready, Reopen, Exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    bool has_visible_windows = false;  // Reopen
    int exit_code = 0;                 // Exit
};

// ---------------------------------------------------------------------------
// Per-user folders, resolved the XDG way on Linux

struct Paths {
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> config_dir;  // $XDG_CONFIG_HOME or ~/.config
    std::optional<std::filesystem::path> cache_dir;   // $XDG_CACHE_HOME or ~/.cache
    std::optional<std::filesystem::path> downloads_dir;
    std::optional<std::filesystem::path> launch_agents_dir;  // ~/Library/LaunchAgents
    std::filesystem::path resource_dir;
    std::filesystem::path executable;
    std::filesystem::path runtime_dir;  // single-instance lock and socket

    static Paths resolve(const std::string& identifier);
};

// The folder of the bundled resources at start, as resource_folders.hpp
// chooses it.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// A bundled resource ("install.sh", "backend-wheel") in the resource folder
// chosen now (resource_folders.hpp); an error that says where a backend
// comes from when it is not there.
Result<std::filesystem::path> resolve_resource(const Paths& paths, std::string_view name);

// ---------------------------------------------------------------------------
// File dialogs

enum class FileDialogKind { OpenFile, OpenFolder, Save };

// One filter: a name and extensions without the dot ("gguf"), matched in
// any letter case.
struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogSpec {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::string title;
    std::vector<FileDialogFilter> filters;
    // Save: the proposed file name.
    std::string default_name;
};

// The item the user chose: a local path, or a location the platform could
// not name as one (its URI).
struct FileDialogSelection {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::string value;
};

// Called at most once: with the selection, or with none when the user
// cancelled. A dialog that ends without an answer drops the callback
// uncalled, which is how a waiting caller learns that it closed.
using FileDialogCallback = std::function<void(std::optional<FileDialogSelection>)>;

class Platform;
class AppCore;

// ---------------------------------------------------------------------------
// The handle every module, hook and command body receives

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Shared state by type. `state` stops the program, naming the type, when
    // the type was never registered: that is a programming error.
    template <class T>
    std::shared_ptr<T> state() const;
    template <class T>
    std::shared_ptr<T> try_state() const;
    // Registers shared state after the build (the tray's, at set-up).
    template <class T>
    void manage_state(std::shared_ptr<T> value) const;

    void emit(std::string_view event, const Json& payload) const;
    Window* get_window(std::string_view label) const;
    // Runs `task` on the main thread.
    void post(Task task) const;
    bool on_main_thread() const;
    // Ends the event loop: the run-event callback sees Exit, then the process
    // exits with `code`.
    void exit(int code) const;
    // Like exit(0), but the program starts again after the exit clean-up.
    void restart() const;

    Runtime& runtime() const;
    const Paths& paths() const;
    const AppContext& context() const;
    Platform& platform() const;
    const std::vector<std::string>& args() const;

    // Framework commands ("plugin:component|command") of a plug-in.
    using FrameworkCommand = std::function<void(AppHandle&, Invocation&)>;
    void register_framework_command(std::string key, FrameworkCommand command) const;
    // A plug-in's exit clean-up: runs when the event loop has ended, after
    // the run-event callback and before the process exits, in the order
    // registered.
    void on_exit(std::function<void(AppHandle&)> step) const;

    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    std::shared_ptr<void> find_state(std::type_index type) const;
    void insert_state(std::type_index type, std::shared_ptr<void> value, const char* mangled) const;
    [[noreturn]] void missing_state(const char* mangled) const;

    std::shared_ptr<AppCore> core_;
};

using SetupHook = std::function<Status(AppHandle&)>;
using WindowEventHook = std::function<void(AppHandle&, Window&, const WindowEvent&)>;
using RunEventCallback = std::function<void(AppHandle&, const RunEvent&)>;

struct Plugin {
    std::string name;
    // Runs while the application is built, in registration order; the first
    // failure makes the build fail.
    std::function<Status(AppHandle&)> setup;
};

// Registry of shared state keyed by type.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        insert(typeid(T), std::static_pointer_cast<void>(std::move(value)), typeid(T).name());
    }
    void insert(std::type_index type, std::shared_ptr<void> value, const char* mangled);
    std::shared_ptr<void> find(std::type_index type) const;
    // Type names in registration order, for tests and diagnostics.
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
    std::vector<std::string> order_;
};

std::string demangle(const char* mangled);

class App;

class Builder {
public:
    explicit Builder(std::unique_ptr<Platform> platform, std::vector<std::string> args = {});

    Builder& plugin(Plugin plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_->manage<T>(std::move(value));
        return *this;
    }
    Builder& invoke_handler(IpcHandler handler);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);

    const std::vector<std::string>& plugin_names() const { return plugin_names_; }

    Result<App> build(AppContext context);

private:
    std::unique_ptr<Platform> platform_;
    std::vector<std::string> args_;
    std::vector<Plugin> plugins_;
    std::vector<std::string> plugin_names_;
    std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
    IpcHandler handler_;
    SetupHook setup_;
    WindowEventHook window_event_;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    AppHandle handle() const { return AppHandle(core_); }
    // Runs the event loop; never returns. When the loop ends the callback
    // sees Exit, then the process exits with the loop's exit code.
    [[noreturn]] void run(const RunEventCallback& callback);

private:
    std::shared_ptr<AppCore> core_;
};

// --- the opener ----------------------------------------------------------------

// The argument the opener receives for a local path: the absolute path, so
// that a name such as "-x" can never be read as one of its options.
Result<std::string> opener_argument_for(const std::filesystem::path& path);

// The folder a reveal opens when nothing can select the item: a folder
// itself, else the folder that holds it.
std::filesystem::path folder_to_reveal(const std::filesystem::path& path);

// Runs `xdg-open` with one argument. Without `wait` it returns once the
// opener is started (it is reaped in the background). With `wait` it waits
// that long for the opener's own exit and answers its failure ("xdg-open
// exited with status 3": no handler for the link); an opener still running
// then has handed the link over and counts as a success.
Status run_opener(const std::string& argument, std::optional<std::chrono::milliseconds> wait = std::nullopt);

// How long `open_url` waits for the opener off the main thread.
inline constexpr std::chrono::milliseconds opener_wait_limit{10000};

// The text a call for an unknown command is answered with.
std::string command_not_found(std::string_view name);


template <class T>
std::shared_ptr<T> AppHandle::try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
}

template <class T>
void AppHandle::manage_state(std::shared_ptr<T> value) const {
    insert_state(typeid(T), std::static_pointer_cast<void>(std::move(value)), typeid(T).name());
}

template <class T>
std::shared_ptr<T> AppHandle::state() const {
    auto found = find_state(typeid(T));
    if (!found) missing_state(typeid(T).name());
    return std::static_pointer_cast<T>(found);
}

}  // namespace quon_lumora::platform
