/*
 * Builds the plain-text support report from recorded run history, UI state, an optional backend
 * health answer and the tails of log files. The section writers append unredacted text to one
 * shared body in report order, and reading the logs also adds to a shared warning list and
 * replacement counter. render_report then redacts the whole body at once, so a writer may print
 * raw values but must do so before that step. The footer comes last because it prints the
 * collected warnings and the final count. Health data is gathered separately and passed in; a
 * failed probe becomes warning text in the report, not an error.
 */
#include "diagnostics/report.hpp"

#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/internal/tail.hpp"
#include "diagnostics/phase_log.hpp"
#include "diagnostics/records.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>

namespace quon_lumora::diagnostics {

namespace fs = std::filesystem;

namespace {

// Applies to every string that goes through selected_json_value, so it limits the UI's update
// progress as well as the health fields.
constexpr std::size_t health_value_cap_bytes = 256;
constexpr std::size_t capped_items_shown = 20;
constexpr std::size_t markers_shown = 10;
constexpr std::size_t ui_log_lines_shown = 1000;
constexpr std::size_t previous_installs_shown = 4;
constexpr std::size_t repair_groups_shown = 5;
constexpr std::size_t warnings_shown = 100;

// The report_bounds text in render_footer states these four limits as fixed words (204'800 bytes
// is its 200KiB, 65'536 its 64KiB), so a change here needs the same change there.
constexpr std::size_t log_max_lines = 1000;
constexpr std::uint64_t log_max_bytes = 204'800;
constexpr std::size_t session_log_max_lines = 400;
constexpr std::uint64_t session_log_max_bytes = 65'536;

// A second filter over the fields the health probe has already kept: a key named here but absent
// from health_kept_keys never reaches a section that collect_backend_health filled, and so never
// prints.
constexpr std::string_view device_signal_keys[] = {
    "version",
    "chat_only",
    "device_type",
    "supports_api_only",
    "supports_desktop_auth",
    "desktop_protocol_version",
    "desktop_manageability_version",
    "supports_desktop_backend_ownership",
};

// Only a missing value becomes the word; a present but empty string prints as nothing after the
// "=".
std::string or_unavailable(const std::optional<std::string>& value) { return value.value_or("unavailable"); }

template <class T>
std::string number_or_unavailable(const std::optional<T>& value) {
    // The test is on the optional, not on the number, so a recorded 0 prints as "0".
    return value ? std::to_string(*value) : std::string("unavailable");
}

// The separator is written only once `out` holds text: {"a", "b"} with ", " gives "a, b", while
// empty items at the front leave no separator behind.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// The newest `count` entries of a list, oldest of them first.
template <class T>
std::span<const T> newest(const std::vector<T>& items, std::size_t count) {
    // The comparison comes first because the sizes are unsigned: 25 items with a count of 20 skip
    // 5, and 3 items skip 0 where a plain subtraction would wrap to a huge offset.
    const std::size_t skip = items.size() > count ? items.size() - count : 0;
    // The span only views the vector, which must outlive it and stay unchanged while it is read;
    // do not pass a temporary whose result is kept.
    return std::span<const T>(items).subspan(skip);
}

// The running system's name and machine as the kernel reports them:
// "linux" and "x86_64" here.
std::pair<std::string, std::string> system_names() {
    struct utsname names {};
    if (::uname(&names) != 0) return {"unavailable", "unavailable"};
    std::string os = names.sysname;
    // Taking each character as unsigned char matters: std::tolower is undefined for negative
    // values other than EOF, which a plain char can hold.
    std::ranges::transform(os, os.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {os, names.machine};
}

// Prefers the CPUs this process may run on to those of the machine: a process pinned to 2 of 16
// CPUs reports 2. The count of online CPUs is used when the affinity call fails, as it does when
// the kernel's mask does not fit in a cpu_set_t.
std::string cpu_logical_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) return std::to_string(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? std::to_string(online) : std::string("unavailable");
}

// Decided when this source is compiled, by the same macro that switches assert off, so it tells
// about the build and not about any runtime setting.
constexpr bool debug_build() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

// Both directory paths go in as they are and become placeholders only when render_report redacts
// the finished body.
void append_header(std::string& body, const RunHistory& history, const fs::path& lumora, std::uint64_t now) {
    const auto [os, arch] = system_names();
    body += "Vireth Lumora Support Diagnostics\n";
    body += "diag_report_schema=1\n";
    body += fmt::format("created_at_ms={}\n", now);
    body += fmt::format("app_version={}\n", history.app_version);
    body += fmt::format("os={}\n", os);
    body += fmt::format("arch={}\n", arch);
    body += fmt::format("debug_build={}\n", debug_build());
    // Records only whether the variable is set, not its value; a variable set to an empty string
    // counts as true.
    body += fmt::format("appimage={}\n", std::getenv("APPIMAGE") != nullptr);
    body += fmt::format("cpu_logical_count={}\n", cpu_logical_count());
    body += fmt::format("lumora_dir={}\n", utf8::lossy_path(lumora));
    body += fmt::format("logs_dir={}\n", utf8::lossy_path(lumora / "logs"));
    body += fmt::format("app_session_id={}\n", history.app_session_id);
    body += fmt::format("app_started_at_ms={}\n", history.app_started_at_ms);
    // Fixed text, not computed from the constants above: 5 MiB x 3 x 5 x 4 is the 300 MiB it
    // names.
    body += "disk_budget=5MiB x 3 segments x 5 groups x 4 kinds ~= 300MiB plus tauri.log/.1\n";
}

// The leading newline leaves a blank line between sections, because every section ends its own
// last line.
void append_title(std::string& body, std::string_view title) { body += fmt::format("\n{}\n", title); }

void append_frontend(std::string& body, const FrontendSupportSnapshot& frontend) {
    append_title(body, "== Trigger/UI state ==");
    body += fmt::format("status={}\n", or_unavailable(frontend.status));
    body += fmt::format("error={}\n", or_unavailable(frontend.error));
    body += fmt::format("current_step_index={}\n", number_or_unavailable(frontend.current_step_index));
    body += fmt::format("progress_detail={}\n", or_unavailable(frontend.progress_detail));
    body += fmt::format("flow={}\n", or_unavailable(frontend.flow));
    body += fmt::format("update_phase={}\n", or_unavailable(frontend.update_phase));
    body += fmt::format("update_progress={}\n",
                        frontend.update_progress ? selected_json_value(*frontend.update_progress) : "unavailable");
    // Missing and empty differ here: without a list there is no line at all, while an empty list
    // prints "elevation_packages=" with nothing after it.
    if (frontend.elevation_packages) {
        body += fmt::format("elevation_packages={}\n", joined(*frontend.elevation_packages, ", "));
    }
    body += "last_ui_log_tail:\n";
    // A list that was never sent and one that is empty read the same in the report.
    if (!frontend.last_ui_log_lines || frontend.last_ui_log_lines->empty()) {
        body += "  unavailable\n";
    } else {
        for (const auto& line : newest(*frontend.last_ui_log_lines, ui_log_lines_shown))
            body += fmt::format("  {}\n", line);
    }
}

void append_preflight(std::string& body, const std::optional<PreflightSummary>& preflight) {
    append_title(body, "== Preflight/install state ==");
    if (!preflight) {
        body += "source=live-state unavailable\n";
        return;
    }
    body += "source=live-state\n";
    body += fmt::format("recorded_at_ms={}\n", preflight->recorded_at_ms);
    body += fmt::format("disposition={}\n", preflight->disposition);
    body += fmt::format("reason={}\n", or_unavailable(preflight->reason));
    body += fmt::format("port={}\n", number_or_unavailable(preflight->port));
    body += fmt::format("can_auto_repair={}\n", preflight->can_auto_repair);
    if (preflight->managed_bin) {
        struct stat info {};
        body += fmt::format("managed_bin={}\n", utf8::lossy_path(*preflight->managed_bin));
        // stat follows symbolic links and fails for more reasons than absence, so a dangling link
        // or a directory that may not be searched also prints false.
        body += fmt::format("managed_bin_exists={}\n", ::stat(preflight->managed_bin->c_str(), &info) == 0);
    } else {
        body += "managed_bin=unavailable\n";
    }
}

void append_flows(std::string& body, const RunHistory& history) {
    append_title(body, "== Flow summaries ==");
    append_attempt_summary(body, "install", history.install, "live-state");
    if (!history.install_history.empty()) {
        body += "install_history:\n";
        // The current install is printed above on its own; these are the up to four newest earlier
        // ones, oldest first.
        for (const auto& attempt : newest(history.install_history, previous_installs_shown)) {
            append_attempt_summary(body, "  previous_install", attempt, "live-state-history");
        }
    }
    append_attempt_summary(body, "update", history.update, "live-state");
    body += "repair_groups:\n";
    if (history.repair_groups.empty()) body += "  unavailable\n";
    // Each group prints its own line and then its attempts as children. With 7 groups recorded,
    // the first 2 are left out here, yet their markers still appear under the device signals,
    // which walk every group.
    for (const auto& group : newest(history.repair_groups, repair_groups_shown)) {
        body += fmt::format("  repair_group_id={} started_at_ms={} ended_at_ms={} final_status={} last_error={}\n",
                            group.repair_group_id, group.started_at_ms, opt_u64(group.ended_at_ms),
                            or_unavailable(group.final_status), or_unavailable(group.last_error));
        for (const auto& attempt : group.attempts) append_attempt_summary(body, "  child", attempt, "live-state");
    }
}

void append_backend(std::string& body, const RunHistory& history, const std::optional<BackendHealthSection>& health) {
    append_title(body, "== Backend/auth/watchdog ==");
    if (!history.backend) {
        body += "backend=unavailable backend_kind=unknown\n";
    } else {
        const auto& backend = *history.backend;
        body += "source=live-state\n";
        body += fmt::format("backend_kind={}\n", backend.kind);
        body += fmt::format("session_id={}\n", or_unavailable(backend.session_id));
        body += fmt::format("requested_port={}\n", number_or_unavailable(backend.requested_port));
        body += fmt::format("reported_port={}\n", number_or_unavailable(backend.reported_port));
        body += fmt::format("generation={}\n", opt_u64(backend.generation));
        body += fmt::format("started_at_ms={}\n", opt_u64(backend.started_at_ms));
        body += fmt::format("ended_at_ms={}\n", opt_u64(backend.ended_at_ms));
        body += fmt::format("exit_status={}\n", or_unavailable(backend.exit_status));
        body += fmt::format("intentional_stop={}\n", backend.intentional_stop);
        body += fmt::format("terminal_reason={}\n", or_unavailable(backend.terminal_reason));
        body += fmt::format("last_error={}\n", or_unavailable(backend.last_error));
        if (backend.kind == "attached_external") body += "managed_process_logs=not_owned_by_tauri\n";
    }
    if (!history.auth_failure) {
        body += "auth_failure=unavailable\n";
    } else {
        const auto& auth = *history.auth_failure;
        body += fmt::format("auth_failure: failed_at_ms={} stage={} port={} message={}\n", auth.failed_at_ms,
                            auth.stage, number_or_unavailable(auth.port), auth.message);
    }
    // Three outcomes stay apart: no section means no port was known to ask, a section with a
    // warning means the probe failed, and a section without fields or warning means the answer
    // held none of the kept keys or was not an object.
    body += "runtime_health:\n";
    if (!health) {
        body += "  unavailable: no known backend port\n";
        return;
    }
    body += fmt::format("  port={}\n", health->port);
    for (const auto& [key, value] : health->fields) body += fmt::format("  {}={}\n", key, value);
    if (health->fields.empty()) body += "  selected_fields=unavailable\n";
    if (health->warning) body += fmt::format("  warning={}\n", *health->warning);
}

void append_device_signals(std::string& body, const RunHistory& history,
                           const std::optional<BackendHealthSection>& health) {
    const auto [os, arch] = system_names();
    append_title(body, "== Lightweight device signals ==");
    body += "scope=setup/runtime signals, not full hardware inventory\n";
    body += fmt::format("os={} arch={}\n", os, arch);
    body += "installer_diag_markers:\n";
    // append_marker_tail writes nothing for an empty list, so this flag gathers over all attempts
    // whether any marker was printed; only then can the single "unavailable" line be left out.
    bool any = false;
    const auto markers_of = [&](std::string_view label, const AttemptSummary& attempt) {
        any = any || !attempt.diag_markers.items.empty();
        append_marker_tail(body, label, attempt.diag_markers.items);
    };
    if (history.install) markers_of("install", *history.install);
    if (history.update) markers_of("update", *history.update);
    for (const auto& group : history.repair_groups) {
        for (const auto& attempt : group.attempts) markers_of("repair_child", attempt);
    }
    if (!any) body += "  unavailable\n";
    if (!health) return;
    body += "runtime_health_selected_fields:\n";
    // Walks the fields rather than the key list, so the lines keep the order of the health section
    // above and absent keys are simply not shown.
    for (const auto& [key, value] : health->fields) {
        if (std::ranges::find(device_signal_keys, key) != std::end(device_signal_keys)) {
            body += fmt::format("  {}={}\n", key, value);
        }
    }
}

// Has to run before the footer is rendered, since the readers called here push to `warnings` and
// add to `redactions`. A log that cannot be had should therefore be told through `warnings`, not
// by stopping the report.
void append_log_tails(std::string& body, const RunHistory& history, const fs::path& lumora,
                      std::vector<std::string>& warnings, std::uint64_t& redactions) {
    append_title(body, "== Log tails ==");
    for (const char* name : {"tauri.log", "tauri.log.1"}) {
        append_tail_section_capped(body, lumora / name, name, "local-app-log", log_max_lines, log_max_bytes, warnings,
                                   redactions);
    }
    const fs::path server_dir = lumora / "logs" / "server";
    // Runs before the emptiness test, so problems met in the search land in `warnings` even when
    // the body only says that no logs are available.
    const auto server_logs = newest_server_logs_in(server_dir, warnings);
    if (server_logs.empty()) {
        body += fmt::format("backend_session_logs=unavailable searched={}\n", utf8::lossy_path(server_dir));
    }
    for (const auto& path : server_logs) {
        const std::string name = path.filename().string();
        // A Linux file name may hold any bytes. One that is not UTF-8 gets a fixed label, while
        // `path` still carries the real name for opening the file.
        const std::string label = utf8::is_valid(name) ? name : "server.log";
        append_tail_section_capped(body, path, label, "backend-session-log", session_log_max_lines,
                                   session_log_max_bytes, warnings, redactions);
    }
    const auto groups = collect_phase_groups(history, warnings, lumora / "logs");
    if (groups.empty()) body += "phase_logs=unavailable\n";
    for (const auto& group : groups) {
        body += fmt::format("\n-- phase_log_group label={} source={} --\n", group.label, group.source);
        if (group.note) body += fmt::format("note={}\n", *group.note);
        // Each file gets its own section and its own full line and byte limits; the files of a
        // group share a label, so they are told apart by order.
        for (const auto& file : group.files) {
            append_tail_section_capped(body, file, group.label, group.source, log_max_lines, log_max_bytes, warnings,
                                       redactions);
        }
    }
}

}  // namespace

// Turns one JSON value into text for a "key=value" line. Scalars keep their JSON spelling, except
// that strings lose their quotes and are capped; arrays and objects become a fixed word, so nested
// data is never copied into the report. A JSON null prints "null", unlike a missing value, which
// callers print as "unavailable" or leave out.
std::string selected_json_value(const ReportJson& value) {
    switch (value.type()) {
        case ReportJson::value_t::null: return "null";
        case ReportJson::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case ReportJson::value_t::number_integer:
        case ReportJson::value_t::number_unsigned:
        case ReportJson::value_t::number_float: return value.dump();
        case ReportJson::value_t::string:
            return cap_text(value.get_ref<const std::string&>(), health_value_cap_bytes, " [truncated]");
        default: return "<non-scalar>";
    }
}

std::string opt_u64(std::optional<std::uint64_t> value) { return number_or_unavailable(value); }

// `omitted` is the list's own counter and is printed unchanged; entries skipped here are not added
// to it. A list of 30 items with omitted=4 prints "omitted=4" and its last 20 items.
void append_capped(std::string& body, std::string_view label, const CappedStrings& list) {
    body += fmt::format("{}: omitted={}\n", label, list.omitted);
    if (list.items.empty()) body += "  unavailable\n";
    for (const auto& item : newest(list.items, capped_items_shown)) body += fmt::format("  {}\n", item);
}

// Prints no line for an empty list, leaving it to the caller to say that nothing was found. Of 13
// markers the 4th to the 13th are shown, each with the label in front.
void append_marker_tail(std::string& body, std::string_view label, const std::vector<std::string>& markers) {
    for (const auto& marker : newest(markers, markers_shown)) body += fmt::format("  {}: {}\n", label, marker);
}

// The label is also the prefix of every sub-list and carries the indentation: "  child" leads to "
// child.steps: omitted=0". A missing attempt gives one line and none of the sub-lists.
void append_attempt_summary(std::string& body, std::string_view label, const std::optional<AttemptSummary>& attempt,
                            std::string_view source) {
    if (!attempt) {
        body += fmt::format("{}: unavailable\n", label);
        return;
    }
    std::vector<std::string> segments;
    for (const auto& path : attempt->log_segments) segments.push_back(utf8::lossy_path(path));
    body += fmt::format(
        "{}: source={} flow={} attempt_id={} group_id={} child_type={} started_at_ms={} ended_at_ms={} exit_status={} "
        "intentional_stop={} last_error={} log_segments={}\n",
        label, source, attempt->flow, attempt->attempt_id, attempt->repair_group_id.value_or("none"),
        attempt->child_type.value_or("none"), attempt->started_at_ms, opt_u64(attempt->ended_at_ms),
        or_unavailable(attempt->exit_status), attempt->intentional_stop, or_unavailable(attempt->last_error),
        joined(segments, ","));
    if (!attempt->elevation_packages.empty()) {
        body += fmt::format("{}.elevation_packages={}\n", label, joined(attempt->elevation_packages, ", "));
    }
    append_capped(body, fmt::format("{}.steps", label), attempt->steps);
    append_capped(body, fmt::format("{}.progress_details", label), attempt->progress_details);
    append_capped(body, fmt::format("{}.diag_markers", label), attempt->diag_markers);
}

// Depends only on its arguments, so render_report can call it twice with different counts and get
// the same text apart from that number.
std::string render_footer(const std::vector<std::string>& warnings, std::uint64_t count) {
    std::string footer = "\n== Collection warnings ==\n";
    for (std::size_t i = 0; i < warnings.size() && i < warnings_shown; ++i)
        footer += fmt::format("- {}\n", warnings[i]);
    // The tail is summed up in one line, so 130 warnings give 100 entries and "omitted 30
    // additional warnings"; exactly 100 give no such line.
    if (warnings.size() > warnings_shown) {
        footer += fmt::format("- omitted {} additional warnings\n", warnings.size() - warnings_shown);
    }
    if (warnings.empty()) footer += "none\n";
    footer += "\n== Redaction/omission summary ==\n";
    footer += fmt::format("redaction_replacements={}\n", count);
    // This and the lines below are fixed text. Nothing ties them to the pipeline or the limits in
    // force, so they must be edited by hand when either changes.
    footer +=
        "redaction_scope=ANSI, private keys, URL credentials, auth headers, cookies, token patterns, "
        "assignment-style secrets, lumora/home paths, emails\n";
    footer +=
        "report_bounds=log sections <=1000 lines/200KiB each; backend session logs <=400 lines/64KiB each; "
        "total clipboard text <=1MiB\n";
    footer += "known_v1_gap=elevated apt helper may buffer subprocess output before diagnostics caps it\n";
    footer +=
        "known_v1_gap=normal install elevation resume is linked in same-run state/report history; disk fallback "
        "conservatively includes recent install attempts but has no explicit install_group_id in V1\n";
    return footer;
}

std::string render_report(const RunHistory& history, const FrontendSupportSnapshot& frontend,
                          const std::optional<BackendHealthSection>& health, const ReportOptions& options) {
    // lumora_home decides where logs are read, and options.redaction which paths are replaced;
    // setting one does not change the other. value_or evaluates its argument first, so
    // lumora_dir() and current_redaction_paths() run even when the options supply a value.
    const fs::path lumora = options.lumora_home.value_or(lumora_dir());
    const RedactionPaths paths = options.redaction.value_or(current_redaction_paths());
    const std::uint64_t now = options.clock ? options.clock() : unix_millis();

    std::string body;
    std::vector<std::string> warnings;
    // Replacements made while the tails were read (cut key blocks) count
    // with those of the redaction.
    std::uint64_t count = 0;
    append_header(body, history, lumora, now);
    append_frontend(body, frontend);
    append_preflight(body, history.preflight);
    append_flows(body, history);
    append_backend(body, history, health);
    append_device_signals(body, history, health);
    append_log_tails(body, history, lumora, warnings, count);
    if (health && health->warning)
        warnings.push_back(fmt::format("backend /api/health unavailable: {}", *health->warning));

    // Redaction precedes the size cut below on purpose: a cut through a token or path could leave
    // a piece that its pattern no longer matches.
    const std::string redacted = redact_text(body, count, paths);
    (void)redact_text(render_footer(warnings, count), count, paths);
    // The footer prints a count that includes its own replacements, hence two renders. With 7
    // replacements so far and 2 in the warnings, the first render only raises `count` to 9 and its
    // text is dropped; the second prints 9, and its own 2 go to `discarded` so that they are not
    // counted twice.
    std::uint64_t discarded = 0;
    const std::string footer = redact_text(render_footer(warnings, count), discarded, paths);

    if (redacted.size() + footer.size() <= report_budget_bytes) return redacted + footer;
    // Only the body is shortened; the marker and footer are kept whole. With a budget of 1000, a
    // footer of 200 and a marker of 50, the body may keep 750 bytes. The comparison keeps the
    // unsigned subtraction from wrapping when the two alone exceed the budget.
    const std::size_t reserved = footer.size() + report_truncation_marker.size();
    const std::size_t keep = reserved < report_budget_bytes ? report_budget_bytes - reserved : 0;
    std::string report(utf8::prefix(redacted, keep));
    report += report_truncation_marker;
    report += footer;
    return report;
}

// Picks the port by how firmly it is known: the caller's validated one, then the one the backend
// reported, then the one it was asked to use. The result is empty when there is no backend record
// or it holds no port.
std::optional<std::uint16_t> health_port(std::optional<std::uint16_t> validated, const RunHistory& history) {
    if (validated) return validated;
    if (!history.backend) return std::nullopt;
    if (history.backend->reported_port) return history.backend->reported_port;
    return history.backend->requested_port;
}

// Reports every failure through section.warning instead of returning an error. The port is set
// first, so it is present on each return path, and `fields` is filled only after the whole answer
// has parsed.
BackendHealthSection collect_backend_health(std::uint16_t port, const HealthProbeOptions& options) {
    BackendHealthSection section;
    section.port = port;
    std::string body;
    bool too_large = false;
    http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/api/health", port);
    // The total limit covers connecting too, so both steps share one `limit` and do not add up to
    // twice that time.
    request.connect_timeout = options.limit;
    request.total_timeout = options.limit;
    request.loopback_only = true;
    request.on_body = [&](std::string_view chunk) -> Status {
        // Checked before appending, so `body` never grows past the limit: with a limit of 100 and
        // 80 bytes held, a chunk of 20 is taken and one of 21 is refused.
        if (body.size() + chunk.size() > options.max_body_bytes) {
            too_large = true;
            return fail(fmt::format("the answer is larger than {} bytes", options.max_body_bytes));
        }
        body.append(chunk);
        return {};
    };
    auto answer = http::perform(request);
    if (!answer) {
        // Once the body has begun, the request was answered: what failed is
        // the reading of the answer.
        const bool answered = too_large || !body.empty();
        // too_large is needed beside the body test because a first chunk over the limit is refused
        // while `body` is still empty, although an answer had begun.
        section.warning = fmt::format("health {} unavailable: {}", answered ? "json" : "request", answer.error().text);
        return section;
    }
    auto json = json::parse_strict(body);
    if (!json) {
        section.warning = fmt::format("health json unavailable: {}", json.error());
        return section;
    }
    // Valid JSON of another kind, such as a list, is not treated as a failure: the section comes
    // back with neither fields nor a warning.
    if (!json->is_object()) return section;
    // Fields take the order of health_kept_keys, whatever order the backend sent; absent keys are
    // skipped and unlisted ones are dropped.
    for (std::string_view key : health_kept_keys) {
        if (const auto found = json->find(key); found != json->end()) {
            section.fields.emplace_back(std::string(key), selected_json_value(*found));
        }
    }
    return section;
}

// The text to show when the normal report could not be made. The failure message may quote paths
// or secrets, so it goes through the same redaction, with the current process's paths; the count
// is dropped because there is no footer to print it.
std::string degraded_report(std::string_view failure) {
    std::uint64_t discarded = 0;
    return redact_text(fmt::format("VIRETH LUMORA SUPPORT DIAGNOSTICS (DEGRADED NATIVE SHELL TEXT)\n"
                                   "collection_warning=report task failed: {}\n",
                                   failure),
                       discarded);
}

}  // namespace quon_lumora::diagnostics
