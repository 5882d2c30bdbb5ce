// Control lines for what the desktop does to a window besides moving it:
// focus, a change of the display's scale, files dragged over it, and links
// of the application's schemes that the system hands to the running copy.
#include "platform/headless/headless_platform.hpp"

#include "base/log.hpp"

namespace quon_lumora::platform::headless {

namespace {

// A missing key, or a value that is no integer such as 3.5 or "7", counts as 0, so a drag line
// without coordinates still gets a position, the origin.
std::int32_t coordinate(const Json& line, const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_number_integer() ? it->get<std::int32_t>() : 0;
}

}  // namespace

void HeadlessWindow::set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    // A window that is not visible never takes the focus: asking for it then stores false.
    focused_ = focused && visible_;
}

Result<WindowTheme> HeadlessWindow::theme() const {
    std::lock_guard lock(mutex_);
    return theme_.value_or(WindowTheme::Light);
}

// No pointer moves over a window without a screen: it rests at the origin.
Result<PhysicalPosition> HeadlessWindow::cursor_position() const { return PhysicalPosition{0, 0}; }

Status HeadlessWindow::close() {
    // Closing is only passed on to the callback; without one the caller gets an error, and nothing
    // here hides the window itself.
    if (!close_requested_) return fail(window_unsupported_text());
    close_requested_();
    return {};
}

// The hook runs to its end inside the first raise, and the flag is read right after, so a handler
// that wants to keep the window must set close_prevented before it returns. The event is passed as
// const, but the flag sits behind a pointer and can still be set. A prevented close returns before
// the hide and sends no Destroyed.
void HeadlessPlatform::request_close(HeadlessWindow& window) {
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    raise_window_event(window, event);
    if (event.close_prevented->load()) return;
    cannot_fail(window.hide(), "a headless window hides by clearing its flags");
    // Raised after the hide, so a handler finds the window already hidden; the object itself still
    // exists, since the hook receives a reference to it.
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    raise_window_event(window, destroyed);
}

void HeadlessPlatform::raise_window_event(HeadlessWindow& window, const WindowEvent& event) {
    if (hooks_.window_event) hooks_.window_event(window, event);
}

// The handlers capture `this`, so the platform must outlive their registration. Each checks its
// line before it changes or raises anything: a malformed one has no effect beyond the logged
// error.
void HeadlessPlatform::register_window_event_controls() {
    register_control("focus", [this](const Json& line) {
        HeadlessWindow* window = window_of(line);
        if (window == nullptr) return;
        auto focused = line.find("focused");
        if (focused == line.end() || !focused->is_boolean()) {
            log::error("headless: a focus control needs a boolean \"focused\"");
            return;
        }
        // The state is set before the event goes out, and set_focused has released the window's
        // mutex by then, so a handler may call methods that lock it.
        window->set_focused(focused->get<bool>());
        WindowEvent event;
        event.kind = WindowEventKind::Focused;
        event.focused = focused->get<bool>();
        raise_window_event(*window, event);
    });

    register_control("scale", [this](const Json& line) {
        HeadlessWindow* window = window_of(line);
        if (window == nullptr) return;
        auto factor = line.find("scale_factor");
        // Whole numbers pass too: 2 is read as 2.0, while 0, -1 and "2" are refused.
        if (factor == line.end() || !factor->is_number() || !(factor->get<double>() > 0)) {
            log::error("headless: a scale control needs a positive \"scale_factor\"");
            return;
        }
        WindowEvent event;
        event.kind = WindowEventKind::ScaleFactorChanged;
        event.scale_factor = factor->get<double>();
        // When the size cannot be read, the event still goes out with its default size.
        if (auto size = window->inner_size()) event.size = *size;
        raise_window_event(*window, event);
    });

    register_control("drag", [this](const Json& line) {
        HeadlessWindow* window = window_of(line);
        if (window == nullptr) return;
        const std::string phase = line.value("phase", std::string());
        WindowEvent event;
        if (phase == "enter") {
            event.kind = WindowEventKind::DragEnter;
        } else if (phase == "over") {
            event.kind = WindowEventKind::DragOver;
        } else if (phase == "leave") {
            event.kind = WindowEventKind::DragLeave;
        } else {
            log::error("headless: a drag control needs \"phase\" enter, over or leave");
            return;
        }
        if (auto paths = line.find("paths"); paths != line.end() && paths->is_array()) {
            for (const auto& path : *paths) {
                // Entries that are not strings are skipped rather than failing the line: ["/a", 3,
                // "/b"] gives two paths.
                if (path.is_string()) event.paths.emplace_back(path.get<std::string>());
            }
        }
        event.position = {coordinate(line, "x"), coordinate(line, "y")};
        raise_window_event(*window, event);
    });

    register_control("open_links", [this](const Json& line) {
        auto links = line.find("links");
        if (links == line.end() || !links->is_array()) {
            log::error("headless: an open_links control needs a \"links\" list");
            return;
        }
        std::vector<std::string> texts;
        for (const auto& link : *links) {
            if (link.is_string()) texts.push_back(link.get<std::string>());
        }
        // An empty list, or one without strings, still reaches the hook, as an empty vector.
        if (hooks_.open_links) hooks_.open_links(texts);
    });
}

}  // namespace quon_lumora::platform::headless
