// The path policy every path from the page, a dialog or a drop passes before
// anything else is done with it: resolve it, refuse device and virtual file
// systems, symbolic links, special files and sensitive places, and classify
// the rest (model, dataset, attachment, document folder, artifact) with the
// operations each kind allows. Pure functions over the file system: no
// state, no lock, nothing written. Refusals are user-facing texts that the
// callers pass on unchanged.
#pragma once

#include "base/result.hpp"
#include "native_files/native_attachment_types.hpp"
#include "ownership/native_backend_lease.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::native_files::native_path_policy {

using ownership::native_backend_lease::NativePathKind;
using ownership::native_backend_lease::NativePathOperation;

// What the page may register with "register_artifact_path", each kind with
// its root inside the backend home.
enum class NativeArtifactKind { TrainingOutput, Export, DatasetUpload, RecipeArtifact, DiagnosticLog };

inline constexpr std::array<std::string_view, 5> artifact_kind_names = {"training-output", "export", "dataset-upload",
                                                                        "recipe-artifact", "diagnostic-log"};

std::string_view wire_name(NativeArtifactKind kind);
std::optional<NativeArtifactKind> parse_artifact_kind(std::string_view name);
// The root's folders below the backend home ("outputs", "assets/datasets/uploads", ...).
std::string_view artifact_root_below_backend_home(NativeArtifactKind kind);

// The policy's verdict on one path.
struct ClassifiedPath {
    std::string canonical_path;  // raw path bytes, every link resolved
    NativePathKind kind = NativePathKind::Artifact;
    bool is_dir = false;
    std::vector<NativePathOperation> allowed_operations;
    std::string display_label;                 // at most 160 characters, safe to show
    std::optional<std::uint64_t> size_bytes;   // absent for a directory
    std::optional<std::uint64_t> modified_ms;  // absent before 1970 or unreadable
    std::string device_id;                     // st_dev as unsigned 64-bit, lowercase hex
    std::string file_id;                       // st_ino, lowercase hex
};

// The per-user folders the policy protects. On Linux the data and
// configuration folders are the XDG ones.
struct PolicyRoots {
    std::optional<std::string> home;        // as the platform reports it, not resolved
    std::optional<std::string> data_dir;    // $XDG_DATA_HOME or ~/.local/share
    std::optional<std::string> config_dir;  // $XDG_CONFIG_HOME or ~/.config

    // From $HOME (else the user database) and the XDG variables.
    static PolicyRoots from_environment();
    // The same with `home` given (tests, a known home).
    static PolicyRoots for_home(std::optional<std::string> home);
};

// Device and virtual file systems, and NUL bytes; no system call is made.
Status reject_network_or_device_path(std::string_view path);

// The two below read a canonical path through one descriptor opened
// without following a link in any component (a link there is refused as a
// symbolic link), so what they answer belongs to the object the path names.
struct PathFingerprint {
    bool is_dir = false;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> modified_ms;
};
Result<PathFingerprint> refresh_path_fingerprint(const std::string& canonical_path);

struct PathIdentity {
    std::string device_id;
    std::string file_id;
};
Result<PathIdentity> stable_path_identity(const std::string& canonical_path);
// The rule every id is written with: lowercase hex, no prefix, no leading zeros.
std::string device_id_text(std::uint64_t device);
std::string file_id_text(std::uint64_t inode);
// Whole milliseconds since the epoch; none before 1970.
std::optional<std::uint64_t> unix_millis(std::int64_t seconds, std::int64_t nanoseconds);

// Control characters become spaces, bidirectional controls are dropped,
// white space is trimmed; "Selected path" when nothing is left; at most 160
// characters.
std::string sanitize_display_label(std::string_view text);

// The common step: kind "artifact" and ["reveal"] until a rule sets them.
Result<ClassifiedPath> classify_existing_path(std::string_view path);

Result<ClassifiedPath> classify_native_model_path(std::string_view path);
Result<ClassifiedPath> classify_native_dataset_path(std::string_view path);
Result<ClassifiedPath> classify_native_attachment_path(std::string_view path);
Result<ClassifiedPath> classify_native_document_folder(std::string_view path, const PolicyRoots& roots);
Result<ClassifiedPath> classify_artifact_path(NativeArtifactKind kind, std::string_view path, const PolicyRoots& roots);

// Whether `inner` is `outer` or lies inside it, whole components compared.
bool path_within(std::string_view inner, std::string_view outer);

}  // namespace quon_lumora::native_files::native_path_policy
