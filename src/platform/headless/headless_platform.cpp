/*
 * Runs the shell's platform layer without a real window: input lines become requests or control
 * commands, and answers, events and notices leave as JSON lines. A detached reader thread splits
 * the input and queues the lines; run() takes them off the queue on the main thread, where
 * dispatch_line sends them to a registered control handler or to the IPC hook. HeadlessWindow
 * keeps, under its own mutex, the state that window commands set and read back. The queue, the
 * exit code and the reader's flags share the platform's mutex_, which run() releases around a
 * task. Queued lines carry a second task that refuses them with an answer if the exit comes first.
 * Window lookups and page serving depend on run(), which fills windows_ and sets context_.
 */
#include "platform/headless/headless_platform.hpp"
#include "platform/headless/internal/headless_request_refusal.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/framework/page_serving.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quon_lumora::platform {

std::unique_ptr<Platform> create_platform(int, char**, const TestSwitches&) {
    // Standard input carries the protocol. The children (the installer, the
    // backend, updates) inherit descriptor 0, and one that reads it would
    // take lines meant for the shell or wait on it for good; so the protocol
    // moves to a close-on-exec descriptor and descriptor 0 becomes
    // /dev/null for everything started from here on.
    const int protocol = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    // The 3 above is the lowest number the duplicate may take, which keeps it clear of the three
    // standard descriptors. When any step here fails, the platform falls back to its default
    // streams and the protocol stays on descriptor 0.
    if (protocol < 0) return std::make_unique<headless::HeadlessPlatform>();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::FILE* in = null >= 0 ? ::fdopen(protocol, "r") : nullptr;
    // dup2 does not carry the close-on-exec flag over, so children do inherit /dev/null as
    // descriptor 0 although `null` itself was opened with O_CLOEXEC.
    if (in == nullptr || ::dup2(null, STDIN_FILENO) < 0) {
        // A successful fdopen owns the descriptor, so fclose releases both; closing `protocol` as
        // well would close it twice. Without a stream the bare descriptor has to be closed by
        // hand.
        if (in != nullptr) std::fclose(in);
        else ::close(protocol);
        if (null >= 0) ::close(null);
        return std::make_unique<headless::HeadlessPlatform>();
    }
    ::close(null);
    // The platform does not close this stream in its destructor; the detached reader may still be
    // waiting on its descriptor then.
    return std::make_unique<headless::HeadlessPlatform>(in, stdout);
}

ProgramIdentity program_identity() {
    return {"quon-lumora-headless",
            "The Vireth Lumora shell without a window: JSON lines on standard input and output.", false};
}

}  // namespace quon_lumora::platform

namespace quon_lumora::platform::headless {

// --- window --------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(const WindowConfig& config)
    : label_(config.label),
      visible_(config.visible),
      url_(std::string(headless_page_origin) + "/" + config.url),
      decorated_(config.decorations),
      resizable_(config.resizable) {
    // No constraints are recorded yet at this point, so this only raises a negative size to 0 and
    // cuts fractions off.
    size_ = clamped(config.width, config.height);
    const MonitorInfo screen = monitor();
    position_ = {static_cast<std::int32_t>((screen.size.width - size_.width) / 2),
                 static_cast<std::int32_t>((screen.size.height - size_.height) / 2)};
}

Status HeadlessWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
    return {};
}

Status HeadlessWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
    // A hidden window cannot hold the focus, and show() does not give it back: that takes a new
    // set_focus().
    focused_ = false;
    return {};
}

Status HeadlessWindow::unminimize() {
    std::lock_guard lock(mutex_);
    minimized_ = false;
    return {};
}

Status HeadlessWindow::set_focus() {
    std::lock_guard lock(mutex_);
    // Focus follows visibility: on a hidden window the call still succeeds but leaves the window
    // unfocused.
    focused_ = visible_;
    return {};
}

Result<bool> HeadlessWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

Result<bool> HeadlessWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}

