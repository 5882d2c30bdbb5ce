// The run history of this process: the install, update and repair attempts,
// the backend session, the last preflight result and the last
// desktop-authentication failure. It lives only in memory; the phase logs
// it lists are the only part of it on disk.
//
// Other modules change it only through the record operations below. None of
// them fails or throws: an unknown handle, session id or generation is
// ignored, texts and lists are capped. The history's mutex is the only lock
// they take. C++ mutexes carry no "poisoned" state: a holder that failed has
// released the lock while unwinding, so every record operation simply
// proceeds with the history as that holder left it.
//
// Lock order: a phase-log writer's lock may be held while the history lock is
// taken (the writer reports its segment files); the history lock is never
// held while a writer's lock is taken.
#pragma once

#include "diagnostics/phase_log.hpp"
#include "diagnostics/preflight_outcome.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::diagnostics {

// Bounds of the history.
constexpr std::size_t capped_list_items = 200;
constexpr std::size_t install_history_items = 200;
constexpr std::size_t repair_group_items = 200;
constexpr std::size_t repair_attempt_items = 200;
constexpr std::size_t elevation_package_items = 100;

// A bounded list of texts: the newest 200, and how many were dropped.
struct CappedStrings {
    std::vector<std::string> items;
    std::uint64_t omitted = 0;

    void push(std::string text);
};

struct AttemptSummary {
    std::string flow;
    std::string attempt_id;
    std::optional<std::string> repair_group_id;
    std::optional<std::string> child_type;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint64_t> ended_at_ms;
    std::optional<std::string> exit_status;
    bool intentional_stop = false;
    std::optional<std::string> last_error;
    std::vector<std::filesystem::path> log_segments;
    std::vector<std::string> elevation_packages;
    CappedStrings steps;
    CappedStrings progress_details;
    CappedStrings diag_markers;
};

struct RepairGroupSummary {
    std::string repair_group_id;
    std::vector<AttemptSummary> attempts;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint64_t> ended_at_ms;
    std::optional<std::string> final_status;
    std::optional<std::string> last_error;
};

struct BackendSummary {
    // "managed", "adopted" or "attached_external".
    std::string kind;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> generation;
    std::optional<std::uint16_t> requested_port;
    std::optional<std::uint16_t> reported_port;
    std::optional<std::uint64_t> started_at_ms;
    std::optional<std::uint64_t> ended_at_ms;
    std::optional<std::string> exit_status;
    std::optional<std::string> terminal_reason;
    std::optional<std::string> last_error;
    bool intentional_stop = false;
    std::vector<std::filesystem::path> log_segments;
};

struct PreflightSummary {
    std::string disposition;
    std::optional<std::string> reason;
    std::optional<std::filesystem::path> managed_bin;
    std::optional<std::uint16_t> port;
    bool can_auto_repair = false;
    std::uint64_t recorded_at_ms = 0;
};

struct AuthSummary {
    std::string stage;
    std::string message;
    std::optional<std::uint16_t> port;
    std::uint64_t failed_at_ms = 0;
};

// The history's data, copyable: what `clone_snapshot` hands the report.
struct RunHistory {
    std::optional<AttemptSummary> install;
    std::optional<AttemptSummary> update;
    std::vector<AttemptSummary> install_history;
    std::vector<RepairGroupSummary> repair_groups;
    std::optional<BackendSummary> backend;
    std::optional<PreflightSummary> preflight;
    std::optional<AuthSummary> auth_failure;
    std::string app_session_id;
    std::uint64_t app_started_at_ms = 0;
    // The shell's own version, as the entry that builds the app names it.
    std::string app_version;
};

// Seams for tests; the defaults are the real clock and the real backend home.
struct DiagnosticsOptions {
    // Unix milliseconds; `unix_millis` when empty.
    std::function<std::uint64_t()> clock;
    // The backend home whose "logs" directory holds the phase logs;
    // `lumora_dir()` at the moment a writer is made when empty.
    std::optional<std::filesystem::path> lumora_home;
    // The version the report names; the build's own by default.
    std::string app_version = QUON_LUMORA_VERSION;
};

// The shared state object. Every field of RunHistory is guarded by `mutex`;
// `options` is fixed at creation. Made only by `new_diagnostics_state`, so
// the phase-log writers can hold on to it.
struct DiagnosticsSnapshot : RunHistory, std::enable_shared_from_this<DiagnosticsSnapshot> {
    std::mutex mutex;
    DiagnosticsOptions options;

