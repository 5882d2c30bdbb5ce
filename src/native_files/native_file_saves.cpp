// Saves of exported content and URL downloads: always into a staged file in
// the target's folder (unnamed, so a killed process leaves nothing), synced,
// then put at the target in one step, so the target is either untouched or
// complete.
#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "native_files/native_attachment_types.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "ownership/preflight/version.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/random.hpp"
#include "platform/posix/record_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/xattr.h>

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
        return encoding::parse_byte_array(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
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

// --- the record of named staged files --------------------------------------------

namespace {

using ownership::preflight::version::parse_decimal_u64;

constexpr auto npos = std::string_view::npos;
constexpr std::string_view staged_prefix = ".morvane-export-";
// Three 20-digit numbers, a stamp, four blanks, a path of at most PATH_MAX
// with every byte written as three and the end.
constexpr std::size_t max_staged_line_bytes = 3 * 20 + 40 + 4 + 3 * 4096 + 1;
// The attribute a file system without birth times keeps a staged file's tag in.
constexpr const char* staged_tag_attribute = "user.morvane-export-tag";

// What tells a staged file from a later file that got its inode: its birth
// time, or where the file system keeps none, a random tag in an attribute
// of its own. Empty for an entry of the first form of the record, which
// had neither.
struct StagedStamp {
    enum class Kind { None, Birth, Tag } kind = Kind::None;
    std::string value;  // "SECONDS.NANOSECONDS", or the tag's hex digits

    bool operator==(const StagedStamp&) const = default;
};

struct StagedEntry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    StagedStamp stamp;
    fs::path path;
};

// The threads of this process take turns; another process is kept out by
// the record's own lock.
std::mutex staged_record_mutex;

bool is_staged_name(std::string_view name) {
    if (!name.starts_with(staged_prefix) || name.size() != staged_prefix.size() + 6) return false;
    return std::ranges::all_of(name.substr(staged_prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A path as the record writes it: every byte that is not printable ASCII,
// and "%", as "%" and two hex digits, so that any folder name, line feeds
// and all, comes back byte for byte.
std::string encode_record_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%') {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> decode_record_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = encoding::hex_digit_value(text[i + 1]), lo = encoding::hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<StagedStamp> parse_stamp(std::string_view text) {
    auto all_of = [](std::string_view digits, auto test) {
        return !digits.empty() && std::ranges::all_of(digits, test);
    };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_hex = [](char c) { return encoding::hex_digit_value(c) >= 0; };
    if (text.starts_with('b')) {
        const std::string_view value = text.substr(1);
        const std::size_t dot = value.find('.');
        if (dot == npos || !all_of(value.substr(0, dot), is_digit) || !all_of(value.substr(dot + 1), is_digit) ||
            value.size() > 40) {
            return std::nullopt;
        }
        return StagedStamp{StagedStamp::Kind::Birth, std::string(value)};
    }
    if (text.starts_with('t') && text.size() == 33 && all_of(text.substr(1), is_hex)) {
        return StagedStamp{StagedStamp::Kind::Tag, std::string(text.substr(1))};
    }
    return std::nullopt;
}

std::string format_stamp(const StagedStamp& stamp) {
    return (stamp.kind == StagedStamp::Kind::Birth ? "b" : "t") + stamp.value;
}

// Only whole lines of the expected shape count: a torn or forged line is
// dropped, and with it at most a file that is then never removed. A line
// is "DEVICE INODE STAMP PATH" with the path encoded, or, as the record
// was first written, "DEVICE INODE PATH" with the path as it is.
std::vector<StagedEntry> parse_staged_record(std::string_view text) {
    std::vector<StagedEntry> entries;
    text::for_each_three_field_line(text, [&](const std::array<std::string_view, 3>& fields) {
        const auto device = parse_decimal_u64(fields[0]);
        const auto inode = parse_decimal_u64(fields[1]);
        StagedStamp stamp;
        std::optional<std::string> path = std::string(fields[2]);
        if (!fields[2].starts_with('/')) {
            const std::size_t blank = fields[2].find(' ');
            const auto parsed = blank == npos ? std::nullopt : parse_stamp(fields[2].substr(0, blank));
            path = parsed ? decode_record_path(fields[2].substr(blank + 1)) : std::nullopt;
            if (parsed) stamp = *parsed;
        }
        if (device && inode && path) {
            fs::path absolute{std::move(*path)};
            if (absolute.is_absolute() && is_staged_name(absolute.filename().native())) {
                entries.push_back({*device, *inode, std::move(stamp), std::move(absolute)});
            }
        }
        return entries.size() < max_recorded_staged_files;
    });
    return entries;
}

bool same_file(const struct stat& info, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(info.st_dev) == device && static_cast<std::uint64_t>(info.st_ino) == inode;
}

// The birth time of the file open as `fd`, where its file system keeps one.
std::optional<std::string> birth_time(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    return fmt::format("{}.{:09}", info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
}

std::optional<std::string> read_tag(int fd) {
    std::array<char, 64> buffer{};
    const ssize_t n = ::fgetxattr(fd, staged_tag_attribute, buffer.data(), buffer.size());
    if (n != 32) return std::nullopt;
    return std::string(buffer.data(), 32);
}

// The stamp of a new staged file open as `fd`: its birth time, else a fresh
// tag set on it. None where the file system keeps neither.
std::optional<StagedStamp> stamp_new_file(int fd) {
    if (auto birth = birth_time(fd)) return StagedStamp{StagedStamp::Kind::Birth, std::move(*birth)};
    std::array<std::uint8_t, 16> random{};
    posix::fill_random_or_abort(random);
    std::string tag;
    for (const auto byte : random) tag += fmt::format("{:02x}", byte);
    if (::fsetxattr(fd, staged_tag_attribute, tag.data(), tag.size(), XATTR_CREATE) != 0) return std::nullopt;
    return StagedStamp{StagedStamp::Kind::Tag, std::move(tag)};
}

// Whether the file open as `fd` carries the entry's stamp. An entry of the
// record's first form carries none, and is taken on its device and inode.
bool has_stamp(int fd, const StagedStamp& stamp) {
    switch (stamp.kind) {
        case StagedStamp::Kind::None: return true;
        case StagedStamp::Kind::Birth: return birth_time(fd) == stamp.value;
        case StagedStamp::Kind::Tag: return read_tag(fd) == stamp.value;
    }
    return false;
}

// Whether the entry's path is still a regular file of this user's with the
// recorded device and inode (the stamp needs the file open).
bool still_recorded(const StagedEntry& entry) {
    struct stat info {};
    return ::lstat(entry.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           same_file(info, entry.device, entry.inode);
}

// Whether another process may be holding the record: it is there, a
// regular file of this user's. Anything else will not change by waiting.
bool record_may_be_held(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// The record, open and locked, with its entries; taken with
// `staged_record_mutex` held. None when there is none (and `create` is
// false), when it is not a regular file of this user's, on any error, or
// when another process holds its lock for longer than `wait`: a save then
// goes on without its entry rather than give no answer.
struct StagedRecord {
    posix::RecordFile file;
    std::vector<StagedEntry> entries;

    static std::optional<StagedRecord> open(const fs::path& dir, bool create, std::chrono::milliseconds wait) {
        if (create) ::mkdir(dir.c_str(), 0700);  // an existing folder is fine
        const fs::path path = dir / staged_record_name;
        const auto until = std::chrono::steady_clock::now() + wait;
        auto pause = std::chrono::milliseconds(2);
        for (;;) {
            auto file = posix::RecordFile::open(path, create, posix::RecordFile::Wait::No);
            if (file) {
                StagedRecord record{std::move(*file), {}};
                record.entries = parse_staged_record(
                    record.file.read(max_recorded_staged_files * max_staged_line_bytes));
                return record;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= until || !record_may_be_held(path)) {
                if (now >= until) {
                    log::warn(
                        "The record of staged saves {} stayed locked by another process for {} ms; went on "
                        "without it",
                        utf8::lossy_path(path), wait.count());
                }
                return std::nullopt;
            }
            // flock has no timed form: the lock is asked for again, less
            // often the longer it is held.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    }

    // Writes the entries back, synced; an empty record is removed.
    void save() {
        std::string text;
        for (const auto& entry : entries) {
            if (entry.stamp.kind == StagedStamp::Kind::None) {
                // Read from the record's first form, written back in it.
                text += fmt::format("{} {} {}\n", entry.device, entry.inode, entry.path.native());
            } else {
                text += fmt::format("{} {} {} {}\n", entry.device, entry.inode, format_stamp(entry.stamp),
                                    encode_record_path(entry.path.native()));
            }
        }
        file.replace(text);
    }
};

// Enters the named staged file open as `fd`. Best effort: a file that
// cannot be recorded is only never removed by the clean-up.
void record_staged_file(const fs::path& dir, const fs::path& path, int fd, std::chrono::milliseconds wait) {
    struct stat info {};
    const auto absolute = fs::absolute(path);
    if (::fstat(fd, &info) != 0) return;
    const auto stamp = stamp_new_file(fd);
    if (!stamp) return;
    std::lock_guard lock(staged_record_mutex);
    auto record = StagedRecord::open(dir, true, wait);
    if (!record) return;
    // Entries whose files are gone take no room; past the bound the oldest
    // make way (their files, should a save be killed, are then kept).
    std::erase_if(record->entries,
                  [&](const StagedEntry& entry) { return entry.path == absolute || !still_recorded(entry); });
    while (record->entries.size() >= max_recorded_staged_files) record->entries.erase(record->entries.begin());
    record->entries.push_back(
        {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), *stamp, absolute});
    record->save();
}

void forget_staged_file(const fs::path& dir, const fs::path& path, std::chrono::milliseconds wait) {
    const auto absolute = fs::absolute(path);
    std::lock_guard lock(staged_record_mutex);
    // An entry left because the record was held goes at the next clean-up,
    // as its file is gone by then.
    auto record = StagedRecord::open(dir, false, wait);
    if (!record) return;
    std::erase_if(record->entries, [&](const StagedEntry& entry) { return entry.path == absolute; });
    record->save();
}

// Removes the entry's file when it is still the one recorded (device, inode
// and stamp) and no live save holds its lock.
void remove_if_abandoned(const StagedEntry& entry) {
    if (!still_recorded(entry)) return;
    posix::UniqueFd fd(::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !same_file(opened, entry.device, entry.inode)) return;
    // A later file that was given the inode was born after it, or has no tag.
    if (!has_stamp(fd.get(), entry.stamp)) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Still the one locked: the name was not given to another meanwhile.
    if (still_recorded(entry)) ::unlink(entry.path.c_str());
}

}  // namespace

void remove_abandoned_staged_files(const fs::path& record_dir, std::chrono::milliseconds wait) {
    std::lock_guard lock(staged_record_mutex);
    auto record = StagedRecord::open(record_dir, false, wait);
    if (!record) return;
    std::erase_if(record->entries, [](const StagedEntry& entry) {
        remove_if_abandoned(entry);
        return !still_recorded(entry);
    });
    record->save();
}

void StagedFile::drop_named() {
    if (temp_.empty()) return;
    ::unlink(temp_.c_str());
    if (record_dir_) forget_staged_file(*record_dir_, temp_, record_wait_);
    temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        if (fd_) drop_named();
        folder_ = std::move(other.folder_);
        temp_ = std::move(other.temp_);
        fd_ = std::move(other.fd_);
        record_dir_ = std::move(other.record_dir_);
        record_wait_ = other.record_wait_;
        other.temp_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() {
    // An unnamed file goes with its descriptor.
    if (fd_) drop_named();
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
        drop_named();
        fd_.reset();
        return fail(posix::errno_text(error));
    };
    // The tag told the clean-up a staged file from a later one; the saved
    // file does not keep it. A file without one changes nothing.
    if (!temp_.empty()) (void)::fremovexattr(fd_.get(), staged_tag_attribute);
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
    if (record_dir_ && !temp_.empty()) forget_staged_file(*record_dir_, temp_, record_wait_);
    fd_.reset();
    temp_.clear();
    return {};
}

Result<StagedFile> staged_temp_file(const fs::path& target, bool unnamed, const std::optional<fs::path>& record_dir,
                                    std::chrono::milliseconds record_wait) {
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
        if (fd) {
            // Held while it lives, so no clean-up takes a live save's file
            // for a killed one's; entered before a byte is written.
            ::flock(fd.get(), LOCK_EX | LOCK_NB);
            if (record_dir) record_staged_file(*record_dir, temp, fd.get(), record_wait);
            return StagedFile(folder, std::move(temp), std::move(fd), record_dir, record_wait);
        }
        const int error = errno;
        if (error != EEXIST || attempt >= 16)
            return fail(fmt::format("Failed to prepare {}: {}", utf8::lossy_path(target), posix::errno_text(error)));
    }
}

Result<std::optional<std::string>> save_selected_file(const std::optional<fs::path>& target, std::string_view content,
                                                      const StagedWrite& write,
                                                      const std::optional<fs::path>& record_dir) {
    if (!target) return std::optional<std::string>{};
    QL_TRY_ASSIGN(auto staged, staged_temp_file(*target, true, record_dir));
    auto saved = write_all(write, staged.fd(), content);
    if (saved) saved = staged.commit(*target);
    QL_TRY_WITH(("Failed to save {}: {}", utf8::lossy_path(*target)), saved);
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
        auto file = staged_temp_file(target, true, options.record_dir);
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
    if (!outcome && outcome.error().kind == http::FailureKind::LibraryMissing) return fail(outcome.error().text);
    if (!outcome) return fail(fmt::format("Download failed: {}", outcome.error().text));
    if (!is_2xx(outcome->status)) return fail(fmt::format("Download failed with status {}.", outcome->status));
    if (!staged) {
        // An answer without a body still makes an (empty) file.
        QL_TRY_ASSIGN(auto file, staged_temp_file(target, true, options.record_dir));
        staged = std::move(file);
    }
    QL_TRY_WITH(("Failed to save {}: {}", utf8::lossy_path(target)), staged->commit(target, options.replace));
    return {};
}

Result<std::optional<std::string>> save_native_file(const platform::AppHandle& app,
                                                    const platform::IpcRequest& request) {
    const std::string* header = request.header("x-morvane-default-name");
    if (header == nullptr) return fail("Native export filename is missing.");
    QL_TRY_ASSIGN(auto name, decode_default_file_name(*header));
    const std::string* type = request.header("content-type");
    const bool json_text = type != nullptr && type->starts_with("application/json");
    auto content = invoke_body_bytes(request.payload, json_text);
    if (!content) return fail("Native export content must be binary.");
    QL_TRY_ASSIGN(auto target, ask_save_location(app, name));
    if (!target) return std::optional<std::string>{};
    return save_selected_file(target, std::string_view(reinterpret_cast<const char*>(content->data()), content->size()),
                              {}, app.paths().config_dir);
}

Result<std::optional<std::string>> save_native_file_from_url(const platform::AppHandle& app, std::string_view url,
                                                             std::string_view file_name, const StreamOptions& options) {
    QL_TRY(require_loopback_url(url));
    QL_TRY_ASSIGN(auto target, ask_save_location(app, default_file_name(file_name)));
    if (!target) return std::optional<std::string>{};
    StreamOptions stream = options;
    if (!stream.record_dir) stream.record_dir = app.paths().config_dir;
    QL_TRY(stream_url_to_path(url, *target, std::nullopt, stream));
    return std::optional<std::string>(answer_name(*target));
}

}  // namespace quon_lumora::native_files::native_file_dialogs