MonitorInfo HeadlessWindow::monitor() {
    // The work area starts 30 pixels down and is 1050 high, so it ends at the bottom edge of the
    // 1080-pixel screen.
    return MonitorInfo{"headless", {1920, 1080}, {0, 0}, {1920, 1050}, {0, 30}, 1};
}

// Takes no lock itself, because the setters call it with mutex_ already held and that mutex is not
// recursive.
PhysicalSize HeadlessWindow::clamped(double width, double height) const {
    auto limit = [](double value, const std::optional<double>& low, const std::optional<double>& high) {
        // The minimum is applied before the maximum, so the maximum wins when they conflict: with
        // a minimum of 400 and a maximum of 300, 350 is first raised to 400 and then cut to 300.
        if (low && value < *low) value = *low;
        if (high && value > *high) value = *high;
        // Negative values become 0 first, since converting a negative double to an unsigned
        // integer is undefined. Fractions are cut off, so 800.9 gives 800.
        return static_cast<std::uint32_t>(value < 0 ? 0 : value);
    };
    return {limit(width, constraints_.min_width, constraints_.max_width),
            limit(height, constraints_.min_height, constraints_.max_height)};
}

Status HeadlessWindow::set_resizable(bool resizable) {
    std::lock_guard lock(mutex_);
    resizable_ = resizable;
    return {};
}

Result<bool> HeadlessWindow::is_resizable() const {
    std::lock_guard lock(mutex_);
    return resizable_;
}

Status HeadlessWindow::set_size(WindowSize size) {
    std::lock_guard lock(mutex_);
    size_ = clamped(size.width, size.height);
    return {};
}

Status HeadlessWindow::set_size_constraints(SizeConstraints constraints) {
    std::lock_guard lock(mutex_);
    constraints_ = constraints;
    // New limits take effect on the recorded size at once: a window 800 wide becomes 1000 wide
    // when a minimum width of 1000 is set.
    size_ = clamped(size_.width, size_.height);
    return {};
}

Status HeadlessWindow::set_position(WindowPosition position) {
    std::lock_guard lock(mutex_);
    // The casts cut toward zero, so 10.7 becomes 10 and -10.7 becomes -10.
    position_ = {static_cast<std::int32_t>(position.x), static_cast<std::int32_t>(position.y)};
    return {};
}

Status HeadlessWindow::center() {
    std::lock_guard lock(mutex_);
    const MonitorInfo screen = monitor();
    // Centres in the work area, not the whole screen: an 800x600 window lands at x = 1120 / 2 =
    // 560 and y = 30 + 450 / 2 = 255. The 64-bit cast keeps the difference signed, so a window
    // 2000 wide gets x = -40 instead of a wrapped unsigned value.
    position_ = {
        static_cast<std::int32_t>(screen.work_area_position.x +
                                  (static_cast<std::int64_t>(screen.work_area_size.width) - size_.width) / 2),
        static_cast<std::int32_t>(screen.work_area_position.y +
                                  (static_cast<std::int64_t>(screen.work_area_size.height) - size_.height) / 2)};
    return {};
}

Result<double> HeadlessWindow::scale_factor() const { return 1.0; }

Result<PhysicalSize> HeadlessWindow::inner_size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

// There is no frame around the window, so outer and inner values are the same. The lock is left to
// the inner call; taking it here too would deadlock.
Result<PhysicalSize> HeadlessWindow::outer_size() const { return inner_size(); }

Result<PhysicalPosition> HeadlessWindow::inner_position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

Result<PhysicalPosition> HeadlessWindow::outer_position() const { return inner_position(); }

Result<bool> HeadlessWindow::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}

Result<bool> HeadlessWindow::is_fullscreen() const { return false; }

Result<bool> HeadlessWindow::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

Result<std::optional<MonitorInfo>> HeadlessWindow::current_monitor() const {
    return std::optional<MonitorInfo>(monitor());
}

