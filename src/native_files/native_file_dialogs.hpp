// Native dialogs and the files that pass through them: saves and URL
// downloads, chat and training-configuration imports, and the log archive.
// The dialogs are the platform's; what every command that shows one shares
// is the wait for its single answer.
#pragma once

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "platform/framework/app.hpp"
#include "platform/posix/fd.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quon_lumora::backend {
struct BackendProcess;
}
namespace quon_lumora::diagnostics {
struct DiagnosticsSnapshot;
}

namespace quon_lumora::native_files::native_file_dialogs {

using platform::Json;

// ---- imports -------------------------------------------------------------------

inline constexpr std::size_t max_chat_imports = 8;
inline constexpr std::uint64_t max_chunk_bytes = 8'388'608;
inline constexpr std::uint64_t max_training_config_bytes = 1'048'576;
inline constexpr std::string_view import_gone_text = "That import is no longer available -- pick the file again.";

// A file opened at selection time. Its mutex serialises one seek-and-read,
// so concurrent chunk reads each read at the offset they asked for.
struct ImportFile {
    explicit ImportFile(posix::UniqueFd descriptor) : fd(std::move(descriptor)) {}
    std::mutex mutex;
    posix::UniqueFd fd;
};
using SharedImportFile = std::shared_ptr<ImportFile>;

// The chat imports opened through "pick_native_chat_import": the newest
// eight, each under its own token. A removed entry's file closes once no
// read holds it any more.
class ChatImportRegistry {
public:
    ChatImportRegistry() = default;

    // Registers the file and answers its new token (64 lowercase hex digits).
    std::string register_import(std::filesystem::path path, posix::UniqueFd file);
    std::optional<std::pair<std::filesystem::path, SharedImportFile>> resolve(std::string_view token);

private:
    struct Entry {
        std::string token;
        std::filesystem::path path;
        SharedImportFile file;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

struct NativeChatImport {
    std::string name;
    std::uint64_t size = 0;
    std::string token;
};

struct NativeImportedFile {
    std::string name;
    std::string content;
};

Json to_json(const NativeChatImport& value);
Json to_json(const NativeImportedFile& value);

Result<std::optional<NativeChatImport>> open_selected_import(ChatImportRegistry& registry,
                                                             const std::optional<std::filesystem::path>& path);
// At most max_chunk_bytes from `offset`; fewer at the end, none past it.
// Read straight into the answer's byte type: a chunk is never copied.
Result<platform::Bytes> read_range(ImportFile& file, const std::filesystem::path& path, std::uint64_t offset,
                                   std::uint64_t length);
Result<std::optional<NativeImportedFile>> read_selected_training_config(
    const std::optional<std::filesystem::path>& path);

// The pick commands' bodies after the main-window rule.
Result<std::optional<NativeChatImport>> pick_native_chat_import(const platform::AppHandle& app,
                                                                ChatImportRegistry& registry);
Result<std::optional<NativeImportedFile>> pick_native_training_config(const platform::AppHandle& app);

// ---- saves and downloads ----------------------------------------------------------

platform::FileDialogFilter save_filter(std::string_view file_name);
std::string default_file_name(std::string_view name);
Result<std::string> decode_default_file_name(std::string_view header_value);
// Raw bytes as they are; a JSON array of byte values (a parsed one, or the
// raw text of one when `json_text` says the bytes are JSON) read element by
// element; none for anything else.
std::optional<platform::Bytes> invoke_body_bytes(const platform::Payload& body, bool json_text = false);
// The element-by-element reader of such a body's text.
using encoding::parse_byte_array;

Result<std::filesystem::path> local_dialog_path(const platform::FileDialogSelection& selection);

// How long a save waits for another process to let go of the record of
// staged files before it goes on without entering its file.
inline constexpr std::chrono::milliseconds staged_record_wait{3'000};

// The staged file of a save in the target's folder: unnamed (O_TMPFILE),
// so that nothing of it stays behind whatever ends the process, and linked
// in at `commit`; where the file system refuses unnamed files, a new hidden
// ".morvane-export-XXXXXX" file, removed when dropped before `commit`. A
// named one is locked (flock) while it lives and, given a record folder,
// entered in the record of staged files before a byte is written, so that
// the next start removes what a killed process left.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(std::filesystem::path folder, std::filesystem::path temp, posix::UniqueFd fd,
               std::optional<std::filesystem::path> record_dir = std::nullopt,
               std::chrono::milliseconds record_wait = staged_record_wait)
        : folder_(std::move(folder)),
          temp_(std::move(temp)),
          fd_(std::move(fd)),
          record_dir_(std::move(record_dir)),
          record_wait_(record_wait) {}
    StagedFile(StagedFile&& other) noexcept = default;
    StagedFile& operator=(StagedFile&& other) noexcept;
    ~StagedFile();

