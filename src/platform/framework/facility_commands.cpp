// The framework commands of the URL opener, process control, notifications,
// the clipboard and images, with the image resources they hand out.
#include "platform/framework/command_args.hpp"
#include "platform/framework/internal/builtin_commands.hpp"
#include "platform/framework/internal/resources.hpp"

#include "base/encoding.hpp"
#include "platform/posix/files.hpp"

#include <fmt/format.h>
#include <png.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace quon_lumora::platform {

namespace {

// Lets the page open urls, end or restart the program, notify, use the clipboard and hold images.
// The handlers that take arguments check them first, then act through the platform or the resource
// table, and answer with a value or the first error met. Images live in that table: creating one
// answers its id, size and rgba find it again through the helper below, and closing the id drops
// the table's reference. The lambdas hold the table by shared_ptr, so it lives as long as the
// commands registered with it.
Result<std::shared_ptr<const RgbaImage>> image_arg(const Invocation& invocation, const ResourceTable& resources) {
    QL_TRY_ASSIGN(auto rid, rid_arg(invocation));
    auto image = resources.get<const RgbaImage>(rid);
    if (!image) return fail("resource id " + std::to_string(rid) + " is invalid");
    return image;
}

// Decodes a PNG into straight RGBA.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    // libpng's simplified reader needs a zeroed struct with this version set before the first
    // call, and refuses one that carries another version.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        png_image_free(&image);
        return fail("the image is not a PNG this program can read");
    }
    // The format must be set before PNG_IMAGE_SIZE, which works from it. libpng converts grey,
    // palette and opaque pictures to these four channels, so a 2 x 3 image takes 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    // A hostile header must not make us allocate without bound.
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        // Starting the read allocated state behind the struct, so leaving early has to free it. A
        // side of exactly 16384 still passes, which bounds the buffer below at 16384 x 16384 x 4
        // bytes, or 1 GiB.
        png_image_free(&image);
        return fail("the image's size is out of range");
    }
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding. No background is needed because the
    // format keeps alpha. On success libpng releases its own state, so only the failing path frees
    // it.
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return fail("the image is not a PNG this program can read");
    }
    return out;
}

// The bytes of an image argument: a list of byte values or standard base64.
Result<Bytes> bytes_arg(const Invocation& invocation, std::string_view key) {
    QL_TRY_ASSIGN(auto value, required(invocation, key));
    if (value->is_string()) {
        auto decoded = encoding::base64_decode(value->get<std::string>());
        if (!decoded) return fail(invalid_args(invocation, key, "expected standard base64"));
        return Bytes(decoded->begin(), decoded->end());
    }
    if (!value->is_array()) return fail(invalid_args(invocation, key, "expected a list of bytes"));
    Bytes bytes;
    bytes.reserve(value->size());
    for (const auto& item : *value) {
        // The test comes before the narrowing below: 256 would otherwise turn into 0. Negative
        // numbers and fractions are refused by the same condition.
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
            return fail(invalid_args(invocation, key, "expected a list of bytes"));
        }
        bytes.push_back(item.get<std::uint8_t>());
    }
    return bytes;
}

// A raw-bytes call carries the image itself.
Result<Bytes> image_bytes(const Invocation& invocation, std::string_view key) {
    // A raw payload is taken whole and the key is not looked at; the key matters only when the
    // bytes come as an argument.
    if (const auto* raw = std::get_if<Bytes>(&invocation.request.payload)) return *raw;
    return bytes_arg(invocation, key);
}

// Separates three cases: a missing or null field succeeds with no value, a string succeeds with
// its text, and another type fails. So {"body": null} means no body, while {"body": 5} answers
// "body must be a string".
Result<std::optional<std::string>> optional_text(const Invocation& invocation, const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(invalid_args(invocation, "options", fmt::format("{} must be a string", key)));
    return std::optional<std::string>(it->get<std::string>());
}

