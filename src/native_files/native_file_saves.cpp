// Saves of exported content and URL downloads: always into a staged file in
// the target's folder (unnamed, so a killed process leaves nothing), synced,
// then put at the target in one step, so the target is either untouched or
// complete.
#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "native_files/native_attachment_types.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/random.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace quon_lumora::native_files::native_file_dialogs {

namespace fs = std::filesystem;
namespace policy = native_files::native_path_policy;

namespace {

constexpr std::string_view loopback_refused_text = "Only local http URLs can be saved.";
constexpr std::string_view save_closed_text = "Save dialog closed unexpectedly.";

struct FilterRow {
    std::initializer_list<std::string_view> found;
    std::string_view label;
    std::initializer_list<std::string_view> offered;
};

const FilterRow filter_rows[] = {
    {{"json"}, "JSON", {"json"}},
    {{"jsonl", "ndjson"}, "JSON Lines", {"jsonl", "ndjson"}},
    {{"csv"}, "CSV", {"csv"}},
    {{"md", "markdown"}, "Markdown", {"md", "markdown"}},
    {{"html", "htm"}, "HTML", {"html", "htm"}},
    {{"yaml", "yml"}, "YAML", {"yaml", "yml"}},
    {{"py"}, "Python", {"py"}},
    {{"sh"}, "Shell script", {"sh"}},
    {{"js", "jsx"}, "JavaScript", {"js", "jsx"}},
    {{"ts", "tsx"}, "TypeScript", {"ts", "tsx"}},
    {{"sql"}, "SQL", {"sql"}},
    {{"zip"}, "ZIP archive", {"zip"}},
    {{"txt", "log"}, "Text", {"txt", "log"}},
    {{"png"}, "PNG image", {"png"}},
    {{"jpg", "jpeg"}, "JPEG image", {"jpg", "jpeg"}},
    {{"webp"}, "WebP image", {"webp"}},
    {{"gif"}, "GIF image", {"gif"}},
    {{"svg"}, "SVG image", {"svg"}},
    {{"wav"}, "WAV audio", {"wav"}},
    {{"mp3"}, "MP3 audio", {"mp3"}},
    {{"m4a", "mp4"}, "MPEG-4 video or audio", {"m4a", "mp4"}},
    {{"ogg", "oga"}, "Ogg audio", {"ogg", "oga"}},
    {{"flac"}, "FLAC audio", {"flac"}},
    {{"webm"}, "WebM video or audio", {"webm"}},
};

// The final component: trailing "/" and "." components ignored; none for a
// root or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const auto rest = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (last.empty() || last == ".") {
            path = rest;
            continue;
        }
        if (last == "..") return std::nullopt;
        return last;
    }
    return std::nullopt;
}

std::string answer_name(const fs::path& target) {
    auto last = final_component(target.native());
    if (!last || !utf8::is_valid(*last)) return "export";
    return std::string(*last);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::string random_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 6> bytes{};
    posix::fill_random_or_abort(bytes);
    std::string out;
    for (auto b : bytes) out += alphabet[b % alphabet.size()];
    return out;
}

// The shared write: the caller's, or the plain one.
Status write_all(const StagedWrite& write, int fd, std::string_view bytes) {
    if (write) return write(fd, bytes);
    return posix::write_all(fd, bytes);
}

std::string percent_decode(std::string_view text, bool& ok) {
    std::string out;
    ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            ok = false;
            return out;
        }
        const int hi = encoding::hex_digit_value(text[i + 1]), lo = encoding::hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) {
            ok = false;
            return out;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

Result<std::optional<fs::path>> ask_save_location(const platform::AppHandle& app, const std::string& name) {
    platform::FileDialogSpec spec;
    spec.kind = platform::FileDialogKind::Save;
    spec.title = "Save Vireth Lumora export";
    spec.filters.push_back(save_filter(name));
    spec.default_name = name;
    QL_TRY_ASSIGN(auto selection, await_file_dialog(app, std::move(spec), save_closed_text));
    if (!selection) return std::optional<fs::path>{};
    QL_TRY_ASSIGN(auto path, local_dialog_path(*selection));
    return std::optional<fs::path>(std::move(path));
}

}  // namespace

