/*
 * Turns clipboard file paths into named, typed, base64-encoded files within per-file and total
 * size limits. read_clipboard_files takes each path through a type lookup, file checks, a bounded
 * read and the content sniffers, and leaves out what fails a step. The total budget is shared by
 * the whole call, so earlier paths can crowd out later ones.
 */
#include "native_files/native_clipboard.hpp"

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "native_files/internal/media_types.hpp"
#include "native_files/native_attachment_types.hpp"
#include "platform/framework/platform.hpp"
#include "platform/posix/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quon_lumora::native_files::native_clipboard {

namespace policy = native_files::native_path_policy;

namespace {

// Unlike the path policy's helper, ignores trailing slashes: "/a/b.txt/" gives "b.txt". A path of
// slashes alone, or one ending in "." or "..", gives none.
std::optional<std::string_view> last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    const auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." || last == "..") return std::nullopt;
    return last;
}

}  // namespace

platform::Json to_json(const std::vector<NativeClipboardFile>& files) {
    platform::Json out = platform::Json::array();
    for (const auto& file : files) {
        platform::Json item = platform::Json::object();
        item["name"] = file.name;
        item["mimeType"] = file.mime_type;
        item["base64"] = file.base64;
        out.push_back(std::move(item));
    }
    return out;
}

// The limits are 25 MiB for audio, 72 MiB for video and 20 MiB for everything else.
std::uint64_t clipboard_file_max_bytes(std::string_view mime_type) {
    if (mime_type.starts_with("audio/")) return 26'214'400;
    if (mime_type.starts_with("video/")) return 75'497'280;
    return 20'971'520;
}

// The table goes before the text list because some extensions are in both: "svg" must come out as
// image/svg+xml, not text/plain. "jsonc" has no clipboard row and so falls through to text/plain.
std::optional<std::string> clipboard_media_type(std::string_view path) {
    if (policy::is_text_attachment_name(path)) return "text/plain";
    auto extension = policy::lower_extension_of(path);
    if (!extension) return std::nullopt;
    if (auto type = media_types::type_of_extension(*extension, media_types::Readers::Clipboard)) {
        return std::string(*type);
    }
    if (policy::is_text_attachment_extension(*extension)) return "text/plain";
    return std::nullopt;
}

Result<std::vector<std::string>> native_clipboard_paths(platform::Platform& platform) {
    QL_TRY_ASSIGN(auto files, platform.clipboard_read_files());
    if (files.size() > max_clipboard_paths) files.resize(max_clipboard_paths);
    return files;
}

Result<platform::Bytes> read_clipboard_png(platform::Platform& platform) {
    return platform.clipboard_read_png(static_cast<std::size_t>(clipboard_file_max_bytes("image/png")));
}

Result<std::vector<NativeClipboardFile>> read_clipboard_files(const std::vector<std::string>& paths) {
    std::vector<NativeClipboardFile> result;
    std::uint64_t budget = clipboard_budget_bytes;
    const std::size_t count = std::min(paths.size(), max_clipboard_paths);
    for (std::size_t i = 0; i < count; ++i) {
        if (budget == 0 || result.size() >= max_clipboard_files) break;
        const std::string& path = paths[i];
        auto last = last_component(path);
        if (!last) continue;
        auto type = clipboard_media_type(path);
        if (!type) continue;
        struct stat st {};
        // lstat does not follow a symbolic link, so a link is skipped here along with directories
        // and devices.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The path may change after the check above: O_NOFOLLOW refuses a link put in its place,
        // and O_NONBLOCK keeps the open from waiting on a FIFO.
        posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        // Repeats the check on the opened file itself; the size used below comes from this call.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto extension = policy::lower_extension_of(path);
        const bool three_gp = extension && *extension == "3gp";
        // Whether a 3gp is audio or video is known only from its content, so it is read under the
        // whole budget and held to its real limit afterwards.
        std::uint64_t cap = three_gp ? clipboard_budget_bytes : clipboard_file_max_bytes(*type);
        cap = std::min(cap, budget);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size < 1 || size > cap) continue;
        std::string bytes;
        // The spare byte exposes growth at the limit: a file measured at exactly `cap` that has
        // grown since fills cap + 1 bytes and is dropped below.
        bytes.resize(static_cast<std::size_t>(std::min(size, cap) + 1));
        std::size_t filled = 0;
        bool failed = false;
        while (filled < bytes.size()) {
            const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        fd.reset();
        if (failed || filled < 1 || filled > cap) continue;
        bytes.resize(filled);
        const policy::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // These extensions otherwise get a text or XML type, which would be wrong for binary
        // content.
        if (policy::is_binary_property_list(path, view) || policy::is_binary_vobsub(path, view) ||
            policy::is_binary_tracker_mod(path, view) || policy::is_compiled_fortran_mod(path, view) ||
            policy::is_binary_office_template(path, view))
            continue;
        if (three_gp) *type = policy::is_audio_only_3gp(view) ? "audio/3gpp" : "video/3gpp";
        // Applies the limit of the final type, so a 30 MiB audio-only 3gp is dropped here. It also
        // keeps the subtraction below from going under zero.
        if (filled > std::min(clipboard_file_max_bytes(*type), budget)) continue;
        result.push_back({utf8::lossy(*last), *type, encoding::base64_encode(bytes)});
        // Counts the raw bytes, not the longer base64 text.
        budget -= filled;
    }
    // Skipped files are not reported one by one; the call fails only when nothing was readable, an
    // empty path list included.
    if (result.empty()) return fail(std::string(no_readable_files_text));
    return result;
}

}  // namespace quon_lumora::native_files::native_clipboard
