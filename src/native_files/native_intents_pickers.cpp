// The pickers of native intake and the inline read of chat attachments.
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "native_files/internal/media_types.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "native_files/native_intents.hpp"
#include "platform/framework/app.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

namespace quon_lumora::native_files::native_intents {

namespace policy = native_files::native_path_policy;

namespace {

constexpr std::string_view too_large_text = "Attachment is unavailable or too large.";
constexpr std::string_view not_inline_text = "Only chat attachments can be read inline.";
constexpr std::string_view gone_text = "Path is no longer available.";

// Resolves symlinks and dot segments with realpath, which allocates the result itself when given a
// null buffer; the unique_ptr hands that memory back to free on both returns. It succeeds for
// plain files too, so the caller still has to check that the result is a folder.
Result<std::string> canonical_folder(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(posix::errno_text(errno));
    return std::string(resolved.get());
}

platform::FileDialogSpec folder_dialog(std::string title) {
    return {platform::FileDialogKind::OpenFolder, std::move(title), {}, {}};
}

}  // namespace

Json to_json(const NativeDocumentFolderSelection& selection) {
    return Json{{"token", selection.token}, {"displayName", selection.display_name}};
}

Json to_json(const NativeAttachmentFile& file) {
    return Json{{"name", file.name}, {"mimeType", file.mime_type}, {"base64", file.base64}};
}

// Decides from the name alone, without opening the file. An empty result is what makes
// read_attachment_payload refuse a file before it touches the disk.
std::optional<std::string> attachment_mime_type(std::string_view path) {
    // The whole name is tried before the extension, so a name on the text list counts as text even
    // when it has no extension.
    if (policy::is_text_attachment_name(path)) return "text/plain";
    const auto extension = policy::lower_extension_of(path);
    if (!extension) return std::nullopt;
    // The media table comes before the text extensions: an extension found in both gets the
    // table's type, and text/plain is only the fallback.
    if (auto type = media_types::type_of_extension(*extension, media_types::Readers::Attachment)) {
        return std::string(*type);
    }
    if (policy::is_text_attachment_extension(*extension)) return "text/plain";
    return std::nullopt;
}

// Needs the file's content, so it runs after the read, while the cap has to be chosen earlier from
// the name's type. For anything but an audio-only 3gp the two answers are the same.
std::optional<std::string> attachment_payload_mime_type(std::string_view path, policy::ByteView bytes) {
    if (policy::lower_extension_of(path) == "3gp" && policy::is_audio_only_3gp(bytes)) return "audio/3gpp";
    return attachment_mime_type(path);
}

// The order matters. Text names and extensions are tested before the media type, so an extension
// that is both text and in the media table keeps the 20,971,520 byte text cap whatever its type.
// Images share that cap, video gets 75,497,280, OpenDocument files 52,428,800, and what is left,
// such as audio, 26,214,400.
std::uint64_t attachment_size_cap(std::string_view path, std::string_view mime_type) {
    constexpr std::uint64_t text_cap = 20'971'520;
    if (policy::is_text_attachment_name(path)) return text_cap;
    if (auto extension = policy::lower_extension_of(path);
        extension && policy::is_text_attachment_extension(*extension)) {
        return text_cap;
    }
    if (mime_type.starts_with("image/")) return text_cap;
    if (mime_type.starts_with("video/")) return 75'497'280;
    if (mime_type.starts_with("application/vnd.oasis.opendocument.")) return 52'428'800;
    return 26'214'400;
}

// Works in a fixed order: type and cap from the name, open, comparison with the registration,
// bounded read, content sniffing, final type. It blocks on disk and does not apply the path policy
// itself, so read_native_attachment_file calls validate_entry_path just before it.
Result<NativeAttachmentFile> read_attachment_payload(const NativePathEntry& entry) {
    const std::string& path = entry.canonical_path;
    const auto first_type = attachment_mime_type(path);
    if (!first_type) return fail(std::string(not_inline_text));
    const std::uint64_t cap = attachment_size_cap(path, *first_type);

    struct stat info {};
    // A string with an embedded NUL would reach the system calls cut short and name a different
    // file. lstat does not follow a final symlink, so a link is refused here, and devices and
    // pipes are turned away before they are opened.
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(std::string(gone_text));
    }
    // The path can change between lstat and open. O_NOFOLLOW makes open fail if the last component
    // has become a symlink, and O_NONBLOCK keeps it from waiting for a writer if it has become a
    // FIFO.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(std::string(gone_text));
    // Overwrites info with the state of the open descriptor. The checks below therefore describe
    // the file that will be read, even if the path is pointed elsewhere meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        return fail(fmt::format("Path is no longer available: {}", posix::errno_text(errno)));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > cap)
        return fail(std::string(too_large_text));