Result<std::optional<MonitorInfo>> HeadlessWindow::primary_monitor() const {
    return std::optional<MonitorInfo>(monitor());
}

Status HeadlessWindow::set_theme(std::optional<WindowTheme> theme) {
    std::lock_guard lock(mutex_);
    theme_ = theme;
    return {};
}

Status HeadlessWindow::minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    // unminimize() clears the minimized state but does not restore the focus lost here.
    focused_ = false;
    return {};
}

Status HeadlessWindow::toggle_maximize() {
    std::lock_guard lock(mutex_);
    // Only the flag flips; the recorded size and position stay as they were, so toggling back
    // needs nothing restored.
    maximized_ = !maximized_;
    return {};
}

Status HeadlessWindow::start_dragging() { return {}; }

Status HeadlessWindow::start_resize_dragging(ResizeDirection) { return {}; }

Status HeadlessWindow::set_zoom(double factor) {
    std::lock_guard lock(mutex_);
    zoom_ = factor;
    return {};
}


// --- output ----------------------------------------------------------------------

void LineWriter::write(const Json& object) {
    // Invalid UTF-8 in a text is replaced rather than ending the process.
    std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    // dump() escapes newlines inside strings and, with indent -1, adds none of its own, so this is
    // the only newline and one object stays one line.
    line.push_back('\n');
    {
        // The text is built before the lock is taken; the lock covers the write and the flush
        // together, so lines from different threads cannot mix.
        std::lock_guard lock(mutex_);
        if (reader_gone_) return;
        // Cleared so that an EPIPE left over from an earlier call is not taken for this write's
        // result.
        errno = 0;
        const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
        // A failure other than EPIPE loses this line but leaves the writer open, and the next line
        // is tried as usual.
        if (written || errno != EPIPE) return;
        reader_gone_ = true;
    }
    log::warn("headless: standard output has no reader any more; exiting as at the end of input");
    // Called after the lock is released, so a callback that writes again returns at the
    // reader_gone_ check instead of deadlocking.
    if (on_reader_gone_) on_reader_gone_();
}

// --- platform ----------------------------------------------------------------------

HeadlessPlatform::HeadlessPlatform(std::FILE* in, std::FILE* out)
    : in_(in), writer_(out, [this] { request_exit(0); }), main_thread_(std::this_thread::get_id()) {
    register_builtin_controls();
    register_serve_control();
    register_intake_controls();
    register_file_dialog_controls();
    register_window_event_controls();
    register_popup_control();
}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::register_control(std::string name, ControlHandler handler) {
    // A second registration under the same name replaces the first. controls_ has no lock: lines
    // are looked up in it on the main thread, and the refusals at the exit return before they
    // reach it.
    controls_[std::move(name)] = std::move(handler);
}

// May be called from any thread. Such a task has no exit counterpart, so it is dropped if the loop
// ends before its turn.
void HeadlessPlatform::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Queued{std::move(task), nullptr});
    }
    wake_.notify_one();
}

void HeadlessPlatform::post_answering(Task task, Task at_exit) {
    {
        std::unique_lock lock(mutex_);
        // run() sets loop_ended_ and empties the queue under this same lock. An item is therefore
        // either in the queue run() takes over or sees the flag here, and exactly one of its two
        // tasks is run.
        if (!loop_ended_) {
            queue_.push_back(Queued{std::move(task), std::move(at_exit)});
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    // Reached with the lock already released, so the refusal can write its answer without holding
    // up the queue.
    at_exit();
}

bool HeadlessPlatform::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessPlatform::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first code wins: after a failed setup, the 0 that the end of input asks for later
        // does not hide the failure.
        if (!exit_code_) exit_code_ = code;
    }
    wake_.notify_one();
}

void HeadlessPlatform::emit(const std::string& event, const Json& payload) {
    writer_.write(Json{{"event", event}, {"payload", payload}});
}

Status HeadlessPlatform::open_path(const std::filesystem::path& path) {
    QL_TRY_ASSIGN(auto argument, opener_argument_for(path));
    writer_.write(Json{{"opened", argument}});
    return {};
}

