// Native file intake: the page never holds a path. A path from a dialog, a
// drop or an artifact request is classified by the path policy, registered
// under a short-lived opaque token and answered as a `NativePathRef` (alone
// or inside a `NativeIntent`). Before every use of a token its path is
// classified again and compared with the registration. The state also keeps
// the drop grants and this run's lease secret.
#pragma once

#include "base/result.hpp"
#include "native_files/native_path_policy.hpp"
#include "ownership/native_backend_lease.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quon_lumora::platform {
class AppHandle;
}

namespace quon_lumora::native_files::native_intents {

using ownership::native_backend_lease::NativePathKind;
using ownership::native_backend_lease::NativePathLeaseResponse;
using ownership::native_backend_lease::NativePathOperation;
using ownership::native_backend_lease::NativePathSourceKind;
using native_files::native_path_policy::ClassifiedPath;
using native_files::native_path_policy::NativeArtifactKind;
using native_files::native_path_policy::PolicyRoots;

inline constexpr std::uint64_t token_lifetime_ms = 900'000;
inline constexpr std::uint64_t drop_grant_lifetime_ms = 120'000;

inline constexpr std::string_view main_window_only_text = "Native path commands are only available to the main window.";
inline constexpr std::string_view token_unavailable_text = "Native path token is unavailable or expired.";
inline constexpr std::string_view operation_refused_text = "Native path token does not allow this operation.";
inline constexpr std::string_view path_changed_text = "Native path changed after it was selected.";

// The rule that classified an entry and classifies it again before a use.
struct NativePathRule {
    enum class Kind { Artifact, Model, Dataset, Attachment };
    Kind kind = Kind::Attachment;
    NativeArtifactKind artifact = NativeArtifactKind::TrainingOutput;  // Artifact only
};

// The registry record behind a token: the classification plus the token,
// its expiry, where the path came from and the rule that re-validates it.
struct NativePathEntry : ClassifiedPath {
    std::string token;
    std::uint64_t expires_at_ms = 0;
    NativePathSourceKind source = NativePathSourceKind::Dialog;
    NativePathRule rule;
};

// The page's view of an entry.
struct NativePathRef {
    std::string token;
    NativePathKind kind = NativePathKind::Attachment;
    std::string display_label;
    std::vector<NativePathOperation> allowed_operations;
    std::uint64_t expires_at_ms = 0;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> modified_ms;
};

struct NativeIntent {
    std::string id;  // "intent_" + 48 hex digits
    NativePathKind kind = NativePathKind::Attachment;
    NativePathSourceKind source_kind = NativePathSourceKind::Dialog;
    NativePathRef path;
    std::string display_label;
};

using Json = nlohmann::ordered_json;
Json to_json(const NativePathRef& ref);
Json to_json(const NativeIntent& intent);
Json to_json(const std::vector<NativeIntent>& intents);
Json to_json(const NativePathLeaseResponse& response);

NativePathRef to_ref(const NativePathEntry& entry);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string portable_path_string(std::string_view path);

// Unix milliseconds; 0 before 1970.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_now_ms();

class NativeIntakeState {
public:
    // The clock and the protected folders are seams for tests; the defaults
    // are the system clock and the user's folders.
    explicit NativeIntakeState(Clock clock = system_now_ms, PolicyRoots roots = PolicyRoots::from_environment());

    // The 32-byte lease secret of this run, read-only for its whole life.
    const std::array<std::uint8_t, 32>& lease_secret() const { return lease_secret_; }
    const PolicyRoots& roots() const { return roots_; }
    std::uint64_t now_ms() const { return clock_(); }

    // Drop grants for the paths of one completed drop; a path that cannot
    // be resolved is skipped.
    void note_dropped_paths(const std::vector<std::filesystem::path>& paths);
    Result<bool> was_recently_dropped(std::string_view canonical_path);

