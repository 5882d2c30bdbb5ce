// The support report command: the interface's record, a copy of the run
// history and the backend's health answer, rendered on the blocking pool.
#include "backend/backend.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/state.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "platform/framework/runtime.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <limits>

namespace quon_lumora::main::ipc {

namespace {

using diagnostics::FrontendSupportSnapshot;

constexpr std::string_view snapshot_type = "struct FrontendSupportSnapshot";

Result<std::int64_t> decode_i64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(fmt::format("invalid value: integer `{}`, expected i64", v));
        }
        return static_cast<std::int64_t>(v);
    }
    return fail(fmt::format("invalid type: {}, expected i64", describe_unexpected(value)));
}

// One field of the record; absent and null are the same.
template <class T, class Decode>
Status decode_field(const Json* value, std::string_view key, std::optional<T>& into, Decode decode) {
    if (value == nullptr || value->is_null()) return {};
    auto decoded = decode(*value);
    if (!decoded) return fail(fmt::format("{} (field `{}`)", decoded.error(), key));
    into = std::move(*decoded);
    return {};
}

// The record as an object of optional keys, or as an array of its nine
// values in the order of the fields. Unknown keys are ignored; a repeated key
// never reaches here, as the request's reader refuses it.
Result<FrontendSupportSnapshot> decode_snapshot(const Json& value) {
    constexpr std::string_view keys[] = {
        "status",         "error", "currentStepIndex", "progressDetail", "elevationPackages",
        "lastUiLogLines", "flow",  "updatePhase",      "updateProgress"};
    std::array<const Json*, 9> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto found = value.find(std::string(keys[i]));
            if (found != value.end()) fields[i] = &*found;
        }
    } else if (value.is_array()) {
        if (value.size() != fields.size()) {
            return fail(fmt::format("invalid length {}, expected {} with 9 elements", value.size(), snapshot_type));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    } else {
        return fail(fmt::format("invalid type: {}, expected {}", describe_unexpected(value), snapshot_type));
    }
    const auto text = [](const Json& v) { return Decoder<std::string>::decode(v); };
    const auto texts = [](const Json& v) { return Decoder<std::vector<std::string>>::decode(v); };
    const auto any = [](const Json& v) -> Result<Json> { return v; };
    FrontendSupportSnapshot snapshot;
    Status status = decode_field(fields[0], keys[0], snapshot.status, text);
    if (status) status = decode_field(fields[1], keys[1], snapshot.error, text);
    if (status) status = decode_field(fields[2], keys[2], snapshot.current_step_index, decode_i64);
    if (status) status = decode_field(fields[3], keys[3], snapshot.progress_detail, text);
    if (status) status = decode_field(fields[4], keys[4], snapshot.elevation_packages, texts);
    if (status) status = decode_field(fields[5], keys[5], snapshot.last_ui_log_lines, texts);
    if (status) status = decode_field(fields[6], keys[6], snapshot.flow, text);
    if (status) status = decode_field(fields[7], keys[7], snapshot.update_phase, text);
    if (status) status = decode_field(fields[8], keys[8], snapshot.update_progress, any);
    QL_TRY(status);
    return snapshot;
}

// The validated port of the backend the shell holds, read under its lock
// only for that moment.
std::optional<std::uint16_t> held_backend_port(backend::BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    if (backend.handle) {
        if (auto port = backend.handle->port()) return port;
    }
    return backend.reported_port;
}

}  // namespace

IpcAnswer handle_collect_support_diagnostics(CommandCall& call) {
    QL_TRY_ASSIGN(auto found, call.find("snapshot"));
    if (found == nullptr) return fail(call.invalid("snapshot", call.missing_key("snapshot")));
    auto snapshot = decode_snapshot(*found);
    if (!snapshot) return fail(call.invalid("snapshot", snapshot.error()));

    const auto& app = call.app();
    auto history = std::make_shared<diagnostics::RunHistory>(
        diagnostics::clone_snapshot(*app.state<diagnostics::DiagnosticsSnapshot>()));
    std::optional<diagnostics::BackendHealthSection> health;
    if (auto port = diagnostics::health_port(held_backend_port(*app.state<backend::BackendProcess>()), *history)) {
        health = diagnostics::collect_backend_health(*port);
    }
    auto frontend = std::make_shared<FrontendSupportSnapshot>(std::move(*snapshot));
    std::string report;
    try {
        report = app.runtime().block_on(
            [history, frontend, health] { return diagnostics::render_report(*history, *frontend, health); });
    } catch (...) {
        // The task failed or could not start: only the two lines then.
        report = diagnostics::degraded_report(platform::describe_task_failure(std::current_exception()));
    }
    return answer_json(Json(std::move(report)));
}

}  // namespace quon_lumora::main::ipc
