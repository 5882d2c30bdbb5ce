/*
 * Writes the output of install, update, repair and backend runs to size-limited segment files, and
 * finds those files again for a report. A writer opens its first segment on creation; each
 * appended line may close the segment, open the next and delete the oldest. Segment paths are
 * recorded in the shared run history while that still exists. Each segment starts with a key=value
 * header, from which the directory scan rebuilds groups when memory has no record of them. Any
 * failure to open or write disables the writer instead of reaching the run being logged.
 */
#include "diagnostics/phase_log.hpp"

#include "base/utf8.hpp"

#include "base/text.hpp"

#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/state.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

namespace quon_lumora::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view phase_log_prefixes[] = {"install-", "update-", "repair-", "backend-"};
constexpr std::size_t header_read_bytes = 8192;
// Bounds the header search in a file that lacks the "--- log ---" line, so body text is not parsed
// at length.
constexpr std::size_t header_max_lines = 32;

std::string errno_text(int error) { return std::strerror(error); }

bool starts_with_phase_prefix(std::string_view name) {
    return std::ranges::any_of(phase_log_prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Valid UTF-8, ".log", and one of the four kinds' prefixes.
bool named_like_phase_log(const fs::path& path) {
    const std::string name = path.filename().string();
    return utf8::is_valid(name) && name.ends_with(".log") && starts_with_phase_prefix(name);
}

// A failed lstat counts as "not a link". A segment that does not exist yet therefore passes this
// check and can be created.
bool is_symlink_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Resolving needs an existing path; callers treat none as "do not touch", so a directory that
// cannot be resolved leads to no deletion.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}


// An unsigned decimal number, a leading "+" allowed.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still
        // fits and gives the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Two digits are a minimum width: segment 1 gives "-s01.log" and segment 100 gives "-s100.log".
// Readers thus parse the number rather than rely on its width or on name order.
std::string segment_suffix(std::uint64_t segment_index) { return fmt::format("-s{:02}.log", segment_index); }

// The part of a file name between `prefix` and ".log", cut at its last "-s".
std::optional<std::string_view> before_segment_suffix(std::string_view middle) {
    // The last "-s" is taken because the id itself may contain one: "my-session-s02" is cut to
    // "my-session".
    const auto at = middle.rfind("-s");
    if (at == std::string_view::npos) return std::nullopt;
    return middle.substr(0, at);
}

using HeaderValues = std::map<std::string, std::string, std::less<>>;

// Reads back what segment_header writes. A line without "=" is skipped, a repeated key keeps its
// last value, and only the first "=" splits, so a value may contain more of them.
HeaderValues parse_header(std::string_view text) {
    HeaderValues values;
    std::size_t lines = 0;
    while (lines < header_max_lines && !text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lines;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Stops before the log body, where a line such as "flow=x" from a child would otherwise
        // overwrite a header value.
        if (line == "--- log ---") break;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        values.insert_or_assign(std::string(text::trim_ascii(line.substr(0, equals))),
                                std::string(text::trim_ascii(line.substr(equals + 1))));
    }
    return values;
}

std::optional<std::string> header_value(const HeaderValues& values, std::string_view key) {
    auto found = values.find(key);
    // An empty value counts as absent, so that the callers go on to their fallbacks.
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// The group id of a repair log whose header does not name it.
std::optional<std::string> repair_group_from_filename(std::string_view name) {
    // 11 is the length of "repair-" plus ".log"; the check keeps the length subtraction below from
    // wrapping around.
    if (name.size() < 11 || !name.starts_with("repair-") || !name.ends_with(".log")) return std::nullopt;
    std::string_view stem = name.substr(7, name.size() - 7 - 4);
    if (auto cut = before_segment_suffix(stem)) stem = *cut;
    // The child type marks where the group id ends. Example: "repair-g1-update-a7-s01.log" loses
    // its prefix and suffix, leaving "g1-update-a7", and "-update-" is found at 2, which gives
    // "g1". The dashes on both sides keep "update" from matching inside "resume_update". Without a
    // known child type, the text before the last dash is used.
    for (std::string_view child : {"update", "install", "elevation", "resume", "resume_update", "resume_install"}) {
        const auto at = stem.find(fmt::format("-{}-", child));
        if (at != std::string_view::npos) return std::string(stem.substr(0, at));
    }
    const auto last_dash = stem.rfind('-');
    if (last_dash == std::string_view::npos) return std::nullopt;
    return std::string(stem.substr(0, last_dash));
}

// Builds the same "<kind>:<id>" text as group_key does for a live owner; cleanup_retention
// compares the two, so both must change together. The header is preferred because it holds the raw
// id, while the file name holds a sanitized one. A kind other than "backend" and "repair" takes
// the attempt id path.
std::optional<std::string> group_key_of(const HeaderValues& header, std::string_view name, std::string_view kind) {
    std::optional<std::string> id;
    if (kind == "backend") {
        id = header_value(header, "backend_session_id");
        if (!id) id = header_value(header, "attempt_id");
        if (!id) id = attempt_from_filename(name, "backend");
    } else if (kind == "repair") {
        id = header_value(header, "repair_group_id");
        if (!id) id = repair_group_from_filename(name);
    } else {
        id = header_value(header, "attempt_id");
        if (!id) id = attempt_from_filename(name, kind);
    }
    if (!id || id->empty()) return std::nullopt;
    return fmt::format("{}:{}", kind, *id);
}

// Reads at most one buffer from a regular file, never through a link and
// never blocking on a FIFO that happens to carry a log's name.
std::optional<std::string> read_head(const fs::path& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    // The kind is checked on the open descriptor, so a path replaced after the open cannot change
    // the answer.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string buffer(header_read_bytes, '\0');
    ssize_t got;
    do {
        got = ::read(fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    // The buffer may end in the middle of a character; the lossy copy turns such a remainder into
    // U+FFFD and keeps the text valid.
    return utf8::lossy(buffer);
}

// Deletes the oldest groups of the writer's own kind beyond the retention limit. Whole groups go,
// so no run keeps only part of its segments by this path. Scan warnings are dropped, and a logs
// directory that cannot be resolved ends the work.
void cleanup_retention(PhaseLogWriter& writer) {
    const std::string current_key = group_key(writer.owner);
    const auto logs_dir = canonical_of(writer.logs_dir);
    if (!logs_dir) return;
    std::vector<std::string> ignored;
    std::map<std::string, std::vector<PhaseLogMeta>> groups;
    for (auto& entry : scan_phase_logs_in_dir(writer.logs_dir, ignored)) {
        if (entry.kind == writer.kind) groups[entry.group_key].push_back(std::move(entry));
    }
    // The pointers refer to nodes of `groups`, which must stay alive and unchanged until the
    // deletions are done.
    struct Aged {
        std::uint64_t newest;
        const std::string* key;
        const std::vector<PhaseLogMeta>* files;
    };
    std::vector<Aged> aged;
    for (const auto& [key, files] : groups) {
        std::uint64_t newest = 0;
        // A group is as new as the latest start or modification time of any of its files, so a
        // long run that was written to recently is not judged by its start alone.
        for (const auto& file : files) newest = std::max({newest, file.started_at_ms, file.modified_ms});
        aged.push_back({newest, &key, &files});
    }
    // The map yields the keys in ascending order, so equal times keep it.
    std::ranges::stable_sort(aged, {}, &Aged::newest);
    // The list is sorted oldest first, so the excess lies at the front: with 7 groups and a limit
    // of 5, indexes 0 and 1 would be removed. The comparison before the subtraction avoids
    // unsigned wraparound.
    const std::size_t excess = aged.size() > phase_log_retained_groups ? aged.size() - phase_log_retained_groups : 0;
    for (std::size_t i = 0; i < excess; ++i) {
        // The running group is passed over even when it counts as old; no other group is deleted
        // in its place.
        if (*aged[i].key == current_key) continue;
        for (const auto& file : *aged[i].files) {
            const auto parent = canonical_of(file.path.parent_path());
            if (parent && *parent == *logs_dir) safe_delete_phase_log(writer.logs_dir, file.path);
        }
    }
}

std::shared_ptr<DiagnosticsSnapshot> history_of(const PhaseLogWriter& writer) { return writer.state.lock(); }

}  // namespace

// Uses the raw id, not the sanitized one from the file name, because the header stores the raw id
// and the keys rebuilt from disk have to match.
std::string group_key(const SegmentOwner& owner) {
    return std::visit(
        [](const auto& who) -> std::string {
            using Who = std::decay_t<decltype(who)>;
            if constexpr (std::is_same_v<Who, segment_owner::Install>) return "install:" + who.attempt_id;
            else if constexpr (std::is_same_v<Who, segment_owner::Update>) return "update:" + who.attempt_id;
            else if constexpr (std::is_same_v<Who, segment_owner::Repair>) return "repair:" + who.repair_group_id;
            else return "backend:" + who.session_id;
        },
        owner);
}

// Sanitizing each part keeps separators out of the name: an attempt id "a/b" in an install gives
// "install-a_b-s01.log" for segment 1. The prefixes must agree with phase_log_prefixes, or scans
// and deletion will pass the file by.
std::string segment_file_name(const SegmentOwner& owner, std::uint64_t segment_index) {
    const std::string stem = std::visit(
        [](const auto& who) -> std::string {
            using Who = std::decay_t<decltype(who)>;
            if constexpr (std::is_same_v<Who, segment_owner::Install>) {
                return "install-" + sanitize_component(who.attempt_id);
            } else if constexpr (std::is_same_v<Who, segment_owner::Update>) {
                return "update-" + sanitize_component(who.attempt_id);
            } else if constexpr (std::is_same_v<Who, segment_owner::Repair>) {
                return fmt::format("repair-{}-{}-{}", sanitize_component(who.repair_group_id),
                                   sanitize_component(who.child_type), sanitize_component(who.attempt_id));
            } else {
                return "backend-" + sanitize_component(who.session_id);
            }
        },
        owner);
    return stem + segment_suffix(segment_index);
}

// The key names are a contract with group_key_of and scan_phase_logs_in_dir, which look them up by
// the same text. Each segment repeats the full header, so it can be assigned to its group even
// after earlier segments were deleted.
std::string segment_header(const PhaseLogWriter& writer) {
    std::string header = "# Vireth Lumora diagnostics phase log\n";
    header += "diag_schema=1\n";
    header += fmt::format("flow={}\n", writer.kind);
    header += fmt::format("segment_index={}\n", writer.segment_index);
    header += fmt::format("started_at_ms={}\n", writer.started_at_ms);
    std::visit(
        [&](const auto& who) {
            using Who = std::decay_t<decltype(who)>;
            if constexpr (std::is_same_v<Who, segment_owner::Repair>) {
                header += fmt::format("attempt_id={}\nrepair_group_id={}\nchild_type={}\n", who.attempt_id,
                                      who.repair_group_id, who.child_type);
            } else if constexpr (std::is_same_v<Who, segment_owner::Backend>) {
                header += fmt::format("attempt_id={}\nbackend_session_id={}\n", who.session_id, who.session_id);
            } else {
                header += fmt::format("attempt_id={}\n", who.attempt_id);
            }
        },
        writer.owner);
    if (writer.backend_kind) header += fmt::format("backend_kind={}\n", *writer.backend_kind);
    header += "--- log ---\n";
    return header;
}

// Returns a writer even when the segment could not be opened; it is then disabled and drops its
// lines. The fields are filled before open_segment, which reads the directory, the owner and the
// kind.
std::shared_ptr<PhaseLogWriter> new_phase_log_writer(DiagnosticsSnapshot& state, SegmentOwner owner, std::string kind,
                                                     std::uint64_t started_at_ms,
                                                     std::optional<std::string> backend_kind) {
    auto writer = std::make_shared<PhaseLogWriter>();
    writer->kind = std::move(kind);
    writer->logs_dir = state.logs_dir();
    writer->backend_kind = std::move(backend_kind);
    writer->owner = std::move(owner);
    // A weak reference keeps the writer from prolonging the life of the snapshot. Once the
    // snapshot is gone, lines are still written and only the history updates are left out.
    writer->state = state.weak_from_this();
    writer->clock = state.options.clock;
    writer->started_at_ms = started_at_ms;
    open_segment(*writer);
    return writer;
}

// Ends the writer's work: open_segment and append_locked return at once while the flag is set.
// Only the first call logs a warning, though the stored reason is that of the latest call. The
// caller holds the mutex or, as during creation, has not shared the writer yet.
void disable(PhaseLogWriter& writer, std::string_view reason) {
    if (!writer.disabled) log::warn("{}", reason);
    writer.disabled = true;
    writer.disabled_reason = std::string(reason);
    writer.file.reset();
}

void open_segment(PhaseLogWriter& writer) {
    if (writer.disabled) return;
    // Every folder made here is private whatever the umask: the logs hold
    // the installer's and the backend's output.
    if (const fs::path parent = writer.logs_dir.parent_path(); !parent.empty()) {
        if (auto created = posix::create_directories_with_modes(parent, posix::private_dir_mode); !created) {
            disable(writer, "failed to create diagnostics log dir: " + created.error());
            return;
        }
    }
    // EEXIST is accepted because the directory normally remains from earlier runs. It is also what
    // a link under that name yields, which is why the link check follows.
    if (::mkdir(writer.logs_dir.c_str(), posix::private_dir_mode) != 0 && errno != EEXIST) {
        disable(writer, "failed to create diagnostics log dir: " + errno_text(errno));
        return;
    }
    // Has to come before the chmod and the retention clean-up, since chmod follows links and would
    // change the mode of the target.
    if (is_symlink_no_follow(writer.logs_dir)) {
        disable(writer, "failed to create diagnostics log dir: refusing diagnostics logs dir symlink");
        return;
    }
    (void)::chmod(writer.logs_dir.c_str(), 0700);
    // Runs once per writer, ahead of its first file. Later segments of the same run are limited by
    // max_segments in append_locked instead.
    if (writer.segment_index == 1) cleanup_retention(writer);

    const fs::path path = writer.logs_dir / segment_file_name(writer.owner, writer.segment_index);
    if (is_symlink_no_follow(path)) {
        disable(writer, "refusing to write diagnostics phase log through symlink: " + path.string());
        return;
    }
    // O_NOFOLLOW closes the gap between the check above and the open.
    // O_NONBLOCK: a FIFO under the name must not hold the open.
    posix::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) {
        // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO when it has no reader; the
        // plain system text would not tell the user that the file is of the wrong kind.
        const std::string why = errno == ENXIO ? std::string(posix::not_a_regular_file_text) : errno_text(errno);
        disable(writer, fmt::format("failed to open diagnostics phase log {}: {}", path.string(), why));
        return;
    }
    // A FIFO that has a reader does open, so the open descriptor still has to be checked before
    // anything is written.
    if (auto regular = posix::keep_regular_file(fd.get(), 0); !regular) {
        disable(writer, fmt::format("failed to open diagnostics phase log {}: {}", path.string(), regular.error()));
        return;
    }
    const std::string header = segment_header(writer);
    if (const int write_error = posix::write_all_errno(fd.get(), header); write_error != 0) {
        disable(writer, fmt::format("failed to write diagnostics phase log header to {}: {}", path.string(),
                                    errno_text(write_error)));
        return;
    }
    // The state changes only after the header is written, so a failed open adds no path to the
    // segment list or the history. The header counts towards the size limit.
    writer.bytes_in_segment = header.size();
    writer.segments.push_back(path);
    writer.file = std::move(fd);
    if (auto state = history_of(writer)) record_segment_path(*state, writer.owner, path);
}

namespace {

// Expects the mutex to be held. It cleans and caps the text, changes segment if the finished line
// would not fit, then writes the line with one call.
void append_locked(PhaseLogWriter& writer, std::string_view tag, std::string_view text) {
    if (writer.disabled) return;
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r') clean.push_back(c);
    }
    // A child's NUL or escape byte is written as "\x00", as the shell's log
    // writes it, never raw.
    clean = cap_text(log::printable_message(clean), phase_log_line_cap_bytes, " [line truncated]");
    const std::uint64_t now = writer.clock ? writer.clock() : unix_millis();
    const std::string line = fmt::format("[{}][{}] {}\n", now, tag, clean);

    // The test uses the full line with its time and tag. With 990 bytes used and a limit of 1000,
    // a line of 11 bytes starts a new segment and one of 10 still fits. A line larger than the
    // limit is not split; it goes into the new segment whole.
    if (writer.bytes_in_segment + line.size() > writer.max_segment_bytes) {
        writer.file.reset();
        ++writer.segment_index;
        writer.bytes_in_segment = 0;
        open_segment(writer);
        // The path leaves the list and the history before the file is deleted, so a report drawn
        // from the history is not pointed at a file already removed here.
        while (writer.segments.size() > writer.max_segments) {
            const fs::path oldest = writer.segments.front();
            writer.segments.erase(writer.segments.begin());
            if (auto state = history_of(writer)) forget_segment_path(*state, writer.owner, oldest);
            safe_delete_phase_log(writer.logs_dir, oldest);
        }
    }
    // Empty when the change of segment failed; open_segment has then disabled the writer with its
    // reason, and this line is dropped.
    if (!writer.file) return;
    if (const int write_error = posix::write_all_errno(writer.file.get(), line); write_error == 0) {
        writer.bytes_in_segment += line.size();
    } else {
        disable(writer, "diagnostics phase log write failed: " + errno_text(write_error));
    }
}

}  // namespace

// Serializes callers on the writer's mutex and lets no exception out, so logging cannot break the
// run that is logged. A null writer is accepted and ignored. After an exception during a write,
// the writer stays poisoned and drops later lines.
void append_phase_line(const std::shared_ptr<PhaseLogWriter>& writer, std::string_view tag,
                       std::string_view text) noexcept {
    if (!writer) return;
    try {
        std::lock_guard lock(writer->mutex);
        if (writer->poisoned) return;
        try {
            append_locked(*writer, tag, text);
        } catch (...) {
            // A half-done write leaves the segment's byte count unknown.
            writer->poisoned = true;
        }
    } catch (...) {
    }
}

// Deletes only a file that is no link, lies directly in the resolved logs directory and is named
// like a phase log. If any check fails, the file simply stays, without a message. Comparing
// resolved parents accepts different spellings of the same directory and refuses a path that leads
// elsewhere through "..".
void safe_delete_phase_log(const fs::path& logs_dir, const fs::path& path) noexcept {
    try {
        if (is_symlink_no_follow(path)) return;
        const auto canonical_logs = canonical_of(logs_dir);
        if (!canonical_logs) return;
        const fs::path parent = path.has_parent_path() ? path.parent_path() : logs_dir;
        const auto canonical_parent = canonical_of(parent);
        if (!canonical_parent || *canonical_parent != *canonical_logs) return;
        if (!named_like_phase_log(path)) return;
        // A bare file name means the file in `logs_dir`, the directory the
        // checks above approved, not one in the working directory.
        std::error_code ignored;
        fs::remove(path.has_parent_path() ? path : logs_dir / path, ignored);
    } catch (...) {
    }
}

// Whole milliseconds, rounded down: 2 s and 345,678,901 ns give 2345. A time before 1970 gives
// none, as the unsigned result could not hold it.
std::optional<std::uint64_t> file_mtime_ms(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    if (info.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Example: "install-a1-s02.log" with kind "install" leaves "a1-s02" and returns "a1". A name
// without a "-s" part gives none, unlike the repair variant, which tolerates that.
std::optional<std::string> attempt_from_filename(std::string_view file_name, std::string_view kind) {
    const std::string prefix = fmt::format("{}-", kind);
    if (!file_name.ends_with(".log") || !file_name.starts_with(prefix)) return std::nullopt;
    if (file_name.size() < prefix.size() + 4) return std::nullopt;
    const std::string_view middle = file_name.substr(prefix.size(), file_name.size() - prefix.size() - 4);
    auto id = before_segment_suffix(middle);
    if (!id) return std::nullopt;
    return std::string(*id);
}

// Reads only the head of each matching file and takes its metadata from the header first, then the
// file name, then the modification time. A link or a file without a usable group key is left out
// with a warning; names that do not match are skipped silently. The result follows directory
// order, so callers sort it themselves.
std::vector<PhaseLogMeta> scan_phase_logs_in_dir(const fs::path& dir, std::vector<std::string>& warnings) {
    std::vector<PhaseLogMeta> found;
    std::error_code error;
    fs::directory_iterator listing(dir, error);
    if (error) {
        warnings.push_back("phase log dir unavailable: " + error.message());
        return found;
    }
    for (fs::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) break;
        const fs::path path = listing->path();
        const std::string name = path.filename().string();
        if (!utf8::is_valid(name) || !name.ends_with(".log") || !starts_with_phase_prefix(name)) continue;
        if (is_symlink_no_follow(path)) {
            warnings.push_back("ignored phase log symlink: " + path.string());
            continue;
        }
        const auto head = read_head(path);
        const HeaderValues header = head ? parse_header(*head) : HeaderValues{};
        std::string kind;
        if (auto flow = header_value(header, "flow")) kind = *flow;
        else kind = name.substr(0, name.find('-'));
        const auto key = head ? group_key_of(header, name, kind) : std::nullopt;
        if (!key) {
            warnings.push_back("could not reconstruct phase log metadata: " + path.string());
            continue;
        }
        PhaseLogMeta meta;
        meta.path = path;
        meta.kind = kind;
        meta.group_key = *key;
        std::optional<std::uint64_t> index;
        if (auto value = header_value(header, "segment_index")) index = parse_unsigned(*value);
        if (!index) {
            const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
            const auto at = stem.rfind("-s");
            // "update-a1-s03" yields 3. Text after "-s" that is not a number gives none, and the
            // index then falls back to 1.
            if (at != std::string_view::npos) index = parse_unsigned(stem.substr(at + 2));
        }
        meta.segment_index = index.value_or(1);
        const auto mtime = file_mtime_ms(path);
        std::optional<std::uint64_t> started;
        if (auto value = header_value(header, "started_at_ms")) started = parse_unsigned(*value);
        // Each time stands in for the other: a missing start takes the modification time, a
        // missing modification time takes the start, and 0 remains when both are unknown. Such a
        // file sorts as the oldest.
        meta.started_at_ms = started ? *started : mtime.value_or(0);
        meta.modified_ms = mtime.value_or(meta.started_at_ms);
        found.push_back(std::move(meta));
    }
    return found;
}

// Picks the newest group of one kind and returns its files in writing order. The grouped pointers
// refer to `entries`, but the returned group holds its own copies of the paths.
std::optional<PhaseGroup> latest_disk_group(const std::vector<PhaseLogMeta>& entries, std::string_view kind) {
    std::map<std::string, std::vector<const PhaseLogMeta*>> groups;
    for (const auto& entry : entries) {
        if (entry.kind == kind) groups[entry.group_key].push_back(&entry);
    }
    const std::vector<const PhaseLogMeta*>* chosen = nullptr;
    const std::string* chosen_key = nullptr;
    std::pair<std::uint64_t, std::uint64_t> chosen_age{};
    // Keys come in ascending order: ">=" lets the last of equal ages win.
    for (const auto& [key, files] : groups) {
        std::pair<std::uint64_t, std::uint64_t> age{};
        // Pairs compare by start time first and by modification time only on a tie: (120, 130)
        // beats (100, 250). Retention instead takes the greater of the two times.
        for (const auto* file : files) age = std::max(age, std::pair{file->started_at_ms, file->modified_ms});
        if (!chosen || age >= chosen_age) {
            chosen = &files;
            chosen_key = &key;
            chosen_age = age;
        }
    }
    if (!chosen) return std::nullopt;
    auto files = *chosen;
    std::ranges::sort(files, [](const PhaseLogMeta* a, const PhaseLogMeta* b) {
        // The segments of one writer share its start time, so the segment index puts them in
        // order; the path settles what is still equal.
        return std::tie(a->started_at_ms, a->segment_index, a->path) <
               std::tie(b->started_at_ms, b->segment_index, b->path);
    });
    PhaseGroup group;
    group.label = *chosen_key;
    group.source = "disk-fallback";
    group.note = "reconstructed from phase-log headers/filenames";
    for (const auto* file : files) group.files.push_back(file->path);
    return group;
}

// Gathers log groups from the run history first, then fills each kind that has none with its
// newest group on disk. An empty history, as after a restart, therefore still yields logs.
std::vector<PhaseGroup> collect_phase_groups(const RunHistory& snapshot, std::vector<std::string>& warnings,
                                             const fs::path& logs_dir) {
    std::vector<PhaseGroup> groups;
    const auto& history = snapshot.install_history;
    // Keeps the last four entries: with six, the loop covers indexes 2 to 5. The comparison
    // prevents unsigned wraparound for shorter histories.
    const std::size_t first_recent = history.size() > 4 ? history.size() - 4 : 0;
    for (std::size_t i = first_recent; i < history.size(); ++i) {
        if (history[i].log_segments.empty()) continue;
        groups.push_back({"install:" + history[i].attempt_id, "live-state-history", history[i].log_segments,
                          "previous linked install attempt retained in memory"});
    }
    if (snapshot.install && !snapshot.install->log_segments.empty()) {
        groups.push_back(
            {"install:" + snapshot.install->attempt_id, "live-state", snapshot.install->log_segments, std::nullopt});
    }
    if (snapshot.update && !snapshot.update->log_segments.empty()) {
        groups.push_back(
            {"update:" + snapshot.update->attempt_id, "live-state", snapshot.update->log_segments, std::nullopt});
    }
    const auto& repairs = snapshot.repair_groups;
    const std::size_t first_repair = repairs.size() > 5 ? repairs.size() - 5 : 0;
    for (std::size_t i = first_repair; i < repairs.size(); ++i) {
        std::vector<fs::path> files;
        for (const auto& attempt : repairs[i].attempts) {
            files.insert(files.end(), attempt.log_segments.begin(), attempt.log_segments.end());
        }
        if (!files.empty()) {
            groups.push_back({"repair:" + repairs[i].repair_group_id, "live-state", std::move(files), std::nullopt});
        }
    }
    if (snapshot.backend) {
        const auto& backend = *snapshot.backend;
        if (backend.kind == "managed" && !backend.log_segments.empty()) {
            groups.push_back({"backend:" + backend.session_id.value_or("unknown"), "live-state", backend.log_segments,
                              std::nullopt});
        } else if (backend.kind == "attached_external") {
            groups.push_back({"backend:attached_external",
                              "live-state",
                              {},
                              "the desktop shell does not own the process logs of an attached or external backend"});
        }
    }
    // Goes by label prefix, so a live group without files was left out above and does not block
    // the disk fallback; the external backend is the exception.
    const auto covered = [&](std::string_view kind) {
        const std::string prefix = fmt::format("{}:", kind);
        return std::ranges::any_of(groups, [&](const PhaseGroup& group) { return group.label.starts_with(prefix); });
    };
    // Runs even when all four kinds are covered, so its warnings reach the report either way.
    const auto entries = scan_phase_logs_in_dir(logs_dir, warnings);
    std::vector<PhaseGroup> from_disk;
    for (std::string_view kind : {"install", "update", "repair", "backend"}) {
        if (covered(kind)) continue;
        if (auto group = latest_disk_group(entries, kind)) from_disk.push_back(std::move(*group));
    }
    for (auto& group : from_disk) groups.push_back(std::move(group));
    return groups;
}

// Uses the logs directory below the backend home; the overload above takes another directory.
std::vector<PhaseGroup> collect_phase_groups(const RunHistory& snapshot, std::vector<std::string>& warnings) {
    return collect_phase_groups(snapshot, warnings, lumora_dir() / "logs");
}

}  // namespace quon_lumora::diagnostics
