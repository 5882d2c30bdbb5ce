// Headless stand-ins for what reaches the program from outside the page:
// dropped files, the clipboard, and links handed to the system's opener.
#include "platform/headless/headless_platform.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace quon_lumora::platform::headless {

// Plays the part of the desktop for tests: calls to the opener and clipboard writes are reported
// as notices, while control lines script what the opener answers, what the clipboard holds and
// which files are dropped. The opener's status and the clipboard contents are kept on the platform
// until something replaces them, so a control has to run before the call it is meant to influence.
// A drop is not kept: its handler builds the event and passes it straight to the window hook.
Status HeadlessPlatform::open_url(const std::string& url) {
    notice("open_url", Json{{"url", url}});
    // The notice has gone out by now, so a refused link is recorded too. With a status of 3 each
    // call fails with "xdg-open exited with status 3" until a control sets 0 again.
    if (const int status = opener_exit_status_.load(); status != 0) {
        return fail(fmt::format("xdg-open exited with status {}", status));
    }
    return {};
}

Status HeadlessPlatform::clipboard_write_text(const std::string& text) {
    {
        // The block ends the lock before the notice is sent. Text replaces the other formats, so
        // image and file reads fail after a write.
        std::lock_guard lock(clipboard_mutex_);
        clipboard_text_ = text;
        clipboard_image_.reset();
        clipboard_files_.reset();
    }
    notice("clipboard_text", Json{{"text", text}});
    return {};
}

Result<RgbaImage> HeadlessPlatform::clipboard_read_image() {
    std::lock_guard lock(clipboard_mutex_);
    if (!clipboard_image_) {
        return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
    }
    return *clipboard_image_;
}

Result<std::vector<std::string>> HeadlessPlatform::clipboard_read_files() {
    std::lock_guard lock(clipboard_mutex_);
    // A list left empty, for instance because each of its paths was refused, reads the same as no
    // list at all.
    if (!clipboard_files_ || clipboard_files_->empty()) {
        return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
    }
    return *clipboard_files_;
}

namespace {

// A side of a scripted image: absent is 0; a number that is not an unsigned
// 32-bit integer (a float converted would be out of range) is none.
std::optional<std::uint32_t> image_side(const Json& image, const char* key) {
    auto it = image.find(key);
    if (it == image.end()) return 0;
    // The type is checked before the value is read: 4294967295 passes, while 4294967296, -1 and
    // 1.5 give none.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// A path another program hands over: a string without NUL bytes (a NUL
// would end the name a check reads before the name a file is opened under).
bool local_path(const Json& path) {
    // This check has to come first, since get_ref throws on a value that is not a string.
    if (!path.is_string()) return false;
    if (path.get_ref<const std::string&>().find('\0') == std::string::npos) return true;
    log::error("headless: refused a path holding a NUL byte");
    return false;
}

}  // namespace

void HeadlessPlatform::register_intake_controls() {
    register_control("opener", [this](const Json& line) {
        auto status = line.find("exit_status");
        if (status == line.end() || !status->is_number_integer()) {
            log::error("headless: an opener control needs an integer \"exit_status\"");
            return;
        }
        opener_exit_status_.store(status->get<int>());
    });

    register_control("drop", [this](const Json& line) {
        HeadlessWindow* window = window_of(line);
        if (window == nullptr) return;
        auto paths = line.find("paths");
        if (paths == line.end() || !paths->is_array()) {
            log::error("headless: skipped a drop without a \"paths\" list");
            return;
        }
        WindowEvent event;
        event.kind = WindowEventKind::DragDrop;
        for (const auto& path : *paths) {
            // A refused path is left out and the rest of the drop goes on, so the event may carry
            // fewer paths than the line, or none.
            if (local_path(path)) event.paths.emplace_back(path.get<std::string>());
        }
        // A coordinate that is missing or not an integer keeps the event's default.
        for (const char* key : {"x", "y"}) {
            auto it = line.find(key);
            if (it == line.end() || !it->is_number_integer()) continue;
            (key[0] == 'x' ? event.position.x : event.position.y) = it->get<std::int32_t>();
        }
        if (hooks_.window_event) hooks_.window_event(*window, event);
    });

    register_control("clipboard", [this](const Json& line) {
        // The new contents are gathered in locals, so an image that is rejected below leaves the
        // old clipboard as it was, even if the line also had valid text or files.
        std::optional<std::string> text;
        std::optional<RgbaImage> image;
        std::optional<std::vector<std::string>> files;
        if (auto f = line.find("files"); f != line.end() && f->is_array()) {
            files.emplace();
            for (const auto& path : *f) {
                if (local_path(path)) files->push_back(path.get<std::string>());
            }
        }
        if (auto t = line.find("text"); t != line.end() && t->is_string()) text = t->get<std::string>();
        if (auto i = line.find("image"); i != line.end() && i->is_object()) {
            RgbaImage decoded;
            auto width = image_side(*i, "width");
            auto height = image_side(*i, "height");
            auto encoded = i->find("rgba_b64");
            if (!width || !height || (encoded != i->end() && !encoded->is_string())) {
                log::error(
                    "headless: skipped a clipboard image whose sides are not unsigned 32-bit integers or whose "
                    "\"rgba_b64\" is not a string");
                return;
            }
            decoded.width = *width;
            decoded.height = *height;
            auto bytes = encoding::base64_decode(encoded == i->end() ? "" : encoded->get_ref<const std::string&>());
            // The cast makes the product a size_t: 2 x 3 needs 24 bytes, and 65536 x 16384 x 4
            // would wrap to 0 in 32 bits.
            if (!bytes || bytes->size() != static_cast<std::size_t>(decoded.width) * decoded.height * 4) {
                log::error("headless: skipped a clipboard image whose bytes are not width x height x 4");
                return;
            }
            decoded.rgba = std::move(*bytes);
            image = std::move(decoded);
        }
        // All three formats change under one lock, so a reader never sees a mix of old and new. A
        // format the line did not give is cleared.
        std::lock_guard lock(clipboard_mutex_);
        clipboard_text_ = std::move(text);
        clipboard_image_ = std::move(image);
        clipboard_files_ = std::move(files);
    });
}

}  // namespace quon_lumora::platform::headless
