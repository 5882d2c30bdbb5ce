// The headless platform: no window, IPC as JSON lines. Requests arrive one
// JSON object a line on standard input; answers and events leave one JSON
// object a line on standard output; logs go to standard error only. The
// protocol is described in PROTOCOL.md beside this file.
#pragma once

#include "platform/framework.hpp"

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

    Json describe() const;

private:
    static MonitorInfo monitor();
    PhysicalSize clamped(double width, double height) const;

    std::string label_;
    mutable std::mutex mutex_;
    bool visible_;
    bool minimized_ = false;
    bool focused_ = false;
    bool resizable_;
    bool maximized_ = false;
    PhysicalSize size_;
    PhysicalPosition position_;
    SizeConstraints constraints_;
    std::optional<WindowTheme> theme_;
    double zoom_ = 1;
};

// Writes whole lines to standard output, one writer at a time.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}
    void write(const Json& object);

private:
    std::mutex mutex_;
    std::FILE* out_;
};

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
    // Recorded: writes {"opened":PATH} instead of starting an opener.
    Status open_path(const std::filesystem::path& path) override;
    Window* window(std::string_view label) override;

    void register_control(std::string name, ControlHandler handler);
    LineWriter& writer() { return writer_; }

    // Parses one input line and dispatches it. Public for tests.
    void handle_line(const std::string& line);

private:
    void read_input();
    void handle_request(const Json& line);
    // The page scheme's answer for {"control":"serve","path":"..."}.
    void register_serve_control();
    void handle_serve(const Json& line);

    std::FILE* in_;
    LineWriter writer_;
    PlatformHooks hooks_;
    const AppContext* context_ = nullptr;
    std::thread::id main_thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::optional<int> exit_code_;

    std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
    std::map<std::string, ControlHandler, std::less<>> controls_;
};

}  // namespace quon_lumora::platform::headless