Status HeadlessPlatform::reveal_path(const std::filesystem::path& path) {
    QL_TRY_ASSIGN(auto folder, opener_argument_for(folder_to_reveal(path)));
    QL_TRY_ASSIGN(auto item, opener_argument_for(path));
    writer_.write(Json{{"opened", folder}, {"revealed", item}});
    return {};
}

Window* HeadlessPlatform::window(std::string_view label) {
    // The map keeps ownership, so callers get a borrowed pointer, or null for an unknown label.
    // The transparent comparator lets a string_view be looked up without building a string.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

namespace {

// How long the exit waits for the reader to answer what it has read.
constexpr auto reader_bound_at_exit = std::chrono::seconds(5);

// Bytes waiting in the input that nobody has read yet; 0 when the input
// cannot tell.
int unread_input_bytes(int fd) {
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0) return 0;
    return bytes;
}

}  // namespace

int HeadlessPlatform::run(const AppContext& context, PlatformHooks hooks) {
    // The constructor recorded its own thread; from here on the thread that runs the loop counts
    // as the main one.
    main_thread_ = std::this_thread::get_id();
    hooks_ = std::move(hooks);
    context_ = &context;
    for (const auto& config : context.windows) {
        auto window = std::make_unique<HeadlessWindow>(config);
        // The close command answers first; the close request follows on the loop.
        window->on_close_requested([this, raw = window.get()] { post([this, raw] { request_close(*raw); }); });
        // Moving the unique_ptr does not move the window, so the raw pointer captured above stays
        // valid. A second config with the same label is not inserted.
        windows_.emplace(config.label, std::move(window));
    }
    if (hooks_.ready) {
        // The loop below then stops at its first check, but the reader still starts, so requests
        // already sent get a refusal.
        if (auto ready = hooks_.ready(); !ready) request_exit(setup_failure_exit_code);
    }

    // The reader lives until the process ends; it only posts to the loop.
    std::thread([this] { read_input(); }).detach();

    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
        // The exit code is checked before the queue, so tasks still waiting are not run. The end
        // of input posts its exit request as a task, which puts it behind the lines read before
        // it.
        if (exit_code_) break;
        Task task = std::move(queue_.front().task);
        queue_.pop_front();
        // The task runs unlocked because it may itself post or ask for the exit, and both take
        // mutex_.
        lock.unlock();
        task();
        lock.lock();
    }
    // Requests that were read but will never run are answered now, before
    // the exit, and so is every one read from here on.
    loop_ended_ = true;
    std::deque<Queued> left;
    // Done under the same lock as setting loop_ended_, so no request can enter the queue between
    // the two and be left without an answer.
    left.swap(queue_);
    const int code = *exit_code_;
    lock.unlock();
    for (auto& item : left) {
        if (item.at_exit) item.at_exit();
    }
    // So are the lines the reader has read and not yet handed on (it answers
    // them itself now), bounded as the commands' answers at the exit are.
    lock.lock();
    // The wait ends early when the input is done, or when the reader is idle and nothing is left
    // unread. The unread count covers bytes that have arrived before the reader woke from poll;
    // the busy flag covers bytes it has already taken.
    reader_changed_.wait_for(lock, reader_bound_at_exit, [this] {
        return reader_done_ || (!reader_busy_ && unread_input_bytes(::fileno(in_)) == 0);
    });
    return code;
}

