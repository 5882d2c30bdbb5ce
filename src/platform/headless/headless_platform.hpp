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

    Json describe() const;

private:
    std::string label_;
    mutable std::mutex mutex_;
    bool visible_;
    bool minimized_ = false;
    bool focused_ = false;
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

    std::FILE* in_;
    LineWriter writer_;
    PlatformHooks hooks_;
    std::thread::id main_thread_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::optional<int> exit_code_;

    std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
    std::map<std::string, ControlHandler, std::less<>> controls_;
};

}  // namespace quon_lumora::platform::headless
