// The managed install probe: can the installed backend tool serve this
// desktop application? Finds the tool, checks that a managed context can be
// built for it, runs its help output as a usability check, then learns its
// desktop capabilities from the tool itself or from a capability cache that
// is trusted only while a fingerprint of the install is unchanged.
//
// Every call blocks its thread (file reads, short tool children); the
// launch-state decision runs it on the blocking pool.
#pragma once

#include "backend/managed_cli.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_lumora::ownership::preflight::managed {

struct ManagedProbe {
    enum class Kind { Missing, Ready, Stale, Unavailable };
    Kind kind = Kind::Missing;
    std::optional<std::filesystem::path> bin;  // Ready, Stale
    std::string reason;                        // Stale, Unavailable
    // Stale (or Missing) while the runtime lock was held (an install or an
    // update at work): what failed may mend itself, so no repair is offered.
    bool runtime_lock_busy = false;
    // Stale or Missing while the runtime lock was held and by no guard of
    // this process: the install is being changed by another process.
    bool runtime_lock_held_elsewhere = false;

    static ManagedProbe missing() { return {Kind::Missing, std::nullopt, {}}; }
    static ManagedProbe ready(std::filesystem::path bin) { return {Kind::Ready, std::move(bin), {}}; }
    static ManagedProbe stale(std::filesystem::path bin, std::string reason) {
        return {Kind::Stale, std::move(bin), std::move(reason)};
    }
    static ManagedProbe unavailable(std::string reason) { return {Kind::Unavailable, std::nullopt, std::move(reason)}; }

    // The reason of Stale or Unavailable; none otherwise.
    std::optional<std::string> managed_reason() const;
    bool operator==(const ManagedProbe&) const = default;
};

// `Missing`, `Ready { bin: "/x" }`, `Stale { bin: "/x", reason: "r" }`.
std::string debug_string(const ManagedProbe& probe);

// What "lumora desktop-capabilities --json" prints. Absent and null both
// mean "not reported".
struct DesktopCapability {
    std::optional<std::uint16_t> desktop_protocol_version;
    std::optional<std::uint16_t> desktop_manageability_version;
    std::optional<bool> supports_api_only;
    std::optional<bool> supports_provision_desktop_auth;
    std::optional<bool> supports_desktop_backend_ownership;
    std::optional<std::string> desktop_auth_stale_reason;
    std::optional<bool> lumora_install_ok;
    std::optional<std::string> lumora_install_reason;
    std::optional<std::string> version;

    bool operator==(const DesktopCapability&) const = default;
};

// One JSON object, whitespace around it allowed; a listed key of another
// type, a repeated key or any other text makes it unreadable.
Result<DesktopCapability> parse_desktop_capability(std::string_view text);

// The cache is keyed on this; the fields carry the cache's key names.
struct ManagedBinFingerprint {
    std::string bin_path;
    std::uint64_t bin_size = 0;
    std::uint64_t bin_mtime_ms = 0;
    std::optional<std::string> lumora_root_id;
    std::optional<std::string> marker_path;
    std::optional<std::uint64_t> marker_size;
    std::optional<std::uint64_t> marker_mtime_ms;  // a hash, not a time

    bool operator==(const ManagedBinFingerprint&) const = default;
};

struct MarkerFingerprint {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    std::optional<std::uint64_t> content_hash;
};

inline constexpr std::uint16_t cache_schema = 3;
inline constexpr std::uint16_t current_desktop_protocol_version = 1;
inline constexpr std::uint16_t current_desktop_manageability_version = 2;
inline constexpr std::string_view capability_cache_file = "desktop_capability_cache.json";

inline constexpr std::string_view reason_working_directory = "working_directory_unavailable";
inline constexpr std::string_view reason_path_setting = "path_setting_unresolvable";
inline constexpr std::string_view reason_cli_unusable = "cli_unusable";
inline constexpr std::string_view reason_capability_probe_failed = "desktop_capability_probe_failed";
// The install is being changed by another process (the launch decision's
// reason for a probe made while one held the runtime lock).
inline constexpr std::string_view reason_install_busy = "managed_install_busy";

// The two tool children's limits; the defaults are the product's.
struct ManagedProbeTimings {
    std::chrono::milliseconds help_limit{10000};
    std::chrono::milliseconds capability_limit{10000};
};

ManagedProbe probe_managed_install(const ManagedProbeTimings& timings = {});
ManagedProbe probe_managed_bin(const std::filesystem::path& bin, const ManagedProbeTimings& timings = {});

// The help check: usable, or the managed-context error.
std::variant<bool, backend::ManagedContextError> run_cli_probe(const std::filesystem::path& bin,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit);

struct CapabilityProbeFailed {};
std::variant<DesktopCapability, CapabilityProbeFailed, backend::ManagedContextError> probe_cli_capability(
    const std::filesystem::path& bin, std::chrono::milliseconds limit);

std::optional<ManagedBinFingerprint> managed_bin_fingerprint(const std::filesystem::path& bin);
std::vector<std::filesystem::path> site_packages_dirs(const std::filesystem::path& root);
std::optional<std::uint64_t> modified_ms(const std::filesystem::path& path);

// 64-bit FNV-1a.
inline constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes);
std::uint64_t fnv1a_u64(std::uint64_t hash, std::uint64_t value);  // least significant byte first

std::optional<std::filesystem::path> capability_cache_path();
std::optional<DesktopCapability> read_cached_capability(const ManagedBinFingerprint& fingerprint);
// Never fails; a failed write is logged as a warning.
void write_cached_capability(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability);
// The cache file's text: pretty JSON, two spaces, no trailing newline.
std::string cache_to_json(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability);

std::optional<std::string> desktop_capability_stale_reason(const DesktopCapability& capability);
bool desktop_capability_ready(const DesktopCapability& capability);

std::optional<std::string> working_directory_reason();
std::string context_reason(const backend::ManagedContextError& error);
// "working_directory_unavailable" or "path_setting_unresolvable", alone or
// followed by ":" and more.
bool is_context_reason(std::string_view reason);

}  // namespace quon_lumora::ownership::preflight::managed
