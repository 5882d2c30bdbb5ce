// The owner file "run/desktop_backend.json" as a record: what it holds,
// its text, and how it is published and removed. Proving whom a file names
// is ownership's work; the record lives here because the backend record
// holds one and rewrites its port.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::backend {

// Written with its 14 keys in this order, pretty-printed, nulls written;
// then the start ticks, each only when known (a file of an earlier version
// has none, and its readers ignore keys they do not know).
struct DesktopBackendMetadata {
    std::uint8_t schema_version = 1;
    std::string kind;
    std::string token;
    std::string token_sha256;
    std::uint32_t app_pid = 0;
    std::uint32_t backend_pid = 0;
    std::uint64_t generation = 0;
    std::uint16_t requested_port = 0;
    std::optional<std::uint16_t> port;
    std::string lumora_root_id;
    std::uint64_t started_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::optional<std::string> hf_endpoint;
    std::optional<std::string> hf_datasets_server;
    // The start ticks since boot of the shell and of the backend
    // ("app_start_ticks", "backend_start_ticks"): who runs on those pids
    // is judged by them, as a stepped wall clock moves `started_at_ms`
    // against the processes' start times.
    std::optional<std::uint64_t> app_start_ticks;
    std::optional<std::uint64_t> backend_start_ticks;

    bool operator==(const DesktopBackendMetadata&) const = default;
};

// The file's text: two-space indent, no newline after the closing brace.
std::string metadata_to_json(const DesktopBackendMetadata& metadata);
// Keys in any order, unknown keys ignored; a repeated key, a missing
// required key, a wrong type or range, or trailing text is an error.
Result<DesktopBackendMetadata> metadata_from_json(std::string_view text);

struct BackendOwnerState {
    std::filesystem::path path;
    DesktopBackendMetadata metadata;

    // Publishes the owner file: "run" made 0700, a private temporary file
    // ".desktop_backend.<pid>.tmp" synced and renamed over it, then 0600.
    Status write() const;
};

// Creates (0600) or truncates `path`, writes, syncs and closes it.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Never fails; a failure other than not-found is logged as a warning.
void remove_metadata_file(const std::filesystem::path& path);

// A backend proven ours on one port: the input of adoption.
struct VerifiedOwnedBackend {
    BackendOwnerState owner;
    std::optional<std::string> stale_reason;  // none: ready for use
    std::uint64_t generation = 0;             // the owner file's
    std::uint32_t backend_pid = 0;            // the owner file's
    std::uint16_t port = 0;
};

}  // namespace quon_lumora::backend