platform::FileDialogFilter save_filter(std::string_view file_name) {
    auto extension = policy::lower_extension_of(file_name);
    if (extension && !extension->empty()) {
        for (const auto& row : filter_rows) {
            for (auto found : row.found) {
                if (found == *extension) {
                    return {std::string(row.label), std::vector<std::string>(row.offered.begin(), row.offered.end())};
                }
            }
        }
        const bool plain = extension->size() <= 32 && std::ranges::all_of(*extension, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        if (plain) return {"Export file", {*extension}};
    }
    platform::FileDialogFilter all{"Export files", {}};
    for (const auto& row : filter_rows) {
        for (auto offered : row.offered) all.extensions.emplace_back(offered);
    }
    return all;
}

std::string default_file_name(std::string_view name) {
    auto last = final_component(name);
    if (!last || last->empty() || !utf8::is_valid(*last)) return "morvane-export.json";
    return std::string(*last);
}

Result<std::string> decode_default_file_name(std::string_view header_value) {
    constexpr std::string_view invalid = "Invalid native export filename.";
    for (unsigned char c : header_value) {
        if (c != '\t' && (c < 32 || c > 126)) return fail(std::string(invalid));
    }
    auto bytes = encoding::base64_decode(header_value);
    if (!bytes) return fail(std::string(invalid));
    std::string text(bytes->begin(), bytes->end());
    if (!utf8::is_valid(text)) return fail(std::string(invalid));
    return default_file_name(text);
}

std::optional<platform::Bytes> invoke_body_bytes(const platform::Payload& body, bool json_text) {
    if (std::holds_alternative<platform::NoPayload>(body)) return platform::Bytes{};
    if (const auto* bytes = std::get_if<platform::Bytes>(&body)) {
        if (!json_text) return *bytes;
        return encoding::parse_byte_array(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    const auto& json = std::get<Json>(body);
    if (!json.is_array()) return std::nullopt;
    platform::Bytes out;
    out.reserve(json.size());
    for (const auto& element : json) {
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    return out;
}

Result<fs::path> local_dialog_path(const platform::FileDialogSelection& selection) {
    constexpr std::string_view refused = "Only local filesystem paths are supported.";
    if (selection.kind == platform::FileDialogSelection::Kind::Path) return fs::path(selection.value);
    std::string_view url = selection.value;
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || policy::ascii_lower(url.substr(0, scheme.size())) != scheme)
        return fail(std::string(refused));
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) return fail(std::string(refused));
    const auto host = policy::ascii_lower(url.substr(0, slash));
    if (!host.empty() && host != "localhost") return fail(std::string(refused));
    auto path = url.substr(slash);
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    bool ok = true;
    auto decoded = percent_decode(path, ok);
    if (!ok || decoded.find('\0') != std::string::npos) return fail(std::string(refused));
    return fs::path(decoded);
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ && !temp_.empty()) ::unlink(temp_.c_str());
        folder_ = std::move(other.folder_);
        temp_ = std::move(other.temp_);
        fd_ = std::move(other.fd_);
        other.temp_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() {
    // An unnamed file goes with its descriptor.
    if (fd_ && !temp_.empty()) ::unlink(temp_.c_str());
}

namespace {

// The name by which an open unnamed file can be linked into its folder.
std::string descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Links the unnamed file open on `fd` in at `name`; the errno, or 0.
int link_unnamed(int fd, const fs::path& name) {
    if (::linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// A fresh hidden name in `folder` that nothing holds yet.
fs::path hidden_name_in(const fs::path& folder) { return folder / (".morvane-export-" + random_suffix()); }

}  // namespace

Status StagedFile::commit(const fs::path& target, bool replace) {
    auto failed = [this](int error) -> Status {
        if (!temp_.empty()) ::unlink(temp_.c_str());
        fd_.reset();
        temp_.clear();
        return fail(posix::errno_text(error));
    };
    if (::fsync(fd_.get()) != 0) return failed(errno);
    if (temp_.empty()) {
        // A new target gets the file in one link, which never replaces.
        const int linked = link_unnamed(fd_.get(), target);
        if (linked != 0 && (linked != EEXIST || !replace)) return failed(linked);
        if (linked == EEXIST) {
            // Replacing takes a name of its own for the rename; it exists
            // only for that step.
            for (int attempt = 0;; ++attempt) {
                temp_ = hidden_name_in(folder_);
                const int error = link_unnamed(fd_.get(), temp_);
                if (error == 0) break;
                temp_.clear();
                if (error != EEXIST || attempt >= 16) return failed(error);
            }
            if (::rename(temp_.c_str(), target.c_str()) != 0) return failed(errno);
        }
    } else if (replace) {
        if (::rename(temp_.c_str(), target.c_str()) != 0) return failed(errno);
    } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Folders that cannot rename without replacing still link without it.
        if (errno != EINVAL && errno != ENOSYS) return failed(errno);
        if (::link(temp_.c_str(), target.c_str()) != 0) return failed(errno);
        ::unlink(temp_.c_str());
    }
    posix::sync_directory(folder_);
    fd_.reset();
    temp_.clear();
    return {};
}

Result<StagedFile> staged_temp_file(const fs::path& target, bool unnamed) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
    if (unnamed) {
        // Where the file system refuses unnamed files, or no /proc lets one
        // be linked in, the named file below does instead.
        posix::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        if (fd && ::access(descriptor_path(fd.get()).c_str(), F_OK) == 0) return StagedFile(folder, {}, std::move(fd));
    }
    for (int attempt = 0;; ++attempt) {
        auto temp = hidden_name_in(folder);
        posix::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd) return StagedFile(folder, std::move(temp), std::move(fd));
        const int error = errno;
        if (error != EEXIST || attempt >= 16)
            return fail(fmt::format("Failed to prepare {}: {}", utf8::lossy_path(target), posix::errno_text(error)));
    }
}

Result<std::optional<std::string>> save_selected_file(const std::optional<fs::path>& target, std::string_view content,
                                                      const StagedWrite& write) {
    if (!target) return std::optional<std::string>{};
    QL_TRY_ASSIGN(auto staged, staged_temp_file(*target));
    auto saved = write_all(write, staged.fd(), content);
    if (saved) saved = staged.commit(*target);
    if (!saved) return fail(fmt::format("Failed to save {}: {}", utf8::lossy_path(*target), saved.error()));
    return std::optional<std::string>(answer_name(*target));
}

Status require_loopback_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || parsed->scheme != "http" || parsed->has_user || parsed->has_password ||
        !url::is_loopback_host(*parsed))
        return fail(std::string(loopback_refused_text));
    return {};
}