    int fd() const { return fd_.get(); }
    // The hidden name of a named staged file; empty for an unnamed one.
    const std::filesystem::path& temp_path() const { return temp_; }
    // Syncs the file and its folder and puts it at `target`; the system
    // error's text on failure (the staged file then goes too). With
    // `replace`, an existing target is replaced in one step; without it, a
    // file that exists at the target is never replaced.
    Status commit(const std::filesystem::path& target, bool replace = true);

private:
    // Removes the named file and strikes it from the record.
    void drop_named();

    std::filesystem::path folder_;
    std::filesystem::path temp_;
    posix::UniqueFd fd_;
    std::optional<std::filesystem::path> record_dir_;
    std::chrono::milliseconds record_wait_ = staged_record_wait;
};

// `unnamed` false stages under a hidden name at once, as on a file system
// that refuses unnamed files. `record_dir` holds the record of named staged
// files (the application configuration directory); none records nothing.
// `record_wait` bounds the wait for the record's lock, which another
// process of the user may hold; past it the file is not entered.
Result<StagedFile> staged_temp_file(const std::filesystem::path& target, bool unnamed = true,
                                    const std::optional<std::filesystem::path>& record_dir = std::nullopt,
                                    std::chrono::milliseconds record_wait = staged_record_wait);

// The record of named staged files: one private file in the record folder,
// one line per file, "DEVICE INODE STAMP PATH", at most
// `max_recorded_staged_files` lines. The stamp is "b" and the file's birth
// time, or "t" and a random tag the file carries in an attribute where its
// file system keeps no birth time; the path has every byte that is not
// printable ASCII, and "%", as "%XX". Lines of the record's first form,
// "DEVICE INODE PATH", are still read. An entry counts only for a file of
// a staged name's shape that is still the very file recorded.
inline constexpr std::string_view staged_record_name = ".morvane-export-work-v1";
inline constexpr std::size_t max_recorded_staged_files = 64;
// Removes the recorded staged files that no live save holds and that are
// still the files recorded, and strikes them and every entry whose file is
// gone or another one now. Skipped when the record stays locked for `wait`.
void remove_abandoned_staged_files(const std::filesystem::path& record_dir,
                                   std::chrono::milliseconds wait = staged_record_wait);
// Writes a save's bytes to its staged file; tests hand one that fails.
using StagedWrite = std::function<Status(int fd, std::string_view bytes)>;

// `write` is `posix::write_all` when empty.
Result<std::optional<std::string>> save_selected_file(
    const std::optional<std::filesystem::path>& target, std::string_view content, const StagedWrite& write = {},
    const std::optional<std::filesystem::path>& record_dir = std::nullopt);
Status require_loopback_url(std::string_view url);

struct StreamOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
    bool replace = true;
    StagedWrite write;  // `posix::write_all` when empty
    // The record folder of named staged files (`staged_temp_file`).
    std::optional<std::filesystem::path> record_dir;
};
Status stream_url_to_path(std::string_view url, const std::filesystem::path& target,
                          const std::optional<std::string>& bearer, const StreamOptions& options = {});

// The save commands' bodies after the main-window rule.
Result<std::optional<std::string>> save_native_file(const platform::AppHandle& app,
                                                    const platform::IpcRequest& request);
Result<std::optional<std::string>> save_native_file_from_url(const platform::AppHandle& app, std::string_view url,
                                                             std::string_view file_name,
                                                             const StreamOptions& options = {});

// ---- the log archive ------------------------------------------------------------------

inline constexpr std::string_view log_export_route = "/api/settings/debug/logs/export";

Status require_log_export_route(std::string_view url);
Result<std::uint16_t> live_backend_port(backend::BackendProcess& backend);
Result<std::string> pin_to_backend(std::string_view url, std::uint16_t port);
std::string log_archive_file_name(std::string_view proposed);
Result<std::filesystem::path> log_archive_directory(const platform::Paths& paths);
// The first name that is free now; the download then lands there without
// replacing, so a file created meanwhile is never overwritten.
Result<std::filesystem::path> unique_destination(const std::filesystem::path& folder, std::string_view name);
std::string display_path(const std::filesystem::path& path);

struct LogDownloadInput {
    std::string url;
    std::string filename;
    std::optional<std::string> ui_token;
};
// `auth_result` is the desktop authentication's outcome: tokens, the
// login requirement, or its error text.
struct DesktopAuthOutcome {
    bool ok = false;
    bool login_required = false;
    std::string access_token;
    std::string error;
};
Result<std::string> select_export_session(const DesktopAuthOutcome& auth, const std::optional<std::string>& ui_token);

// Shows the dialog and waits for its one answer: the selection, none when
// the user cancelled, or `closed_text` when the dialog ended without an
// answer. Blocks the calling task, so never call it on the main thread
// (that answers `closed_text` at once).
Result<std::optional<platform::FileDialogSelection>> await_file_dialog(const platform::AppHandle& app,
                                                                       platform::FileDialogSpec spec,
                                                                       std::string_view closed_text);

}  // namespace quon_lumora::native_files::native_file_dialogs
