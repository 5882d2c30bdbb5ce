// The desktop application's own update: check the configured endpoints for
// a newer signed release, download it into a verified prepared bundle in the
// backend home, and install it into the install folder.
//
// Lock order: `files_mutex` (the prepared bundle's files, held across their
// reads, hashing and writes) before `mutex` (the state, held only for short
// sections, never across I/O). The state lock never waits for hashing, so
// the main thread's bundle status answers at once.
#pragma once

#include "base/result.hpp"
#include "install/desktop_update_policy.hpp"
#include "install/desktop_updater_signature.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::install::desktop_updater {

using Json = nlohmann::ordered_json;

// What the last successful check found.
struct CheckedUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;  // RFC 3339
    std::optional<std::string> body;
    Json raw_json;
    std::string url;
    std::string signature;
};

struct DesktopUpdate {
    std::mutex files_mutex;
    std::mutex mutex;
    std::optional<CheckedUpdate> checked;
    std::optional<std::filesystem::path> prepared_bundle;
    bool downloading = false;
};

// The updater's settings: the application configuration's endpoints and
// public key, the build's update mode, and the seams tests replace.
struct UpdaterSettings {
    install::desktop_update_policy::DesktopUpdateMode mode = install::desktop_update_policy::DesktopUpdateMode::InApp;
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string current_version;
    std::string target = "linux-x86_64";
    // The backend home, where the prepared bundle lives.
    std::filesystem::path lumora_dir;
    // Where the program is installed; none: not updatable (the install says why).
    Result<std::filesystem::path> install_dir = fail("The install folder is not set.");
    std::optional<std::string> required_file;

    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds check_timeout{30'000};
    // A download fails once no byte has come for this long.
    std::chrono::milliseconds read_timeout{60'000};
    // ... and once it has averaged less than this many bytes a second over
    // `low_speed_time`: a channel that trickles a byte now and then cannot
    // hold the one download there may be for ever.
    std::uint32_t low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{60};
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
    // The largest archive a legacy signature (over the bytes) may cover.
    std::uint64_t max_legacy_archive_bytes = max_legacy_signed_bytes;
    std::uint64_t progress_step = 524'288;
    // Test seam: runs right before a prepared bundle is read and hashed.
    std::function<void()> before_bundle_verify;
};

inline constexpr std::string_view download_event = "desktop-update-download";

// What the self-update commands of a system package's build answer.
inline constexpr std::string_view package_manager_updates_text =
    "Vireth Lumora was installed by a system package: update it with the system's package manager.";

// Why this build does not update itself (the package manager's mode, no
// endpoint, no key), or none when it does.
std::optional<std::string_view> self_update_off_reason(const UpdaterSettings& settings);

// The prepared bundle's files in the backend home.
std::filesystem::path bundle_path(const std::filesystem::path& lumora_dir);
std::filesystem::path bundle_metadata_path(const std::filesystem::path& lumora_dir);
// The release signature kept beside the bundle, checked again before use.
std::filesystem::path bundle_signature_path(const std::filesystem::path& lumora_dir);

// "check_desktop_update": the `DesktopUpdateMetadata` of a newer release,
// or none.
Result<std::optional<Json>> check_desktop_update(DesktopUpdate& state, const UpdaterSettings& settings);

// "download_desktop_update": `emit` receives each `DesktopUpdateDownload`.
Status download_desktop_update(DesktopUpdate& state, const UpdaterSettings& settings,
                               const std::function<void(const Json&)>& emit);

// "install_desktop_update".
Status install_desktop_update(DesktopUpdate& state, const UpdaterSettings& settings);

// "desktop_update_bundle_status".
Json desktop_update_bundle_status(DesktopUpdate& state);

// --- the prepared bundle -----------------------------------------------------

// Writes `bytes` beside `path` in a new ".desktop-update-XXXXXX" file,
// syncs it and renames it over `path`.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Verifies the bundle for `version` (metadata, size, SHA-256 and the kept
// signature) and answers it opened at its start.
struct VerifiedBundle {
    int fd = -1;
    std::uint64_t size = 0;
    VerifiedBundle() = default;
    VerifiedBundle(VerifiedBundle&& other) noexcept;
    VerifiedBundle& operator=(VerifiedBundle&& other) noexcept;
    ~VerifiedBundle();
};
Result<VerifiedBundle> read_prepared_bundle(const std::filesystem::path& lumora_dir, std::string_view version,
                                            std::string_view pubkey,
                                            std::uint64_t max_legacy_bytes = max_legacy_signed_bytes);

// The bundle path when a valid bundle for `version` is on disk; otherwise
// its files are deleted.
std::optional<std::filesystem::path> rehydrate_prepared_bundle(
    const std::filesystem::path& lumora_dir, std::string_view version, std::string_view pubkey,
    std::uint64_t max_legacy_bytes = max_legacy_signed_bytes);

void discard_prepared_bundle(const std::filesystem::path& lumora_dir);

// Removes what killed runs left: the partial downloads and metadata files
// (".desktop-update-XXXXXX") entered in the backend home's record of work
// files, and the marked staging folders beside the install folder. A file or
// folder that a live run of any process still writes is kept, and so is
// every name this program did not make. Does nothing while the self-update
// is off. Runs at start, and before each check and install.
void remove_abandoned_work_files(const UpdaterSettings& settings);

}  // namespace quon_lumora::install::desktop_updater