Status stream_url_to_path(std::string_view url, const fs::path& target, const std::optional<std::string>& bearer,
                          const StreamOptions& options) {
    http::Request request;
    request.url = std::string(url);
    // Checked again on the URL the request itself is made from.
    request.loopback_only = true;
    request.connect_timeout = options.connect_timeout;
    request.read_timeout = options.read_timeout;
    request.total_timeout = std::chrono::milliseconds(0);
    if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);

    std::optional<StagedFile> staged;
    std::optional<std::string> own_error;  // a text of ours, not the client's
    request.on_response = [&](long status, const http::Headers&) -> Status {
        if (!is_2xx(status)) {
            own_error = fmt::format("Download failed with status {}.", status);
            return fail(*own_error);
        }
        auto file = staged_temp_file(target);
        if (!file) {
            own_error = file.error();
            return fail(*own_error);
        }
        staged = std::move(*file);
        return {};
    };
    request.on_body = [&](std::string_view chunk) -> Status {
        if (!staged) return fail("no answer");
        if (auto written = write_all(options.write, staged->fd(), chunk); !written) {
            own_error = fmt::format("Failed to save {}: {}", utf8::lossy_path(target), written.error());
            return fail(*own_error);
        }
        return {};
    };
    auto outcome = http::perform(request);
    if (own_error) return fail(*own_error);
    if (!outcome && outcome.error().kind == http::FailureKind::LibraryMissing) return fail(outcome.error().message);
    if (!outcome) return fail(fmt::format("Download failed: {}", outcome.error().message));
    if (!is_2xx(outcome->status)) return fail(fmt::format("Download failed with status {}.", outcome->status));
    if (!staged) {
        // An answer without a body still makes an (empty) file.
        QL_TRY_ASSIGN(auto file, staged_temp_file(target));
        staged = std::move(file);
    }
    if (auto committed = staged->commit(target, options.replace); !committed)
        return fail(fmt::format("Failed to save {}: {}", utf8::lossy_path(target), committed.error()));
    return {};
}

Result<std::optional<std::string>> save_native_file(const platform::AppHandle& app, const platform::IpcRequest& request) {
    const std::string* header = request.header("x-morvane-default-name");
    if (header == nullptr) return fail("Native export filename is missing.");
    QL_TRY_ASSIGN(auto name, decode_default_file_name(*header));
    const std::string* type = request.header("content-type");
    const bool json_text = type != nullptr && type->starts_with("application/json");
    auto content = invoke_body_bytes(request.payload, json_text);
    if (!content) return fail("Native export content must be binary.");
    QL_TRY_ASSIGN(auto target, ask_save_location(app, name));
    if (!target) return std::optional<std::string>{};
    return save_selected_file(target, std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
}

Result<std::optional<std::string>> save_native_file_from_url(const platform::AppHandle& app, std::string_view url,
                                                             std::string_view file_name, const StreamOptions& options) {
    QL_TRY(require_loopback_url(url));
    QL_TRY_ASSIGN(auto target, ask_save_location(app, default_file_name(file_name)));
    if (!target) return std::optional<std::string>{};
    if (auto streamed = stream_url_to_path(url, *target, std::nullopt, options); !streamed)
        return fail(streamed.error());
    return std::optional<std::string>(answer_name(*target));
}

}  // namespace quon_lumora::native_files::native_file_dialogs
