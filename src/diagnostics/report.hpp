// The support report: what the web interface knows, a copy of the run
// history, a short health answer of the backend and the tails of the logs,
// as one redacted plain text of at most 1 MiB that the user copies and
// sends. Nothing in it fails the report: a part that cannot be had is
// written as "unavailable" and, where there is a reason, listed among the
// collection warnings of its footer.
#pragma once

#include "diagnostics/redaction.hpp"
#include "diagnostics/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::diagnostics {

using ReportJson = nlohmann::ordered_json;

// What the web interface knows of its own state; every part is optional.
struct FrontendSupportSnapshot {
    std::optional<std::string> status;
    std::optional<std::string> error;
    std::optional<std::int64_t> current_step_index;
    std::optional<std::string> progress_detail;
    std::optional<std::vector<std::string>> elevation_packages;
    std::optional<std::vector<std::string>> last_ui_log_lines;
    std::optional<std::string> flow;
    std::optional<std::string> update_phase;
    // Any JSON value, kept as it came; none for an absent key or null.
    std::optional<ReportJson> update_progress;
};

// The backend's health answer as the report shows it.
struct BackendHealthSection {
    std::uint16_t port = 0;
    // The kept keys present in the answer, in the order of `health_kept_keys`,
    // each with `selected_json_value` of its value.
    std::vector<std::pair<std::string, std::string>> fields;
    // Why no answer could be read.
    std::optional<std::string> warning;
};

inline constexpr std::string_view health_kept_keys[] = {
    "status",
    "service",
    "version",
    "device_type",
    "chat_only",
    "desktop_protocol_version",
    "desktop_manageability_version",
    "supports_api_only",
    "supports_desktop_auth",
    "supports_desktop_backend_ownership",
};

constexpr std::size_t report_budget_bytes = 1'048'576;
inline constexpr std::string_view report_truncation_marker =
    "\n[report truncated to fit clipboard budget; footer preserved]\n";

// Seams for tests; the defaults are the real ones.
struct ReportOptions {
    // The backend home whose logs are read; `lumora_dir()` when empty.
    std::optional<std::filesystem::path> lumora_home;
    // What the redaction replaces literally; `current_redaction_paths()`
    // when empty.
    std::optional<RedactionPaths> redaction;
    // Unix milliseconds; `unix_millis` when empty.
    std::function<std::uint64_t()> clock;
};

// The finished report: body and footer redacted, within the budget. Runs
// blocking file reads; takes no lock of the shell's state.
std::string render_report(const RunHistory& history, const FrontendSupportSnapshot& frontend,
                          const std::optional<BackendHealthSection>& health, const ReportOptions& options = {});

// The collection warnings (the first 100) and the redaction summary.
std::string render_footer(const std::vector<std::string>& warnings, std::uint64_t count);

// The lines of one attempt; "<label>: unavailable" without one.
void append_attempt_summary(std::string& body, std::string_view label, const std::optional<AttemptSummary>& attempt,
                            std::string_view source);

// "<label>: omitted=<n>" and the newest 20 items, oldest of them first;
// "  unavailable" in place of the items when there are none.
void append_capped(std::string& body, std::string_view label, const CappedStrings& list);

// The newest 10 markers, oldest of them first, as "  <label>: <marker>".
void append_marker_tail(std::string& body, std::string_view label, const std::vector<std::string>& markers);

// A JSON value as one short text: scalars as they are (a string cut at 256
// bytes with " [truncated]"), arrays and objects as "<non-scalar>".
std::string selected_json_value(const ReportJson& value);

// Its decimal text, or "unavailable".
std::string opt_u64(std::optional<std::uint64_t> value);

// The port the health probe asks: the validated port of the backend the
// shell holds, else the reported and then the requested port of the
// history's backend summary; none when no port is known.
std::optional<std::uint16_t> health_port(std::optional<std::uint16_t> validated, const RunHistory& history);

struct HealthProbeOptions {
    // The whole request, connection and body included.
    std::chrono::milliseconds limit{750};
    // A longer answer is not read on.
    std::size_t max_body_bytes = 65'536;
};

// GET /api/health on 127.0.0.1 without credentials, no proxy, no redirect.
// Never fails: what went wrong is the section's warning.
BackendHealthSection collect_backend_health(std::uint16_t port, const HealthProbeOptions& options = {});

// The two lines answered when the report could not be built.
std::string degraded_report(std::string_view failure);

}  // namespace quon_lumora::diagnostics