    Result<NativePathEntry> insert_entry(ClassifiedPath classified, NativePathSourceKind source, NativePathRule rule);
    Result<NativeIntent> register_classified_path(ClassifiedPath classified, NativePathSourceKind source,
                                                  NativePathRule rule);
    Result<NativeIntent> register_model_path(std::string_view path, NativePathSourceKind source);
    // A copy of the live entry, when the token allows `operation`.
    Result<NativePathEntry> entry_for_operation(std::string_view token, NativePathOperation operation);
    // Takes every pending intent, oldest first.
    Result<std::vector<NativeIntent>> drain_intents();
    // A lease for a folder picked in the document-folder dialog; nothing is
    // registered.
    Result<NativePathLeaseResponse> sign_document_folder_path(std::string_view path);
    // Signs a lease for a registered entry and the requested operation.
    Result<NativePathLeaseResponse> sign_entry(const NativePathEntry& entry, NativePathOperation operation);

private:
    void prune_expired(std::uint64_t now);

    Clock clock_;
    PolicyRoots roots_;
    const std::array<std::uint8_t, 32> lease_secret_;
    std::mutex mutex_;  // guards the three below, held for map work only
    std::deque<NativeIntent> pending_;
    std::unordered_map<std::string, NativePathEntry> entries_;
    std::map<std::string, std::uint64_t> dropped_;
};

std::shared_ptr<NativeIntakeState> new_native_intake_state();

// Classifies the entry's path again with its rule and compares it with the
// registration (size, time and identity too, except for reveal and open).
Status validate_entry_path(const NativePathEntry& entry, NativePathOperation operation, const PolicyRoots& roots);

// The bodies of the token commands, after the main-window rule. `Opener`
// hands a local path to the desktop's default handler without waiting; the
// one `reveal_path_token` receives shows the item it is given in the file
// manager.
using Opener = std::function<Status(const std::filesystem::path&)>;
Status open_path_token(NativeIntakeState& state, std::string_view token, const Opener& open);
Status reveal_path_token(NativeIntakeState& state, std::string_view token, const Opener& open);
Result<NativePathRef> register_artifact_path(NativeIntakeState& state, NativeArtifactKind kind, std::string_view path);
Result<NativePathLeaseResponse> consume_native_path_token(NativeIntakeState& state, std::string_view token,
                                                          NativePathOperation operation);
Result<NativeIntent> register_native_dataset_path(NativeIntakeState& state, std::string_view path);
Result<NativeIntent> register_native_attachment_path(NativeIntakeState& state, std::string_view path);
Result<NativeIntent> register_native_model_path(NativeIntakeState& state, std::string_view path);

// --- pickers and inline attachment reads ------------------------------------

inline constexpr std::string_view dialog_closed_text = "Dialog closed";

// The answer of "pick_native_document_folder": a lease, never a path.
struct NativeDocumentFolderSelection {
    std::string token;  // the lease text
    std::string display_name;
};
Json to_json(const NativeDocumentFolderSelection& selection);

struct NativeAttachmentFile {
    std::string name;
    std::string mime_type;
    std::string base64;
};
Json to_json(const NativeAttachmentFile& file);

// The media type a file is read inline as, from its name; none for files
// that are not read inline.
std::optional<std::string> attachment_mime_type(std::string_view path);
// The same, with an audio-only 3GP recognised from its content.
std::optional<std::string> attachment_payload_mime_type(std::string_view path,
                                                        native_files::native_path_policy::ByteView bytes);
// The largest file read inline for that name and first media type.
std::uint64_t attachment_size_cap(std::string_view path, std::string_view mime_type);
inline constexpr std::uint64_t audio_payload_cap = 26'214'400;

// Reads the entry's file whole, under its cap, checked against the
// registration and the content sniffers.
Result<NativeAttachmentFile> read_attachment_payload(const NativePathEntry& entry);

// The command bodies, after the main-window rule. A cancelled dialog
// answers none.
Result<std::optional<NativeDocumentFolderSelection>> pick_native_document_folder(const platform::AppHandle& app,
                                                                                 NativeIntakeState& state);
Result<std::optional<std::string>> pick_hugging_face_cache_dir(const platform::AppHandle& app);
Result<std::optional<NativeIntent>> pick_native_model(const platform::AppHandle& app, NativeIntakeState& state);
Result<NativeAttachmentFile> read_native_attachment_file(const platform::AppHandle& app, NativeIntakeState& state,
                                                         std::string_view token);

}  // namespace quon_lumora::native_files::native_intents