void register_image_commands(AppCore& core, const std::shared_ptr<ResourceTable>& images) {
    core.register_framework_command("plugin:image|new", [images](AppHandle&, Invocation& inv) {
        auto rgba = image_bytes(inv, "rgba");
        if (!rgba) return answer(inv, fail(rgba.error()));
        auto width = u32_arg(inv, "width");
        if (!width) return answer(inv, fail(width.error()));
        auto height = u32_arg(inv, "height");
        if (!height) return answer(inv, fail(height.error()));
        // The pixels must match the stated size exactly, four bytes each and no row padding: 2 x 3
        // takes 24 bytes, and 23 or 25 are refused.
        if (rgba->size() != static_cast<std::size_t>(*width) * *height * 4) {
            return answer(inv, fail(invalid_args(inv, "rgba", "expected width x height x 4 bytes")));
        }
        // The pixels are moved into the stored image, so rgba is spent after this line.
        answer(inv, Json(images->add(std::make_shared<const RgbaImage>(RgbaImage{std::move(*rgba), *width, *height}))));
    });
    core.register_framework_command("plugin:image|from_bytes", [images](AppHandle&, Invocation& inv) {
        auto bytes = image_bytes(inv, "bytes");
        if (!bytes) return answer(inv, fail(bytes.error()));
        // Decoding comes before the table is touched, so a picture that cannot be read never gets
        // an id.
        auto image = decode_png(*bytes);
        if (!image) return answer(inv, fail(image.error()));
        answer(inv, Json(images->add(std::make_shared<const RgbaImage>(std::move(*image)))));
    });
    core.register_framework_command("plugin:image|from_path", [images](AppHandle&, Invocation& inv) {
        auto path = string_arg(inv, "path");
        if (!path) return answer(inv, fail(path.error()));
        // Far above any picture a window or tray shows; a larger file is not read.
        constexpr std::size_t image_file_max_bytes = 256 * 1024 * 1024;
        // This limit is on the file's size and decode_png's is on the picture's sides, since a
        // small file can still unpack into a huge picture. Both report the same text.
        auto content = posix::read_file(*path, {image_file_max_bytes, "the image's size is out of range"});
        if (!content) return answer(inv, fail(content.error()));
        // The span views the file's bytes in place, so content has to stay alive until decode_png
        // returns.
        auto image = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
        if (!image) return answer(inv, fail(image.error()));
        answer(inv, Json(images->add(std::make_shared<const RgbaImage>(std::move(*image)))));
    });
}

void register_notification_commands(AppCore& core) {
    // Desktop notifications need no permission of the user's.
    core.register_framework_command("plugin:notification|is_permission_granted",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json(true)); });
    // No prompt is raised. The answer is a word here, where is_permission_granted answers a
    // boolean.
    core.register_framework_command("plugin:notification|request_permission",
                                    [](AppHandle&, Invocation& inv) { answer(inv, Json("granted")); });
    core.register_framework_command("plugin:notification|notify", [](AppHandle& app, Invocation& inv) {
        auto options = required(inv, "options");
        if (!options) return answer(inv, fail(options.error()));
        if (!(*options)->is_object()) return answer(inv, fail(invalid_args(inv, "options", "expected an object")));
        NotificationSpec spec;
        auto title = optional_text(inv, **options, "title");
        auto body = optional_text(inv, **options, "body");
        auto icon = optional_text(inv, **options, "icon");
        // All three fields are read before any is judged, so with several bad ones the page hears
        // of the first in the order title, body, icon.
        for (const auto* part : {&title, &body, &icon}) {
            if (!*part) return answer(inv, fail(part->error()));
        }
        // Past the loop each field was read without error, so this tests whether there is a title
        // at all. A missing or null title stops here; an empty string passes.
        if (!*title) return answer(inv, fail(invalid_args(inv, "options", "a notification needs a title")));
        spec.title = **title;
        spec.body = *body;
        spec.icon = *icon;
        auto shown = app.platform().show_notification(spec);
        if (!shown) return answer(inv, fail(shown.error()));
        answer(inv, Json(nullptr));
    });
}

}  // namespace

