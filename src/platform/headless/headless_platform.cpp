#include "platform/headless/headless_platform.hpp"

#include "encoding.hpp"
#include "log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace quon_lumora::platform {

std::unique_ptr<Platform> create_platform(int, char**) { return std::make_unique<headless::HeadlessPlatform>(); }

}  // namespace quon_lumora::platform

namespace quon_lumora::platform::headless {

// --- window --------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(const WindowConfig& config)
    : label_(config.label), visible_(config.visible), url_(std::string(headless_page_origin) + "/" + config.url) {
    if (url_.ends_with("//")) url_.pop_back();
    geometry_.width = static_cast<std::uint32_t>(config.width);
    geometry_.height = static_cast<std::uint32_t>(config.height);
    geometry_.decorated = config.decorations;
}

Status HeadlessWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
    return {};
}

Status HeadlessWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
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


// --- output ----------------------------------------------------------------------

void LineWriter::write(const Json& object) {
    // Invalid UTF-8 in a text is replaced rather than ending the process.
    std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

// --- platform ----------------------------------------------------------------------

HeadlessPlatform::HeadlessPlatform(std::FILE* in, std::FILE* out)
    : in_(in), writer_(out), main_thread_(std::this_thread::get_id()) {
    register_builtin_controls();
}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::register_control(std::string name, ControlHandler handler) {
    controls_[std::move(name)] = std::move(handler);
}

void HeadlessPlatform::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool HeadlessPlatform::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessPlatform::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = code;
    }
    wake_.notify_one();
}

void HeadlessPlatform::emit(const std::string& event, const Json& payload) {
    writer_.write(Json{{"event", event}, {"payload", payload}});
}

Window* HeadlessPlatform::window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

int HeadlessPlatform::run(const AppContext& context, PlatformHooks hooks) {
    main_thread_ = std::this_thread::get_id();
    hooks_ = std::move(hooks);
    for (const auto& config : context.windows) {
        windows_.emplace(config.label, std::make_unique<HeadlessWindow>(config));
    }
    if (hooks_.ready) (void)hooks_.ready();

    // The reader lives until the process ends; it only posts to the loop.
    std::thread([this] { read_input(); }).detach();

    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
        if (exit_code_) return *exit_code_;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void HeadlessPlatform::read_input() {
    std::string line;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(::fileno(in_), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            post([this, text = std::move(line)] { handle_line(text); });
            line.clear();
        }
    }
    if (!line.empty()) post([this, text = std::move(line)] { handle_line(text); });
    // End of input ends the loop the way the framework's exit does.
    post([this] { request_exit(0); });
}

void HeadlessPlatform::handle_line(const std::string& raw) {
    std::string_view text(raw);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        log::error("headless: skipped an input line that is not a JSON object: {}", text.substr(0, 200));
        return;
    }
    if (auto control = line.find("control"); control != line.end()) {
        if (!control->is_string()) {
            log::error("headless: skipped a control line whose \"control\" is not a string");
            return;
        }
        auto handler = controls_.find(control->get<std::string>());
        if (handler == controls_.end()) {
            log::error("headless: skipped an unknown control line: {}", control->get<std::string>());
            return;
        }
        handler->second(line);
        return;
    }
    handle_request(line);
}

void HeadlessPlatform::handle_request(const Json& line) {
    auto id_it = line.find("id");
    auto cmd_it = line.find("cmd");
    if (id_it == line.end() || cmd_it == line.end() || !cmd_it->is_string()) {
        log::error("headless: skipped a request without \"id\" or a string \"cmd\"");
        return;
    }
    Json id = *id_it;

    IpcRequest request;
    request.command = cmd_it->get<std::string>();
    if (auto w = line.find("window"); w != line.end()) {
        if (!w->is_string()) {
            log::error("headless: skipped request {}: \"window\" is not a string", id.dump());
            return;
        }
        request.window = w->get<std::string>();
    }
    if (auto body = line.find("body_b64"); body != line.end()) {
        auto bytes = body->is_string() ? encoding::base64_decode(body->get<std::string>()) : std::nullopt;
        if (!bytes) {
            log::error("headless: skipped request {}: \"body_b64\" is not standard base64", id.dump());
            return;
        }
        request.payload = std::move(*bytes);
    } else if (auto args = line.find("args"); args != line.end()) {
        request.payload = *args;
    }
    if (auto headers = line.find("headers"); headers != line.end()) {
        if (!headers->is_object()) {
            log::error("headless: skipped request {}: \"headers\" is not an object", id.dump());
            return;
        }
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) continue;
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace_back(std::move(lower), value.get<std::string>());
        }
    }

    Responder responder([this, id](IpcAnswer answer) {
        if (!answer) {
            writer_.write(Json{{"id", id}, {"err", answer.error()}});
        } else if (auto* bytes = std::get_if<Bytes>(&*answer)) {
            writer_.write(Json{{"id", id}, {"bytes_b64", encoding::base64_encode(*bytes)}});
        } else {
            writer_.write(Json{{"id", id}, {"ok", std::get<Json>(*answer)}});
        }
    });
    if (hooks_.ipc) hooks_.ipc(Invocation{std::move(request), std::move(responder)});
}

}  // namespace quon_lumora::platform::headless
