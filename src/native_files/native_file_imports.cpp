// Chat imports (kept open under a token and read in chunks) and the
// training configuration (read whole as text).
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "native_files/native_attachment_types.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "native_files/native_path_policy.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/random.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quon_lumora::native_files::native_file_dialogs {

namespace fs = std::filesystem;
namespace policy = native_files::native_path_policy;

namespace {

// Turns a file picked in a dialog into data for the page, in two ways. A chat export is checked,
// opened once and registered, so that later reads go through a token to the same descriptor, even
// if its path names another file by then. A training configuration is read in one go and its
// descriptor closed before the answer. Both take the same path: dialog, local path, extension,
// file type, then opening. A cancelled dialog runs through as an empty optional, not as an error.
constexpr std::string_view chat_extensions[] = {"csv", "json", "jsonl", "ndjson"};

std::string import_token() {
    // A guessable token would let any page read the import.
    std::array<std::uint8_t, 32> bytes{};
    posix::fill_random_or_abort(bytes);
    return encoding::hex_lower(bytes);
}

// The name of a selected file, or the stem's fallback with the extension.
std::string selected_name(const fs::path& path, std::string_view stem) {
    // The fallback keeps the file's own extension in lower case: with the stem "chat-import", a
    // last component "Old.JSONL" gives "chat-import.jsonl".
    if (auto name = policy::file_name_of(path.native()); name && !name->empty()) return std::string(*name);
    const std::string& text = path.native();
    const auto slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    const auto dot = last.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? std::string()
                                                                 : policy::ascii_lower(last.substr(dot + 1));
    return fmt::format("{}.{}", stem, extension);
}

// Opens a selection that passed its checks. The final component is resolved
// first and then opened without following links and without blocking, so a
// file swapped meanwhile for a FIFO or a link neither hangs nor escapes.
Result<posix::UniqueFd> open_selection(const fs::path& path) {
    // With a null buffer realpath allocates its result, so it has to be released with free, not
    // delete.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(fmt::format("Failed to open {}: {}", utf8::lossy_path(path), posix::errno_text(errno)));
    posix::UniqueFd fd(::open(resolved.get(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(fmt::format("Failed to open {}: {}", utf8::lossy_path(path), posix::errno_text(errno)));
    return fd;
}

// Follows links, so a link to a regular file counts as one. The answer is about the path at this
// moment, not about a descriptor opened later.
Result<struct stat> inspect(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(fmt::format("Failed to inspect {}: {}", utf8::lossy_path(path), posix::errno_text(errno)));
    return st;
}

// Blocks until the dialog is answered, so it must run off the main thread, where the wait would
// fail at once.
Result<std::optional<platform::FileDialogSelection>> pick_file(const platform::AppHandle& app, std::string title,
                                                               platform::FileDialogFilter filter) {
    platform::FileDialogSpec spec;
    spec.kind = platform::FileDialogKind::OpenFile;
    spec.title = std::move(title);
    spec.filters.push_back(std::move(filter));
    return await_file_dialog(app, std::move(spec), "Import dialog closed unexpectedly.");
}

}  // namespace

std::string ChatImportRegistry::register_import(fs::path path, posix::UniqueFd file) {
    auto token = import_token();
    auto shared = std::make_shared<ImportFile>(std::move(file));
    // Token and shared file are made before the lock, which then covers just the deque. New
    // entries go to the back and surplus ones leave at the front: with eight held, a ninth
    // registration drops the oldest. Resolving a token does not renew its place.
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{token, std::move(path), std::move(shared)});
    while (entries_.size() > max_chat_imports) entries_.pop_front();
    return token;
}

std::optional<std::pair<fs::path, SharedImportFile>> ChatImportRegistry::resolve(std::string_view token) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        // Answers copies, as a reference into the deque could dangle once a later registration
        // drops the entry. The copied shared pointer keeps the descriptor open for a read under
        // way.
        if (entry.token == token) return std::pair{entry.path, entry.file};
    }
    return std::nullopt;
}

// The path stays out of the answer; the token stands for the file.
Json to_json(const NativeChatImport& value) {
    Json out = Json::object();
    out["name"] = value.name;
    out["size"] = value.size;
    out["token"] = value.token;
    return out;
}

Json to_json(const NativeImportedFile& value) {
    Json out = Json::object();
    out["name"] = value.name;
    out["content"] = value.content;
    return out;
}

Result<std::optional<NativeChatImport>> open_selected_import(ChatImportRegistry& registry,
                                                             const std::optional<fs::path>& path) {
    if (!path) return std::optional<NativeChatImport>{};
    // The extension is settled first, so a file of another kind is refused without touching the
    // disk.
    auto extension = policy::lower_extension_of(path->native());
    if (!extension || std::ranges::find(chat_extensions, *extension) == std::end(chat_extensions))
        return fail("Chat import must be a .json, .jsonl, .ndjson, or .csv file.");
    // Checked before opening as well, so a folder or FIFO is refused without being opened.
    QL_TRY_ASSIGN(auto st, inspect(*path));
    const auto not_a_file = fmt::format("Chat import is not a file: {}", utf8::lossy_path(*path));
    if (!S_ISREG(st.st_mode)) return fail(not_a_file);
    auto name = selected_name(*path, "chat-import");
    QL_TRY_ASSIGN(auto fd, open_selection(*path));
    // The path may have come to name another file since the first check, so type and size are
    // taken from the descriptor that later reads use.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return fail(fmt::format("Failed to inspect {}: {}", utf8::lossy_path(*path), posix::errno_text(errno)));
    if (!S_ISREG(opened.st_mode)) return fail(not_a_file);
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    // Comes after every check, so a refused selection pushes no earlier import out of the
    // registry.
    auto token = registry.register_import(*path, std::move(fd));
    return std::optional<NativeChatImport>(NativeChatImport{std::move(name), size, std::move(token)});
}

Result<platform::Bytes> read_range(ImportFile& file, const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    // Capped before the buffer is allocated. Asked for 20,000,000 bytes, this answers at most
    // 8,388,608, and the caller goes on from its offset plus the size received.
    const auto chunk = std::min(length, max_chunk_bytes);
    std::lock_guard lock(file.mutex);
    platform::Bytes bytes(chunk);
    std::size_t filled = 0;
    // pread: the seek and the read in one, at the offset asked for.
    while (filled < chunk) {
        const auto at = offset + filled;
        // off_t is signed, so a larger position would turn negative in the cast. The sum cannot
        // wrap: filled is above zero only once the offset itself has passed this test.
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t n = ::pread(file.fd.get(), bytes.data() + filled, chunk - filled, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("Failed to read {}: {}", utf8::lossy_path(path), posix::errno_text(errno)));
        }
        // End of file. With 10 bytes in the file, offset 4 and length 20, the first read gives 6,
        // the next gives 0, and the answer shrinks to 6 bytes.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

Result<std::optional<NativeImportedFile>> read_selected_training_config(const std::optional<fs::path>& path) {
    if (!path) return std::optional<NativeImportedFile>{};
    auto extension = policy::lower_extension_of(path->native());
    if (!extension || (*extension != "yaml" && *extension != "yml"))
        return fail("Training config must be a .yaml or .yml file.");
    QL_TRY_ASSIGN(auto st, inspect(*path));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("Training config is not a file: {}", utf8::lossy_path(*path)));
    const std::string too_large = "Training config is too large (maximum 1 MiB).";
    // Refuses a file already too large before the buffer is allocated; the count after the loop
    // catches one that grew since.
    if (static_cast<std::uint64_t>(st.st_size) > max_training_config_bytes) return fail(too_large);
    QL_TRY_ASSIGN(auto fd, open_selection(*path));
    // One byte more than allowed: a file of exactly 1,048,576 bytes leaves the last byte unfilled,
    // while a longer one fills it and is refused instead of being cut short.
    std::string bytes(max_training_config_bytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("Failed to read {}: {}", utf8::lossy_path(*path), posix::errno_text(errno)));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    fd.reset();
    if (filled > max_training_config_bytes) return fail(too_large);
    bytes.resize(filled);
    // Invalid text is refused whole, not repaired, so the content handed on matches the file byte
    // for byte.
    if (auto error = utf8::first_error(bytes))
        return fail(fmt::format("Training config is not valid UTF-8: {}", *error));
    return std::optional<NativeImportedFile>(
        NativeImportedFile{selected_name(*path, "training-config"), std::move(bytes)});
}

Result<std::optional<NativeChatImport>> pick_native_chat_import(const platform::AppHandle& app,
                                                                ChatImportRegistry& registry) {
    QL_TRY_ASSIGN(auto selection, pick_file(app, "Import chats", {"Chat exports", {"json", "jsonl", "ndjson", "csv"}}));
    if (!selection) return std::optional<NativeChatImport>{};
    // The dialog may answer with a file URL; it is decoded to a plain path here, and one naming
    // another host is refused.
    QL_TRY_ASSIGN(auto path, local_dialog_path(*selection));
    return open_selected_import(registry, path);
}

Result<std::optional<NativeImportedFile>> pick_native_training_config(const platform::AppHandle& app) {
    // The filter only shapes what the dialog offers; the extension is tested again on the chosen
    // path.
    QL_TRY_ASSIGN(auto selection, pick_file(app, "Load training config", {"YAML", {"yaml", "yml"}}));
    if (!selection) return std::optional<NativeImportedFile>{};
    QL_TRY_ASSIGN(auto path, local_dialog_path(*selection));
    return read_selected_training_config(path);
}

}  // namespace quon_lumora::native_files::native_file_dialogs
