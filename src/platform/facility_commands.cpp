// The framework commands of the URL opener, process control, notifications
// and the clipboard, with the image resources a clipboard read hands out.
#include "platform/builtin_commands.hpp"
#include "platform/command_args.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quon_lumora::platform {

namespace {

// Images the page holds by resource id until it closes them.
class ImageResources {
public:
    // Ids come from a counter that closing does not turn back: after adding two images and closing
    // id 1, the next image gets 3. A page still holding a closed id gets an error and not another
    // image.
    std::uint32_t add(RgbaImage image) {
        std::lock_guard lock(mutex_);
        const std::uint32_t rid = next_++;
        images_.emplace(rid, std::make_shared<const RgbaImage>(std::move(image)));
        return rid;
    }
    // Returns shared ownership, taken under the lock, so a command still reading the pixels keeps
    // them when the id is closed meanwhile. An unknown or closed id gives a null pointer.
    std::shared_ptr<const RgbaImage> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = images_.find(rid);
        return it == images_.end() ? nullptr : it->second;
    }
    bool close(std::uint32_t rid) {
        std::lock_guard lock(mutex_);
        return images_.erase(rid) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<const RgbaImage>> images_;
    std::uint32_t next_ = 1;
};

// Passes the error of required() on unchanged and turns down other JSON types, so a number such as
// 5 is not converted to text.
Result<std::string> string_arg(const Invocation& invocation, std::string_view key) {
    auto value = required(invocation, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail(invalid_args(invocation, key, "expected a string"));
    return (*value)->get<std::string>();
}

Result<std::uint32_t> rid_arg(const Invocation& invocation) {
    auto value = required(invocation, "rid");
    if (!value) return fail(value.error());
    // The value is read as 64 bits first because a direct 32-bit get would cut it down silently:
    // 4294967297 would become id 1. Negative numbers and fractions fail the type test before that.
    if (!(*value)->is_number_unsigned() || (*value)->get<std::uint64_t>() > UINT32_MAX) {
        return fail(invalid_args(invocation, "rid", "expected u32"));
    }
    return (*value)->get<std::uint32_t>();
}

Result<std::shared_ptr<const RgbaImage>> image_arg(const Invocation& invocation, const ImageResources& images) {
    auto rid = rid_arg(invocation);
    if (!rid) return fail(rid.error());
    auto image = images.get(*rid);
    if (!image) return fail("resource id " + std::to_string(*rid) + " is invalid");
    return image;
}

}  // namespace

void register_facility_commands(AppCore& core) {
    core.register_framework_command("plugin:opener|open_url", [](AppHandle& app, Invocation& inv) {
        auto url = string_arg(inv, "url");
        if (!url) return answer(inv, fail(url.error()));
        // A missing argument and an explicit null both mean the default program; any other value
        // ends the call before the address is checked.
        if (const Json* with = argument(inv, "with"); with != nullptr && !with->is_null()) {
            return answer(inv, fail("Opening with a chosen program is not allowed"));
        }
        const auto& access = app.context().access;
        // With no access rules at all the answer is a refusal. The rules see the command and the
        // window as well as the address, so the outcome can differ between windows.
        if (!access || !access->allows_url(inv.request.command, inv.request.window, *url)) {
            return answer(inv, fail(fmt::format("Not allowed to open url {}", *url)));
        }
        auto opened = app.platform().open_url(*url);
        if (!opened) return answer(inv, fail(opened.error()));
        answer(inv, Json(nullptr));
    });

    core.register_framework_command("plugin:process|exit", [](AppHandle& app, Invocation& inv) {
        int code = 0;
        // Absent and null both leave the exit code at 0; a fraction such as 1.5 is turned down and
        // no exit is requested.
        if (const Json* value = argument(inv, "code"); value != nullptr && !value->is_null()) {
            if (!value->is_number_integer()) return answer(inv, fail(invalid_args(inv, "code", "expected i32")));
            code = static_cast<int>(value->get<std::int64_t>());
        }
        // The answer goes out before the exit is requested, so the page's call is settled before
        // the shutdown begins.
        answer(inv, Json(nullptr));
        app.exit(code);
    });
    core.register_framework_command("plugin:process|restart", [](AppHandle& app, Invocation& inv) {
        answer(inv, Json(nullptr));
        app.restart();
    });

    // The page's own Notification object shows notifications; on the desktop
    // the permission is always there.
    core.register_framework_command("plugin:notification|is_permission_granted",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json(true)); });

    core.register_framework_command("plugin:clipboard-manager|write_text", [](AppHandle& app, Invocation& inv) {
        auto text = string_arg(inv, "text");
        if (!text) return answer(inv, fail(text.error()));
        auto written = app.platform().clipboard_write_text(*text);
        if (!written) return answer(inv, fail(written.error()));
        answer(inv, Json(nullptr));
    });

    // The four handlers below share this one registry through their captured pointers, which also
    // keep it alive after this function returns.
    auto images = std::make_shared<ImageResources>();
    core.register_framework_command("plugin:clipboard-manager|read_image", [images](AppHandle& app, Invocation& inv) {
        auto image = app.platform().clipboard_read_image();
        if (!image) return answer(inv, fail(image.error()));
        // Only the id goes to the page, which then asks for size and pixels by that id. The image
        // stays held until plugin:resources|close is called with it.
        answer(inv, Json(images->add(std::move(*image))));
    });
    core.register_framework_command("plugin:image|size", [images](AppHandle&, Invocation& inv) {
        auto image = image_arg(inv, *images);
        if (!image) return answer(inv, fail(image.error()));
        answer(inv, Json{{"width", (*image)->width}, {"height", (*image)->height}});
    });
    core.register_framework_command("plugin:image|rgba", [images](AppHandle&, Invocation& inv) {
        auto image = image_arg(inv, *images);
        if (!image) return answer(inv, fail(image.error()));
        inv.responder.respond(IpcReply((*image)->rgba));
    });
    core.register_framework_command("plugin:resources|close", [images](AppHandle&, Invocation& inv) {
        auto rid = rid_arg(inv);
        if (!rid) return answer(inv, fail(rid.error()));
        // Closing the same id twice fails the second time, with the wording image_arg uses for an
        // unknown id.
        if (!images->close(*rid)) return answer(inv, fail("resource id " + std::to_string(*rid) + " is invalid"));
        answer(inv, Json(nullptr));
    });
}

}  // namespace quon_lumora::platform