    std::uint64_t now_ms() const;
    std::filesystem::path logs_dir() const;
};

std::shared_ptr<DiagnosticsSnapshot> new_diagnostics_state();
std::shared_ptr<DiagnosticsSnapshot> new_diagnostics_state(DiagnosticsOptions options);

// A complete copy taken under the lock.
RunHistory clone_snapshot(DiagnosticsSnapshot& state) noexcept;

// The handle of one install, update or repair-child attempt. Copies share
// the writer. The writer is null only when memory ran out while it was made;
// `append_phase_line` ignores a null writer.
struct AttemptLog {
    std::string flow;
    std::string attempt_id;
    std::optional<std::string> repair_group_id;
    std::optional<std::string> child_type;
    std::shared_ptr<PhaseLogWriter> writer;
};

// The handle of one managed backend session.
struct BackendLog {
    std::string session_id;
    std::shared_ptr<PhaseLogWriter> writer;
};

// --- attempts -----------------------------------------------------------

AttemptLog begin_attempt(DiagnosticsSnapshot& state, std::string_view flow,
                         std::optional<std::string> repair_group_id = std::nullopt,
                         std::optional<std::string> child_type = std::nullopt) noexcept;
AttemptLog begin_repair_child(DiagnosticsSnapshot& state, std::string_view repair_group_id,
                              std::string_view child_type) noexcept;
void finish_attempt(DiagnosticsSnapshot& state, const AttemptLog& log, std::optional<std::string> exit_status,
                    bool intentional_stop, std::optional<std::string> last_error) noexcept;
void record_step(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text) noexcept;
void record_progress(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text) noexcept;
void record_diag_marker(DiagnosticsSnapshot& state, const AttemptLog& log, std::string_view text) noexcept;
void record_elevation_packages(DiagnosticsSnapshot& state, const AttemptLog& log,
                               const std::vector<std::string>& packages) noexcept;

// --- repair groups --------------------------------------------------------

std::string begin_repair_group(DiagnosticsSnapshot& state) noexcept;
// The first group with this id, else a new one appended (no cap here).
// The caller holds the history lock.
RepairGroupSummary& ensure_repair_group(RunHistory& history, std::string_view repair_group_id, std::uint64_t now_ms);
void finish_repair_group(DiagnosticsSnapshot& state, std::string_view repair_group_id, std::string_view final_status,
                         std::optional<std::string> last_error) noexcept;

// --- backend session --------------------------------------------------------

BackendLog begin_backend_session(DiagnosticsSnapshot& state, std::uint16_t requested_port,
                                 std::uint64_t generation) noexcept;
void begin_adopted_backend_session(DiagnosticsSnapshot& state, std::uint16_t port, std::uint64_t generation) noexcept;
void record_backend_start_failure(DiagnosticsSnapshot& state, std::optional<std::uint16_t> requested_port,
                                  std::optional<std::uint64_t> generation, std::string_view terminal_reason,
                                  std::string_view message) noexcept;
void record_backend_port(DiagnosticsSnapshot& state, std::string_view session_id, std::uint16_t port) noexcept;
void record_backend_exit(DiagnosticsSnapshot& state, std::string_view session_id,
                         std::optional<std::string> exit_status, bool intentional_stop,
                         std::optional<std::string> terminal_reason) noexcept;
void record_backend_watchdog(DiagnosticsSnapshot& state, std::uint64_t generation, std::string_view reason) noexcept;
void record_backend_intentional_stop(DiagnosticsSnapshot& state) noexcept;
void record_attached_external_backend(DiagnosticsSnapshot& state, std::uint16_t port) noexcept;

// --- preflight and authentication -------------------------------------------

void record_preflight(DiagnosticsSnapshot& state, const DesktopPreflightResult& result) noexcept;
void record_auth_failure(DiagnosticsSnapshot& state, std::string_view stage, std::optional<std::uint16_t> port,
                         std::string_view message) noexcept;

// --- segment paths, reported by the phase-log writers -------------------------

void record_segment_path(DiagnosticsSnapshot& state, const SegmentOwner& owner,
                         const std::filesystem::path& path) noexcept;
void forget_segment_path(DiagnosticsSnapshot& state, const SegmentOwner& owner,
                         const std::filesystem::path& path) noexcept;

}  // namespace quon_lumora::diagnostics
