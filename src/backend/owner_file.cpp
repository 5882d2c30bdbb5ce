/*
 * Turns the backend owner record into JSON text and back, and stores that text on disk. One field
 * table drives both directions, so writer and reader cannot drift apart. Publishing renders the
 * record, writes it to a temporary file in the target's directory and moves it into place, while
 * the plain writer fills its target directly. Removal treats an absent file as done.
 */
#include "backend/owner_file.hpp"

#include "base/json_fields.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <unistd.h>

namespace quon_lumora::backend {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A member without an entry here is neither written nor read back, so a new member of the record
// needs its line in this table.
constexpr auto owner_fields = json::fields<DesktopBackendMetadata>(
    json::field("schema_version", &DesktopBackendMetadata::schema_version, json::required_u8),
    json::field("kind", &DesktopBackendMetadata::kind, json::required_string),
    json::field("token", &DesktopBackendMetadata::token, json::required_string),
    json::field("token_sha256", &DesktopBackendMetadata::token_sha256, json::required_string),
    json::field("app_pid", &DesktopBackendMetadata::app_pid, json::required_u32),
    json::field("backend_pid", &DesktopBackendMetadata::backend_pid, json::required_u32),
    json::field("generation", &DesktopBackendMetadata::generation, json::required_u64),
    json::field("requested_port", &DesktopBackendMetadata::requested_port, json::required_u16),
    json::field("port", &DesktopBackendMetadata::port, json::optional_u16),
    json::field("lumora_root_id", &DesktopBackendMetadata::lumora_root_id, json::required_string),
    json::field("started_at_ms", &DesktopBackendMetadata::started_at_ms, json::required_u64),
    json::field("updated_at_ms", &DesktopBackendMetadata::updated_at_ms, json::required_u64),
    json::field("hf_endpoint", &DesktopBackendMetadata::hf_endpoint, json::optional_string),
    json::field("hf_datasets_server", &DesktopBackendMetadata::hf_datasets_server, json::optional_string),
    // Unknown to a file of an earlier version: left out rather than null.
    json::field("app_start_ticks", &DesktopBackendMetadata::app_start_ticks, json::optional_u64,
                json::WriteIfPresent{}),
    json::field("backend_start_ticks", &DesktopBackendMetadata::backend_start_ticks, json::optional_u64,
                json::WriteIfPresent{}));

}  // namespace

std::string metadata_to_json(const DesktopBackendMetadata& metadata) {
    return json::to_object(metadata, owner_fields).dump(2);
}

Result<DesktopBackendMetadata> metadata_from_json(std::string_view text) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(text));
    // An array or a bare number is valid JSON too, so the shape is checked before any field is
    // looked up.
    if (!parsed.is_object()) return fail("invalid type: expected an object");
    return json::from_object(parsed, owner_fields);
}

// Writes in place without a rename, so a reader that opens the file meanwhile can see it empty or
// cut short; the owner record takes the atomic write instead.
Status write_private_file(const fs::path& path, std::string_view bytes) {
    posix::WriteOptions options;
    options.mode = 0600;
    return posix::write_file_whole(path, bytes, options);
}

Status BackendOwnerState::write() const {
    // A bare file name has an empty parent, which would leave no directory to create or to hold
    // the temporary file.
    if (!path.has_parent_path()) return fail("desktop owner metadata path has no parent");
    const auto dir = path.parent_path();
    // "run/" is never followed through a link: the owner file would land
    // wherever it points.
    QL_TRY(posix::ensure_directory(dir, 0700));
    posix::WriteOptions options;
    options.mode = 0600;
    // Lies beside the target because a rename works only within one file system. The pid keeps two
    // processes apart: process 4321 uses ".desktop_backend.4321.tmp".
    options.temp_path = dir / fmt::format(".desktop_backend.{}.tmp", ::getpid());
    return posix::write_file_atomic(path, metadata_to_json(metadata), options);
}

void remove_metadata_file(const fs::path& path) {
    // ENOENT is already the wanted end state, so removing twice stays silent.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::warn("Could not remove desktop backend owner metadata at {}: {}", path.string(), posix::errno_text(errno));
}

}  // namespace quon_lumora::backend