void HeadlessPlatform::read_input() {
    std::string line;
    bool overlong = false;
    // An overlong line is answered (every request is answered once), by
    // the "id" its start gives.
    std::string head;
    auto answer_overlong = [this, &head] {
        log::error("headless: skipped an input line longer than {} bytes", max_input_line_bytes);
        // The same closure serves as the task and as its exit counterpart, since an overlong line
        // is refused either way. The shared pointer lets both hold the text without copying it.
        auto answer = [this, start = std::make_shared<const std::string>(std::move(head))] {
            if (auto refusal = answer_for_overlong_line(*start, max_input_line_bytes)) writer_.write(*refusal);
        };
        post_answering(answer, answer);
        head = std::string();
    };
    auto post_line = [this](std::string&& text) {
        // Two closures refer to the line but only one of them will run, so they share a single
        // copy of a text that can be megabytes long.
        auto shared = std::make_shared<const std::string>(std::move(text));
        post_answering([this, shared] { handle_line(*shared); }, [this, shared] { refuse_line_at_exit(*shared); });
    };
    // Busy from the read to the last line handed on: the exit waits for
    // input that was read, never for input still to come (it waits in poll,
    // before anything is read).
    auto set_busy = [this](bool busy) {
        {
            // Changed under mutex_ so that run() cannot test the flag, miss the change and then
            // sleep through the notification.
            std::lock_guard lock(mutex_);
            reader_busy_ = busy;
        }
        reader_changed_.notify_all();
    };
    char buffer[65536];
    for (;;) {
        set_busy(false);
        pollfd ready{::fileno(in_), POLLIN, 0};
        // Other poll errors fall through to the read, whose result decides whether the input has
        // ended.
        if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
        // Set before the read: otherwise bytes could have left the kernel's buffer while the flag
        // still said idle, and the exit would not wait for them.
        set_busy(true);
        // Reads the descriptor directly, not through stdio. A stdio buffer could hold lines that
        // neither poll nor the unread count would see.
        ssize_t n = ::read(::fileno(in_), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error other than an interruption ends the input just as a real end of file does.
        if (n <= 0) break;
        // A chunk may hold several lines or only part of one; `line` and `overlong` carry an
        // unfinished line over to the next read.
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                // The rest of an overlong line is dropped as it arrives, so
                // one line never holds more than the limit in memory.
                if (overlong) continue;
                // A line of exactly 16777216 bytes is still accepted, its newline not counted; one
                // more byte makes it overlong.
                if (line.size() >= max_input_line_bytes) {
                    overlong = true;
                    head.assign(line, 0, overlong_line_head_bytes);
                    // Swapping with an empty string gives the memory back, which clear() need not
                    // do.
                    std::string().swap(line);
                    continue;
                }
                line.push_back(buffer[i]);
                continue;
            }
            if (overlong) {
                // Answered at the newline, not when the limit was passed, so the refusal is queued
                // in its place among the other lines.
                answer_overlong();
                overlong = false;
                continue;
            }
            post_line(std::move(line));
            line = std::string();
        }
    }
    // The last line may lack its newline when the input ends; it is handed on all the same.
    if (overlong) answer_overlong();
    if (!line.empty()) post_line(std::move(line));
    // End of input ends the loop the way the framework's exit does.
    post([this] { request_exit(0); });
    {
        // Set after the last line has been handed on, because run() takes it as leave to stop
        // waiting.
        std::lock_guard lock(mutex_);
        reader_done_ = true;
    }
    reader_changed_.notify_all();
}

void HeadlessPlatform::handle_line(const std::string& raw) { dispatch_line(raw, false); }

void HeadlessPlatform::refuse_line_at_exit(const std::string& raw) { dispatch_line(raw, true); }

