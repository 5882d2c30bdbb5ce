// The headless platform: no window, IPC as JSON lines. Requests arrive one
// JSON object a line on standard input; answers and events leave one JSON
// object a line on standard output; logs go to standard error only. The
// protocol is described in PROTOCOL.md beside this file.
#pragma once

#include "platform/framework/platform.hpp"
#include "platform/framework/xdg_autostart.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quon_lumora::platform::headless {

// Where the headless windows say their page comes from.
inline constexpr const char* headless_page_origin = "lumora://localhost";

// The longest input line read; a longer one is dropped while it arrives.
inline constexpr std::size_t max_input_line_bytes = 16 * 1024 * 1024;

// Window "main" and any other window of the context, as a recorded state.
class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(const WindowConfig& config);

    const std::string& label() const override { return label_; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimized() const override;

    // The window component's commands, as a recorded state on a fixed
    // 1920x1080 monitor at scale 1.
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
    Status start_dragging() override;
    Status start_resize_dragging(ResizeDirection direction) override;
    Status set_zoom(double factor) override;
    Result<WindowTheme> theme() const override;
    Result<PhysicalPosition> cursor_position() const override;
    // As the close button: the platform asks the window-event hook.
    Status close() override;
    void on_close_requested(std::function<void()> handler) { close_requested_ = std::move(handler); }


    Result<std::string> url() const override;
    void reset_permission(const std::string& origin, std::function<void(Status)> done) override;
    Result<WindowGeometry> geometry() const override;
    Status apply_geometry(const WindowGeometry& geometry, GeometryParts parts) override;

    // What a user does to the window: move, resize, maximise, navigate.
    void update_from(const Json& line);
    // The window gains or loses the keyboard focus.
    void set_focused(bool focused);
    Json describe() const;

private:
    static MonitorInfo monitor();
    PhysicalSize clamped(double width, double height) const;

    std::string label_;
    mutable std::mutex mutex_;
    bool visible_;
    bool minimized_ = false;
    bool focused_ = false;
    std::string url_;
    bool decorated_ = true;
    std::vector<std::string> permission_resets_;
    bool resizable_;
    bool maximized_ = false;
    PhysicalSize size_;
    PhysicalPosition position_;
    SizeConstraints constraints_;
    std::optional<WindowTheme> theme_;
    double zoom_ = 1;
    std::function<void()> close_requested_;
};

// The tray as a recorded state: its menu, tooltip and current glyph.
class HeadlessStatusButton final : public StatusButton {
public:
    std::optional<std::string> best_appearance_match(const std::vector<std::string>& names) const override;
    void observe_appearance(std::function<void()> changed, bool initial) override;
    void stop_observing_appearance() override;

    // Main thread: the menu bar's appearance changes.
    void set_appearance(std::optional<std::string> name);
    bool observed() const { return static_cast<bool>(changed_); }

private:
    std::optional<std::string> appearance_ = std::string(appearance_light);
    std::function<void()> changed_;
};

class HeadlessTray final : public TrayIcon {
public:
    explicit HeadlessTray(TraySpec spec);
    Status set_icon(const RgbaImage& image, bool is_template) override;
    Status set_icon_name(const std::string& name) override {
        spec_.icon_name = name;
        return {};
    }
    std::shared_ptr<StatusButton> status_button() override { return button_; }
    Status set_tooltip(const std::optional<std::string>& tooltip) override;
    Status set_title(const std::optional<std::string>& title) override;
    Status set_visible(bool visible) override;
    Status set_menu(std::optional<Menu> menu, MenuEventHandler on_event) override;
    // The recorded desktop shows every tray icon that is visible.
    bool shown_by_desktop() const override { return visible_; }

    const TraySpec& spec() const { return spec_; }
    HeadlessStatusButton& button() { return *button_; }
    Json describe() const;

private:
    TraySpec spec_;
    RgbaImage icon_;
    bool template_ = false;
    std::optional<std::string> title_;
    bool visible_ = true;
    // A menu the page gave the tray, in place of the one it was built with.
    std::optional<Menu> page_menu_;
    MenuEventHandler page_menu_handler_;
    std::shared_ptr<HeadlessStatusButton> button_ = std::make_shared<HeadlessStatusButton>();
};

// Writes whole lines to standard output, one writer at a time. A write that
// finds the reader gone (EPIPE: SIGPIPE is ignored) is the end of the
// driver, as the end of input is: `on_reader_gone` runs once, and nothing
// more is written.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out, std::function<void()> on_reader_gone = {})
        : out_(out), on_reader_gone_(std::move(on_reader_gone)) {}
    void write(const Json& object);

private:
    std::mutex mutex_;
    std::FILE* out_;
    std::function<void()> on_reader_gone_;
    bool reader_gone_ = false;
};

// The call a request line asks for, all but its id; the error is the text
// the request is refused with.
Result<IpcRequest> decode_request_line(Json& line);

class HeadlessPlatform final : public Platform {
public:
    // A control line: {"control":"NAME", ...}; the handler answers by writing
    // its own line (or nothing). Runs on the main thread.
    using ControlHandler = std::function<void(const Json& line)>;

    HeadlessPlatform(std::FILE* in = stdin, std::FILE* out = stdout);
    ~HeadlessPlatform() override;

    std::string_view name() const override { return "headless"; }
    int run(const AppContext& context, PlatformHooks hooks) override;
    void post(Task task) override;
    bool on_main_thread() const override;
    void request_exit(int code) override;
    void emit(const std::string& event, const Json& payload) override;
    // Recorded: writes {"opened":PATH} (the absolute path the opener would
    // receive) instead of starting an opener.
    Status open_path(const std::filesystem::path& path) override;
    // Recorded: writes {"opened":FOLDER,"revealed":PATH}, the folder being
    // what a desktop without a file manager service shows.
    Status reveal_path(const std::filesystem::path& path) override;
    Window* window(std::string_view label) override;

