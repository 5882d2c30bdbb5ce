// The owner identity of a spawned backend: the install root id (one per
// backend home, created once under a lock), the owner token (fresh per
// launch, handed to the child), and the owner file that records both with
// the pids, generation, ports and times, so that this run or a later one can
// prove which backend on a port is ours. Blocking file-system calls only.
#pragma once

#include "backend/owner_file.hpp"
#include "base/result.hpp"
#include "platform/posix/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::ownership::desktop_backend_owner {

// The owner file's record and its writing live with the backend record.
using backend::BackendOwnerState;
using backend::DesktopBackendMetadata;
using backend::metadata_from_json;
using backend::metadata_to_json;
using backend::remove_metadata_file;
using backend::write_private_file;

inline constexpr std::string_view owner_kind = "tauri";
inline constexpr std::string_view owner_token_env = "MORVANE_LUMORA_DESKTOP_OWNER_TOKEN";
inline constexpr std::string_view owner_kind_env = "MORVANE_LUMORA_DESKTOP_OWNER_KIND";
inline constexpr std::string_view owner_pid_env = "MORVANE_LUMORA_DESKTOP_OWNER_PID";

// Claimed before a spawn, consumed by `activate_owner` after it.
struct PendingBackendOwner {
    std::string token;  // 64 lowercase hex characters from 32 random bytes
    std::string lumora_root_id;
};

using OptionalHome = std::optional<std::filesystem::path>;

// "<home>/.morvane/lumora/run/desktop_backend.json"; none without a home.
std::optional<std::filesystem::path> metadata_path();
std::optional<std::filesystem::path> metadata_path(const OptionalHome& home);

// A fresh owner token and the install root id (created when missing).
Result<PendingBackendOwner> new_pending_owner();
Result<PendingBackendOwner> new_pending_owner(const OptionalHome& home);

// Sets the three owner variables on the child's environment.
void apply_owner_env(posix::SpawnOptions& command, const PendingBackendOwner& owner);

// Builds the metadata for the spawned child and writes the owner file.
Result<BackendOwnerState> activate_owner(PendingBackendOwner owner, std::uint16_t requested_port,
                                         std::uint64_t generation, std::uint32_t backend_pid);
Result<BackendOwnerState> activate_owner(PendingBackendOwner owner, std::uint16_t requested_port,
                                         std::uint64_t generation, std::uint32_t backend_pid, const OptionalHome& home);

// None when the file does not exist.
Result<std::optional<DesktopBackendMetadata>> read_metadata(const std::filesystem::path& path);
bool metadata_is_well_formed(const DesktopBackendMetadata& metadata);
// The backend an owner file names while it still runs: a well-formed file
// whose `backend_pid` is alive, no zombie, started no later than the file
// says (else the pid was reused) and runs this backend home's tool or
// interpreter. A launch must not overwrite such a file unless it holds that
// backend; any other file is stale and is replaced.
struct LiveRecordedBackend {
    std::uint32_t backend_pid = 0;
    std::uint16_t port = 0;     // the validated port, else the requested one
    std::uint32_t app_pid = 0;  // the shell that started it
};
std::optional<LiveRecordedBackend> live_recorded_backend();
std::optional<LiveRecordedBackend> live_recorded_backend(const OptionalHome& home);

// What can end such a backend's hold on the install.
enum class OrphanRemedy {
    // A new run's launch check proves it ours and adopts it.
    Reopen,
    // The shell that started it still runs; quitting it stops its backend.
    QuitOtherApp,
    // No run of this app can take it over (it does not prove itself ours
    // with this install's id, owner token and desktop secret).
    EndProcess,
    // The same, because no desktop secret exists.
    EndProcessWithoutSecret,
};

// The launch's refusal when it finds one.
std::string live_recorded_backend_text(const LiveRecordedBackend& backend, OrphanRemedy remedy);

// The model-hub endpoints recorded in the current owner file.
std::vector<std::string> recorded_hf_endpoints();
std::vector<std::string> recorded_hf_endpoints(const OptionalHome& home);

// The variable trimmed; none when unset, not valid UTF-8 or blank.
std::optional<std::string> non_empty_env(std::string_view name);

// False only when signal 0 fails with ESRCH.
bool pid_is_not_dead(std::uint32_t pid);

std::string sha256_hex(std::string_view text);

std::filesystem::path managed_lumora_root_id_path(const std::filesystem::path& home);

// The install root id at `path`; with `create`, made under the creation
// lock when missing or blank.
// The creation lock is waited for at most `lock_wait`; then a clear error.
inline constexpr std::chrono::milliseconds root_id_lock_wait{5000};
Result<std::optional<std::string>> ensure_lumora_root_id_at(const std::filesystem::path& path, bool create);
Result<std::optional<std::string>> ensure_lumora_root_id_at(const std::filesystem::path& path, bool create,
                                                            std::chrono::milliseconds lock_wait);
Result<std::optional<std::string>> read_lumora_root_id_file(const std::filesystem::path& path);
// The new id when this call published it; none when another file won.
Result<std::optional<std::string>> create_lumora_root_id_file(const std::filesystem::path& path);

// Never creates, locks or fails.
std::optional<std::string> read_expected_lumora_root_id();
std::optional<std::string> read_expected_lumora_root_id(const OptionalHome& home);

// The start-up step: creates the id only when the tool is installed.
Result<std::optional<std::string>> ensure_installed_lumora_root_id();
Result<std::optional<std::string>> ensure_installed_lumora_root_id(const OptionalHome& home);

}  // namespace quon_lumora::ownership::desktop_backend_owner