// With at_exit set this may run on the reader thread, so that path only parses, logs and writes,
// and leaves the hooks and handlers alone.
void HeadlessPlatform::dispatch_line(const std::string& raw, bool at_exit) {
    std::string_view text(raw);
    // Accepts CRLF line ends; lines that are then empty or blank are ignored without a log entry.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    auto parsed = json::parse_strict(text, json::Limits{.max_bytes = max_input_line_bytes});
    // The line's own bytes stay out of the log: they may carry a secret.
    if (!parsed) {
        log::error("headless: skipped an input line that is not valid JSON ({})", parsed.error());
        // The second form is tried only when the first gives nothing, so a broken line gets at
        // most one answer.
        if (auto refusal = refusal_for_unread_request(text, parsed.error())) writer_.write(*refusal);
        else if (auto answer = answer_for_unparsed_line(text, parsed.error())) writer_.write(*answer);
        return;
    }
    if (!parsed->is_object()) {
        log::error("headless: skipped an input line that is not a JSON object");
        return;
    }
    Json& line = *parsed;
    if (at_exit) {
        // Control lines are dropped, and a request without an id has nothing an answer could be
        // matched to.
        if (line.contains("control")) return;
        auto id = line.find("id");
        if (id == line.end()) return;
        log::info("headless: refused a request read before the exit");
        writer_.write(Json{{"id", std::move(*id)}, {"err", std::string(quitting_text)}});
        return;
    }
    // "control" is looked at before any request key, so a line that has both "control" and "cmd"
    // is a control line.
    if (auto control = line.find("control"); control != line.end()) {
        if (!control->is_string()) {
            log::error("headless: skipped a control line whose \"control\" is not a string");
            return;
        }
        auto handler = controls_.find(control->get<std::string>());
        if (handler == controls_.end()) {
            log::error("headless: skipped an unknown control line: {}",
                       text::debug_quoted(control->get_ref<const std::string&>().substr(0, 100)));
            return;
        }
        // A key of the wrong type skips the line, as a missing key does;
        // it never ends the program.
        try {
            handler->second(line);
        } catch (const Json::exception&) {
            log::error("headless: skipped a {} control line with a key of the wrong type", handler->first);
        }
        return;
    }
    handle_request(line);
}

namespace {

// Why a request line cannot be dispatched; none when it can.
std::optional<std::string> request_shape_error(const Json& line) {
    auto cmd = line.find("cmd");
    if (cmd == line.end() || !cmd->is_string()) return "the request has no string \"cmd\"";
    // The optional keys may be missing but not of another type: "window": null is refused, because
    // null is not a string.
    if (auto w = line.find("window"); w != line.end() && !w->is_string()) return "\"window\" is not a string";
    if (auto h = line.find("headers"); h != line.end() && !h->is_object()) return "\"headers\" is not an object";
    if (auto b = line.find("body_b64"); b != line.end() && !b->is_string()) return "\"body_b64\" is not a string";
    return std::nullopt;
}

}  // namespace

// Changes the line it is given: "args" is moved out rather than copied, so the caller must not
// rely on it afterwards.
Result<IpcRequest> decode_request_line(Json& line) {
    if (auto problem = request_shape_error(line)) return fail(fmt::format("invalid request: {}", *problem));
    IpcRequest request;
    request.command = line["cmd"].get<std::string>();
    if (auto w = line.find("window"); w != line.end()) request.window = w->get<std::string>();
    // "body_b64" takes precedence: when it is present, "args" is ignored. With neither, the
    // payload keeps its default value.
    if (auto body = line.find("body_b64"); body != line.end()) {
        auto bytes = encoding::base64_decode(body->get_ref<const std::string&>());
        if (!bytes) return fail("invalid request: \"body_b64\" is not standard base64");
        request.payload = std::move(*bytes);
    } else if (auto args = line.find("args"); args != line.end()) {
        request.payload = std::move(*args);
    }
    if (auto headers = line.find("headers"); headers != line.end()) {
        for (const auto& [name, value] : headers->items()) {
            // A header whose value is not a string is left out; it does not make the request fail.
            if (!value.is_string()) continue;
            std::string lower = name;
            // Names are lower-cased, so "Content-Type" arrives as "content-type". The unsigned
            // char cast matters because tolower is undefined for negative values other than EOF.
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace_back(std::move(lower), value.get<std::string>());
        }
    }
    return request;
}