    // What was opened must be the file that was registered, not another one
    // put in its place since the check.
    const bool same_file = policy::device_id_text(static_cast<std::uint64_t>(info.st_dev)) == entry.device_id &&
                           policy::file_id_text(static_cast<std::uint64_t>(info.st_ino)) == entry.file_id;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const auto modified = policy::unix_millis(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    // Identity alone would miss an edit in place, so size and modification time must match as
    // well.
    if (!same_file || entry.size_bytes != size || entry.modified_ms != modified) {
        return fail(std::string(path_changed_text));
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::uint8_t chunk[65536];
    // Reads up to one byte past the cap, because the file may grow after fstat. With a cap of
    // 20,971,520 and exactly that many bytes read, the next request is for 1 byte: end of file
    // accepts the content, while one more byte makes the size 20,971,521, ends the loop and is
    // refused below.
    while (bytes.size() <= cap) {
        const std::size_t want = std::min<std::uint64_t>(sizeof chunk, cap + 1 - bytes.size());
        const ssize_t got = ::read(fd.get(), chunk, want);
        if (got < 0) {
            // A signal that arrives before any data is read is no failure; the same read is tried
            // again.
            if (errno == EINTR) continue;
            return fail(fmt::format("Could not read attachment: {}", posix::errno_text(errno)));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    fd.reset();
    if (bytes.size() > cap) return fail(std::string(too_large_text));

    const policy::ByteView view(bytes);
    // These sniffers look at name and content together, for binary formats that share an extension
    // with text files. They run before the final type is chosen, so such a file gets its own
    // message instead of being returned as text.
    if (policy::is_binary_property_list(path, view)) {
        return fail("Binary property-list files are not supported. Convert the file to text first.");
    }
    if (policy::is_binary_vobsub(path, view)) return fail("VobSub .sub files are not supported as text attachments.");
    if (policy::is_binary_tracker_mod(path, view)) {
        return fail("Tracker .mod audio files are not supported as text attachments.");
    }
    if (policy::is_compiled_fortran_mod(path, view)) {
        return fail("Compiled Fortran .mod modules are not supported as text attachments.");
    }
    if (policy::is_binary_office_template(path, view)) {
        return fail("Legacy Word and PowerPoint templates are not supported as text attachments.");
    }
    auto payload_type = attachment_payload_mime_type(path, view);
    if (!payload_type) return fail(std::string(not_inline_text));
    // The cap used for reading came from the name's type, which the content may have changed. A
    // 30,000,000 byte .3gp whose name gives a video type passes the 75,497,280 cap, but is refused
    // here once it proves to be audio only.
    if (payload_type->starts_with("audio/") && bytes.size() > audio_payload_cap)
        return fail(std::string(too_large_text));

    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                             : std::string_view(path).substr(slash + 1);
    NativeAttachmentFile file;
    // Only the last path component goes back to the page, not the folder. If the path ends in a
    // slash that component is empty and the entry's label stands in.
    file.name = last.empty() ? entry.display_label : utf8::lossy(last);
    file.mime_type = std::move(*payload_type);
    file.base64 = encoding::base64_encode(view);
    return file;
}

Result<std::optional<NativeDocumentFolderSelection>> pick_native_document_folder(const platform::AppHandle& app,
                                                                                 NativeIntakeState& state) {
    QL_TRY_ASSIGN(auto answer, native_files::native_file_dialogs::await_file_dialog(
                                   app, folder_dialog("Link a document folder"), dialog_closed_text));
    // A cancelled dialog is a successful empty answer, so the caller can tell it from a failure.
    if (!answer) return std::nullopt;
    if (answer->kind != platform::FileDialogSelection::Kind::Path) {
        return fail("Only local filesystem folders are supported.");
    }
    QL_TRY_ASSIGN(auto lease, state.sign_document_folder_path(answer->value));
    return NativeDocumentFolderSelection{std::move(lease.native_path_lease), std::move(lease.display_label)};
}

// Unlike the document folder picker, this answers the canonical path itself as text; nothing is
// signed or registered in the intake state.
Result<std::optional<std::string>> pick_hugging_face_cache_dir(const platform::AppHandle& app) {
    QL_TRY_ASSIGN(const auto answer, native_files::native_file_dialogs::await_file_dialog(
                                         app, folder_dialog("Choose model download location"), dialog_closed_text));
    if (!answer) return std::nullopt;
    if (answer->kind != platform::FileDialogSelection::Kind::Path) {
        return fail("Only local filesystem folders are supported.");
    }
    const std::string& selected = answer->value;
    // realpath takes a C string and would stop at the NUL, resolving the folder named by the part
    // before it instead of the one in the answer.
    if (selected.find('\0') != std::string::npos) {
        return fail("Could not use the selected folder: Path contains invalid NUL characters.");
    }
    QL_TRY_ASSIGN_WITH(auto canonical, "Could not use the selected folder: {}", canonical_folder(selected));
    struct stat info {};
    // The path exists at this point, but realpath would have accepted a file as well.
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("The selected location is not a folder.");
    return portable_path_string(canonical);
}

Result<std::optional<NativeIntent>> pick_native_model(const platform::AppHandle& app, NativeIntakeState& state) {
    platform::FileDialogSpec spec{
        platform::FileDialogKind::OpenFile, "Choose a GGUF model", {{"GGUF models", {"gguf"}}}, {}};
    QL_TRY_ASSIGN(auto answer,
                  native_files::native_file_dialogs::await_file_dialog(app, std::move(spec), dialog_closed_text));
    if (!answer) return std::nullopt;
    if (answer->kind != platform::FileDialogSelection::Kind::Path) {
        return fail("Only local filesystem model paths are supported.");
    }
    // The path goes into the registry, and the caller receives an intent with a token for it.
    QL_TRY_ASSIGN(auto intent, state.register_model_path(answer->value, NativePathSourceKind::Dialog));
    return std::optional<NativeIntent>(std::move(intent));
}

Result<NativeAttachmentFile> read_native_attachment_file(const platform::AppHandle& app, NativeIntakeState& state,
                                                         std::string_view token) {
    QL_TRY_ASSIGN(auto entry, state.entry_for_operation(token, NativePathOperation::Attach));
    // The job owns copies of the entry and the roots, so it needs neither the state nor its mutex
    // while it reads. Validation runs inside the job, directly before the read, to keep the time
    // between check and use short.
    auto job = app.runtime().spawn_blocking(
        [entry = std::move(entry), roots = state.roots()]() -> Result<NativeAttachmentFile> {
            QL_TRY(validate_entry_path(entry, NativePathOperation::Attach, roots));
            return read_attachment_payload(entry);
        });
    // Waits for the job. Refusals and read errors arrive as its ordinary Result and pass through
    // unchanged; only an exception is turned into the text below.
    try {
        return job.get();
    } catch (...) {
        return fail("Image attachment reader stopped unexpectedly.");
    }
}

}  // namespace quon_lumora::native_files::native_intents
