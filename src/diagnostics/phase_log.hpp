// Phase logs: one plain-text log per install, update and repair-child attempt
// and per started backend session, in "logs" of the backend home. A log is
// split into segments of at most 5 MiB; a writer keeps its newest three, and
// when a writer opens its first segment the older logs of its kind beyond the
// newest five are deleted. Nothing is ever written through, read through or
// deleted through a symbolic link.
//
// Every writer reports the segment files it opens and deletes to the run
// history, so the history's lists name exactly the files that exist. The
// writer's lock is held while it does so (see the lock order in state.hpp).
#pragma once

#include "platform/posix/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_lumora::diagnostics {

struct DiagnosticsSnapshot;
struct RunHistory;

// Which run-history summary a log belongs to.
namespace segment_owner {
struct Install {
    std::string attempt_id;
};
struct Update {
    std::string attempt_id;
};
struct Repair {
    std::string repair_group_id;
    std::string attempt_id;
    std::string child_type;
};
struct Backend {
    std::string session_id;
};
}  // namespace segment_owner

using SegmentOwner =
    std::variant<segment_owner::Install, segment_owner::Update, segment_owner::Repair, segment_owner::Backend>;

// "install:<id>", "update:<id>", "repair:<group id>" or "backend:<session id>".
std::string group_key(const SegmentOwner& owner);

// "install-<id>-s01.log", "repair-<group>-<child>-<id>-s02.log", ...; every
// identity part passed through `sanitize_component`.
std::string segment_file_name(const SegmentOwner& owner, std::uint64_t segment_index);

constexpr std::uint64_t phase_log_segment_bytes = 5'242'880;
constexpr std::size_t phase_log_max_segments = 3;
constexpr std::size_t phase_log_retained_groups = 5;
constexpr std::size_t phase_log_line_cap_bytes = 16'384;

// The writer of one attempt's or session's log. Always used through the
// shared handle and behind its own mutex; the fields are guarded by `mutex`.
struct PhaseLogWriter {
    std::mutex mutex;
    // Set when a holder failed halfway through a write: every later line of
    // this writer is dropped.
    bool poisoned = false;

    std::string kind;
    std::filesystem::path logs_dir;
    std::vector<std::filesystem::path> segments;
    std::optional<std::string> backend_kind;
    std::optional<std::string> disabled_reason;
    SegmentOwner owner;
    std::weak_ptr<DiagnosticsSnapshot> state;
    std::function<std::uint64_t()> clock;
    std::uint64_t started_at_ms = 0;
    std::uint64_t segment_index = 1;
    std::uint64_t bytes_in_segment = 0;
    std::uint64_t max_segment_bytes = phase_log_segment_bytes;
    std::size_t max_segments = phase_log_max_segments;
    posix::UniqueFd file;
    bool disabled = false;
};

// Makes a writer and opens its first segment (running the retention of its
// kind first). Never fails: a writer that cannot open its segment comes back
// disabled. The logs directory and the clock come from the history's
// options. No lock is held while this runs.
std::shared_ptr<PhaseLogWriter> new_phase_log_writer(DiagnosticsSnapshot& state, SegmentOwner owner, std::string kind,
                                                     std::uint64_t started_at_ms,
                                                     std::optional<std::string> backend_kind);

// The segment header, ended with "--- log ---" and a line feed.
std::string segment_header(const PhaseLogWriter& writer);

// Both run with the writer's lock held (or before the writer is shared).
void open_segment(PhaseLogWriter& writer);
void disable(PhaseLogWriter& writer, std::string_view reason);

// Writes "[<ms>][<tag>] <text>\n", rotating first when the line would not
// fit the open segment. Carriage returns are removed and the text is cut at
// 16,384 bytes. Never fails; a null handle is ignored.
void append_phase_line(const std::shared_ptr<PhaseLogWriter>& writer, std::string_view tag,
                       std::string_view text) noexcept;

// Deletes a phase-log file only when it is no symbolic link, lies directly
// in `logs_dir` (compared after resolving both) and is named like a phase
// log. Every failure is silent.
void safe_delete_phase_log(const std::filesystem::path& logs_dir, const std::filesystem::path& path) noexcept;

// The file's modification time in unix milliseconds, following links.
std::optional<std::uint64_t> file_mtime_ms(const std::filesystem::path& path);

// The attempt id a segment file name of `kind` carries.
std::optional<std::string> attempt_from_filename(std::string_view file_name, std::string_view kind);

// What a scan learns about one log file on disk.
struct PhaseLogMeta {
    std::filesystem::path path;
    std::string kind;
    std::string group_key;
    std::uint64_t segment_index = 1;
    std::uint64_t started_at_ms = 0;
    std::uint64_t modified_ms = 0;
};

// Reads the header of every phase-log file directly in `dir`. Never fails:
// problems are appended to `warnings`.
std::vector<PhaseLogMeta> scan_phase_logs_in_dir(const std::filesystem::path& dir, std::vector<std::string>& warnings);

// One log group of the support report.
struct PhaseGroup {
    std::string label;
    // "live-state", "live-state-history" or "disk-fallback".
    std::string source;
    std::vector<std::filesystem::path> files;
    std::optional<std::string> note;
};

// The newest group of `kind` among scanned entries, files in reading order.
std::optional<PhaseGroup> latest_disk_group(const std::vector<PhaseLogMeta>& entries, std::string_view kind);

// The report's log groups: the current run's from the history, then the
// newest group on disk of every kind the history knows nothing of.
std::vector<PhaseGroup> collect_phase_groups(const RunHistory& snapshot, std::vector<std::string>& warnings,
                                             const std::filesystem::path& logs_dir);
std::vector<PhaseGroup> collect_phase_groups(const RunHistory& snapshot, std::vector<std::string>& warnings);

}  // namespace quon_lumora::diagnostics