void HeadlessPlatform::handle_request(Json& line) {
    auto id_it = line.find("id");
    if (id_it == line.end()) {
        log::error("headless: skipped a request without \"id\"");
        return;
    }
    // The id travels into the answer; moved, never copied.
    auto id = std::make_shared<Json>(std::move(*id_it));
    // The answer may come after this call has returned, so the closure shares ownership of the id
    // instead of pointing into the line. An error goes out as "err", raw bytes as "bytes_b64" and
    // other results as "ok".
    Responder responder([this, id](IpcAnswer answer) {
        if (!answer) {
            writer_.write(Json{{"id", *id}, {"err", answer.error()}});
        } else if (auto* bytes = std::get_if<Bytes>(&*answer)) {
            writer_.write(Json{{"id", *id}, {"bytes_b64", encoding::base64_encode(*bytes)}});
        } else {
            writer_.write(Json{{"id", *id}, {"ok", std::get<Json>(*answer)}});
        }
    });
    // Every request that carries an id gets exactly one answer, a refusal too.
    auto request = decode_request_line(line);
    if (!request) {
        log::error("headless: refused request {}: {}",
                   id->dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 100), request.error());
        responder.respond(fail(request.error()));
        return;
    }
    if (hooks_.ipc) hooks_.ipc(Invocation{std::move(*request), std::move(responder)});
}

// --- page serving ----------------------------------------------------------------

void HeadlessPlatform::register_serve_control() {
    register_control("serve", [this](const Json& line) { handle_serve(line); });
}

// Answers exactly what the GTK page scheme would send for the path.
void HeadlessPlatform::handle_serve(const Json& line) {
    auto path = line.find("path");
    if (path == line.end() || !path->is_string()) {
        log::error("headless: skipped a serve control without a string \"path\"");
        return;
    }
    std::string_view requested = path->get_ref<const std::string&>();
    // Cuts the query and the fragment off: "/index.html?v=1#top" becomes "/index.html". Without
    // either, find_first_of gives npos and the whole path stays.
    requested = requested.substr(0, requested.find_first_of("?#"));
    platform::ServedAsset served = platform::serve_from_context(requested, context_);
    Json headers = Json::object();
    // The headers become an object, so if a name occurs twice the later value replaces the earlier
    // one.
    for (const auto& [name, value] : served.headers) headers[name] = value;
    writer_.write(Json{{"served",
                        {{"status", served.status},
                         {"headers", std::move(headers)},
                         {"body_b64", encoding::base64_encode(served.body)}}}});
}

// --- file dialogs ----------------------------------------------------------------

namespace {

// A boolean key of a control line; anything but true is false.
bool flag(const Json& line, const char* key) {
    auto it = line.find(key);
    // Strings and numbers do not count: "close": "true" and "close": 1 both give false.
    return it != line.end() && it->is_boolean() && it->get<bool>();
}

std::string_view file_dialog_kind_name(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::OpenFile: return "open_file";
        case FileDialogKind::OpenFolder: return "open_folder";
        case FileDialogKind::Save: return "save";
    }
    return "open_file";
}

}  // namespace

void HeadlessPlatform::show_file_dialog(FileDialogSpec spec, FileDialogCallback done) {
    Json filters = Json::array();
    for (const auto& filter : spec.filters)
        filters.push_back(Json{{"name", filter.name}, {"extensions", filter.extensions}});
    std::optional<Json> scripted;
    FileDialogCallback scripted_done;
    std::uint64_t id = 0;
    {
        // Choosing between a stored answer and waiting happens under the lock the control handler
        // also takes, so an answer cannot slip in between and miss this dialog.
        std::lock_guard lock(file_dialog_mutex_);
        // An id is used up even when a stored answer is waiting, so every notice carries its own
        // number.
        id = next_file_dialog_id_++;
        if (!scripted_file_dialog_answers_.empty()) {
            scripted = std::move(scripted_file_dialog_answers_.front());
            scripted_file_dialog_answers_.pop_front();
            scripted_done = std::move(done);
        } else {
            file_dialogs_.emplace(id, std::move(done));
        }
    }
    Json notice{{"notice", "file_dialog"},
                {"id", id},
                {"kind", file_dialog_kind_name(spec.kind)},
                {"title", spec.title},
                {"filters", std::move(filters)}};
    if (spec.kind == FileDialogKind::Save) notice["default_name"] = spec.default_name;
    // The callback is already in the map, so an answer sent as soon as this notice is read finds
    // its dialog.
    writer_.write(notice);
    if (scripted) {
        // The answer is delivered from the main thread, as a live one is.
        post([this, done = std::move(scripted_done), answer = std::move(*scripted)] {
            answer_file_dialog(done, answer);
        });
    }
}