    Status set_activation_policy(ActivationPolicy policy) override;
    // As on the Linux desktop: the user chooses whether a close keeps the
    // program in the tray.
    bool close_to_tray_is_configurable() const override { return true; }
    Status set_app_menu(Menu menu, MenuEventHandler on_event) override;
    Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) override;
    Result<bool> show_message_dialog(const MessageDialogSpec& spec) override;
    // Written as a "file_dialog" notice, answered by a "file_dialog" control
    // line (a path, a URL, cancel or close).
    void show_file_dialog(FileDialogSpec spec, FileDialogCallback done) override;
    TerminateInterception intercept_terminate_request(TerminateHandler handler) override;
    Status reply_to_termination_request(bool terminate) override;
    void configure_autostart(AutostartConfig config) override { autostart_.configure(std::move(config)); }
    Result<bool> autostart_is_enabled() override { return autostart_.is_enabled(); }
    Status autostart_enable() override { return autostart_.enable(); }
    Status autostart_disable() override { return autostart_.disable(); }

    void register_control(std::string name, ControlHandler handler);
    LineWriter& writer() { return writer_; }

    // The opener and the clipboard: headless_intake.cpp.
    Status open_url(const std::string& url) override;
    Status clipboard_write_text(const std::string& text) override;
    Result<RgbaImage> clipboard_read_image() override;
    Result<std::vector<std::string>> clipboard_read_files() override;

    // Notifications and context menus: headless_window_events.cpp.
    Status show_notification(const NotificationSpec& spec) override;
    Status popup_menu(Menu menu, MenuEventHandler on_event, Window& window, std::optional<WindowPosition> at) override;

    // Parses one input line and dispatches it. Public for tests.
    void handle_line(const std::string& line);
    // The same for a line still waiting when the exit came: a request is
    // answered with `quitting_text` instead of being run, a control line
    // is dropped. Public for tests.
    void refuse_line_at_exit(const std::string& line);

    static constexpr std::string_view quitting_text = "Vireth Lumora is quitting, so nothing new is started.";

private:
    // A task of the loop; `at_exit`, when set, runs instead when the loop
    // ends before it (every request line is answered once).
    struct Queued {
        Task task;
        Task at_exit;
    };
    // Queues work that answers a request: when the loop has already ended,
    // `at_exit` runs at once on the calling thread.
    void post_answering(Task task, Task at_exit);
    void read_input();
    void dispatch_line(const std::string& raw, bool at_exit);
    void handle_request(Json& line);
    void register_builtin_controls();
    void notice(std::string name, Json fields);
    HeadlessWindow* window_of(const Json& line);
    Json describe_app_menu() const;
    Json describe_page_trays() const;
    // {"control":"popup_menu","id":...}: an item of the shown context menu.
    void register_popup_control();
    // The page scheme's answer for {"control":"serve","path":"..."}.
    void register_serve_control();
    // Dropped files and the clipboard's content.
    void register_intake_controls();
    // Answers to file dialogs.
    void register_file_dialog_controls();
    void answer_file_dialog(const FileDialogCallback& done, const Json& answer);
    // Focus, scale, drag-and-drop and links from the system:
    // headless_window_events.cpp.
    void register_window_event_controls();
    void raise_window_event(HeadlessWindow& window, const WindowEvent& event);
    void request_close(HeadlessWindow& window);
    void handle_serve(const Json& line);

    std::FILE* in_;
    LineWriter writer_;
    PlatformHooks hooks_;
    const AppContext* context_ = nullptr;
    std::thread::id main_thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    std::optional<int> exit_code_;
    // Set when the loop has ended: nothing queued from then on would run.
    bool loop_ended_ = false;
    // The reader holds input it has read and not yet handed on; done once
    // the input has ended. Under `mutex_`; `reader_changed_` tells of both.
    bool reader_busy_ = false;
    bool reader_done_ = false;
    std::condition_variable reader_changed_;

    std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
    std::map<std::string, ControlHandler, std::less<>> controls_;

    // The clipboard as the last control line or write left it.
    std::mutex clipboard_mutex_;
    std::optional<std::string> clipboard_text_;
    std::optional<RgbaImage> clipboard_image_;
    std::optional<std::vector<std::string>> clipboard_files_;
    // The exit status the system's opener gives for links ("opener"
    // control); 0 is a success.
    std::atomic<int> opener_exit_status_{0};

    // Main thread only.
    std::string activation_policy_ = "regular";
    std::optional<Menu> app_menu_;
    MenuEventHandler app_menu_handler_;
    std::shared_ptr<HeadlessTray> tray_;
    // Tray icons the page builds beside the shell's own.
    std::vector<std::shared_ptr<HeadlessTray>> page_trays_;
    std::optional<Menu> popup_;
    MenuEventHandler popup_handler_;
    TerminateHandler terminate_handler_;
    bool termination_reply_pending_ = false;

    // Message dialogs wait on their own threads for a control line.
    std::mutex dialog_mutex_;
    std::condition_variable dialog_answered_;
    std::uint64_t next_dialog_id_ = 1;
    std::map<std::uint64_t, std::optional<bool>> dialogs_;

    // File dialogs wait in the map until a control line answers them; an
    // answer that arrives while none is open waits for the next one.
    std::mutex file_dialog_mutex_;
    std::uint64_t next_file_dialog_id_ = 1;
    std::map<std::uint64_t, FileDialogCallback> file_dialogs_;
    std::deque<Json> scripted_file_dialog_answers_;

    XdgAutostart autostart_;
};

}  // namespace quon_lumora::platform::headless
