#include "backend/owner_file.hpp"

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace quon_lumora::backend {

namespace fs = std::filesystem;
using json::Json;

namespace {

template <class T>
Result<T> unsigned_field(const Json& object, std::string_view key, std::uint64_t max) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_number_unsigned() || it->template get<std::uint64_t>() > max)
        return fail(fmt::format("invalid value for `{}`: expected an unsigned integer up to {}", key, max));
    return static_cast<T>(it->template get<std::uint64_t>());
}

Result<std::string> string_field(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

}  // namespace

std::string metadata_to_json(const DesktopBackendMetadata& m) {
    Json object = Json::object();
    object["schema_version"] = m.schema_version;
    object["kind"] = m.kind;
    object["token"] = m.token;
    object["token_sha256"] = m.token_sha256;
    object["app_pid"] = m.app_pid;
    object["backend_pid"] = m.backend_pid;
    object["generation"] = m.generation;
    object["requested_port"] = m.requested_port;
    object["port"] = m.port ? Json(*m.port) : Json(nullptr);
    object["lumora_root_id"] = m.lumora_root_id;
    object["started_at_ms"] = m.started_at_ms;
    object["updated_at_ms"] = m.updated_at_ms;
    object["hf_endpoint"] = json::nullable(m.hf_endpoint);
    object["hf_datasets_server"] = json::nullable(m.hf_datasets_server);
    if (m.app_start_ticks) object["app_start_ticks"] = *m.app_start_ticks;
    if (m.backend_start_ticks) object["backend_start_ticks"] = *m.backend_start_ticks;
    return object.dump(2);
}

Result<DesktopBackendMetadata> metadata_from_json(std::string_view text) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(text));
    const Json& o = parsed;
    if (!o.is_object()) return fail("invalid type: expected an object");
    DesktopBackendMetadata m;
#define TRY_SET(field, expr)                    \
    do {                                        \
        auto value = (expr);                    \
        if (!value) return fail(value.error()); \
        m.field = std::move(*value);            \
    } while (0)
    TRY_SET(schema_version, unsigned_field<std::uint8_t>(o, "schema_version", 255));
    TRY_SET(kind, string_field(o, "kind"));
    TRY_SET(token, string_field(o, "token"));
    TRY_SET(token_sha256, string_field(o, "token_sha256"));
    TRY_SET(app_pid, unsigned_field<std::uint32_t>(o, "app_pid", UINT32_MAX));
    TRY_SET(backend_pid, unsigned_field<std::uint32_t>(o, "backend_pid", UINT32_MAX));
    TRY_SET(generation, unsigned_field<std::uint64_t>(o, "generation", UINT64_MAX));
    TRY_SET(requested_port, unsigned_field<std::uint16_t>(o, "requested_port", 65535));
    TRY_SET(port, json::optional_u16(o, "port"));
    TRY_SET(lumora_root_id, string_field(o, "lumora_root_id"));
    TRY_SET(started_at_ms, unsigned_field<std::uint64_t>(o, "started_at_ms", UINT64_MAX));
    TRY_SET(updated_at_ms, unsigned_field<std::uint64_t>(o, "updated_at_ms", UINT64_MAX));
    TRY_SET(hf_endpoint, json::optional_string(o, "hf_endpoint"));
    TRY_SET(hf_datasets_server, json::optional_string(o, "hf_datasets_server"));
    TRY_SET(app_start_ticks, json::optional_u64(o, "app_start_ticks"));
    TRY_SET(backend_start_ticks, json::optional_u64(o, "backend_start_ticks"));
#undef TRY_SET
    return m;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
    posix::WriteOptions options;
    options.mode = 0600;
    return posix::write_file_whole(path, bytes, options);
}

Status BackendOwnerState::write() const {
    if (!path.has_parent_path()) return fail("desktop owner metadata path has no parent");
    const auto dir = path.parent_path();
    // "run/" is never followed through a link: the owner file would land
    // wherever it points.
    QL_TRY(posix::ensure_directory(dir, 0700));
    posix::WriteOptions options;
    options.mode = 0600;
    options.temp_path = dir / fmt::format(".desktop_backend.{}.tmp", ::getpid());
    return posix::write_file_atomic(path, metadata_to_json(metadata), options);
}

void remove_metadata_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::warn("Could not remove desktop backend owner metadata at {}: {}", path.string(), posix::errno_text(errno));
}

}  // namespace quon_lumora::backend