// Image ids made here also serve as tray icons in the menu commands, provided both are registered
// with the same table.
void register_facility_commands(AppCore& core, const std::shared_ptr<ResourceTable>& images) {
    core.register_framework_command("plugin:opener|open_url", [](AppHandle& app, Invocation& inv) {
        auto url = string_arg(inv, "url");
        if (!url) return answer(inv, fail(url.error()));
        // An explicit null counts as not given. Any other value is refused before the url is even
        // judged.
        if (const Json* with = argument(inv, "with"); with != nullptr && !with->is_null()) {
            return answer(inv, fail("Opening with a chosen program is not allowed"));
        }
        const auto& access = app.context().access;
        // Without access rules no url is opened. With them, the decision depends on the command,
        // the calling window and the url together.
        if (!access || !access->allows_url(inv.request.command, inv.request.window, *url)) {
            return answer(inv, fail(fmt::format("Not allowed to open url {}", *url)));
        }
        auto opened = app.platform().open_url(*url);
        if (!opened) return answer(inv, fail(opened.error()));
        answer(inv, Json(nullptr));
    });

    core.register_framework_command("plugin:process|exit", [](AppHandle& app, Invocation& inv) {
        int code = 0;
        if (const Json* value = argument(inv, "code"); value != nullptr && !value->is_null()) {
            if (!value->is_number_integer()) return answer(inv, fail(invalid_args(inv, "code", "expected i32")));
            code = static_cast<int>(value->get<std::int64_t>());
        }
        // The answer goes out before exit, because once the program is ending the page may not be
        // there to receive it.
        answer(inv, Json(nullptr));
        app.exit(code);
    });
    core.register_framework_command("plugin:process|restart", [](AppHandle& app, Invocation& inv) {
        // Answered first for the same reason as in exit.
        answer(inv, Json(nullptr));
        app.restart();
    });

    register_notification_commands(core);
    register_image_commands(core, images);

    core.register_framework_command("plugin:clipboard-manager|write_text", [](AppHandle& app, Invocation& inv) {
        auto text = string_arg(inv, "text");
        if (!text) return answer(inv, fail(text.error()));
        auto written = app.platform().clipboard_write_text(*text);
        if (!written) return answer(inv, fail(written.error()));
        answer(inv, Json(nullptr));
    });

    core.register_framework_command("plugin:clipboard-manager|read_image", [images](AppHandle& app, Invocation& inv) {
        auto image = app.platform().clipboard_read_image();
        if (!image) return answer(inv, fail(image.error()));
        // Each read stores a new image under a new id, even when the clipboard has not changed,
        // and it stays until the page closes that id.
        answer(inv, Json(images->add(std::make_shared<const RgbaImage>(std::move(*image)))));
    });
    core.register_framework_command("plugin:image|size", [images](AppHandle&, Invocation& inv) {
        auto image = image_arg(inv, *images);
        if (!image) return answer(inv, fail(image.error()));
        answer(inv, Json{{"width", (*image)->width}, {"height", (*image)->height}});
    });
    core.register_framework_command("plugin:image|rgba", [images](AppHandle&, Invocation& inv) {
        auto image = image_arg(inv, *images);
        if (!image) return answer(inv, fail(image.error()));
        // Replies through the responder directly, so the pixels travel as raw bytes and not as a
        // Json list of numbers.
        inv.responder.respond(IpcReply((*image)->rgba));
    });
    core.register_framework_command("plugin:resources|close", [images](AppHandle&, Invocation& inv) {
        auto rid = rid_arg(inv);
        if (!rid) return answer(inv, fail(rid.error()));
        // Works for any kind of resource in the table, menus and trays included. Closing the same
        // id twice fails the second time, and code still holding the object keeps it alive.
        if (!images->close(*rid)) return answer(inv, fail("resource id " + std::to_string(*rid) + " is invalid"));
        answer(inv, Json(nullptr));
    });
}

}  // namespace quon_lumora::platform