// Calls `done` at most once, testing "close", "cancel", "path" and "url" in that order.
void HeadlessPlatform::answer_file_dialog(const FileDialogCallback& done, const Json& answer) {
    if (flag(answer, "close")) return;  // dropped uncalled: the dialog closed
    if (flag(answer, "cancel")) {
        done(std::nullopt);
        return;
    }
    // A NUL would end the name a check reads before the name a file is
    // opened under: such an answer names no path, and the dialog closes
    // without one.
    if (auto path = answer.find("path"); path != answer.end() && path->is_string()) {
        if (path->get_ref<const std::string&>().find('\0') != std::string::npos) {
            log::error("headless: refused a file dialog path holding a NUL byte");
            return;
        }
        done(FileDialogSelection{FileDialogSelection::Kind::Path, path->get<std::string>()});
        return;
    }
    if (auto url = answer.find("url"); url != answer.end() && url->is_string()) {
        if (url->get_ref<const std::string&>().find('\0') != std::string::npos) {
            log::error("headless: refused a file dialog location holding a NUL byte");
            return;
        }
        done(FileDialogSelection{FileDialogSelection::Kind::Url, url->get<std::string>()});
    }
}

void HeadlessPlatform::register_file_dialog_controls() {
    register_control("file_dialog", [this](const Json& line) {
        const bool closes = flag(line, "close");
        const bool cancels = flag(line, "cancel");
        const bool names = (line.contains("path") && line["path"].is_string()) ||
                           (line.contains("url") && line["url"].is_string());
        // Counts the kinds of answer given: "cancel" together with a path makes 2 and is refused,
        // and so is a line with none, which makes 0. A false "close" or "cancel" counts as absent.
        if (static_cast<int>(closes) + static_cast<int>(cancels) + static_cast<int>(names) != 1) {
            log::error(
                "headless: a file dialog answer needs exactly one of \"path\", \"url\", \"cancel\" or \"close\"");
            return;
        }
        FileDialogCallback done;
        {
            std::lock_guard lock(file_dialog_mutex_);
            auto id = line.find("id");
            if (id != line.end()) {
                // An id that is not an unsigned number, such as "3" in quotes or -1, is treated as
                // unknown. It does not fall back to the oldest dialog, which could answer the
                // wrong one.
                auto it = id->is_number_unsigned() ? file_dialogs_.find(id->get<std::uint64_t>()) : file_dialogs_.end();
                if (it == file_dialogs_.end()) {
                    log::error("headless: no file dialog {} waits for an answer", id->dump());
                    return;
                }
                // Taken out of the map under the lock, so a second answer with the same id finds
                // nothing and the callback cannot run twice.
                done = std::move(it->second);
                file_dialogs_.erase(it);
            } else if (!file_dialogs_.empty()) {
                // Without an id the answer goes to the lowest number, which is the dialog that has
                // waited longest.
                done = std::move(file_dialogs_.begin()->second);
                file_dialogs_.erase(file_dialogs_.begin());
            } else {
                // Nothing is waiting, so the line is kept for a later show_file_dialog, which uses
                // stored answers in the order they came.
                scripted_file_dialog_answers_.push_back(line);
                return;
            }
        }
        // Runs after the lock is released: a callback that opens another dialog would otherwise
        // block on file_dialog_mutex_.
        answer_file_dialog(done, line);
    });
}

}  // namespace quon_lumora::platform::headless
