// Native path leases: short-lived signed statements that let the backend
// this run spawned work on one canonical path for one operation. The backend
// got the run's lease secret at launch and verifies the HMAC itself.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quon_lumora::ownership::native_backend_lease {

using LeaseSecret = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t lease_lifetime_ms = 120'000;

enum class NativePathOperation {
    ValidateModel,
    LoadModel,
    DatasetPreview,
    DatasetImport,
    Attach,
    LinkDocuments,
    Reveal,
    Open
};
enum class NativePathKind { Model, Dataset, Attachment, DocumentFolder, Artifact };
enum class NativePathType { File, Directory };
enum class NativePathSourceKind { Dialog, Drop, DeepLink, FileAssociation, Artifact };

// Wire names ("validate-model", "document-folder", "deep-link", ...).
std::string_view wire_name(NativePathOperation value);
std::string_view wire_name(NativePathKind value);
std::string_view wire_name(NativePathType value);
std::string_view wire_name(NativePathSourceKind value);

// Exact, case-sensitive wire names only.
std::optional<NativePathOperation> parse_operation(std::string_view name);

// The eight operation names in declaration order, for the IPC decoder.
inline constexpr std::array<std::string_view, 8> operation_names = {
    "validate-model", "load-model", "dataset-preview", "dataset-import", "attach", "link-documents", "reveal", "open",
};

struct NativePathLeaseInput {
    NativePathOperation operation;
    std::string canonical_path;
    NativePathKind path_kind;
    NativePathType path_type;
    NativePathSourceKind source_kind;
    std::string token;  // only its SHA-256 goes into the lease
    std::string display_label;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> modified_ms;
    std::optional<std::string> device_id;
    std::optional<std::string> file_id;
};

struct NativePathLeaseResponse {
    std::string native_path_lease;
    std::string display_label;
    std::uint64_t expires_at_ms = 0;
};

// {"nativePathLease","displayLabel","expiresAtMs"}, compact.
std::string response_to_json(const NativePathLeaseResponse& response);

// 32 bytes from the system's secure random source.
LeaseSecret new_lease_secret();
// The prefix and 48 lowercase hex characters from 24 random bytes.
std::string random_token(std::string_view prefix);

// base64url(payload) + "." + base64url(HMAC-SHA256(secret, first half)).
Result<NativePathLeaseResponse> sign_path_lease(std::span<const std::uint8_t> secret, NativePathLeaseInput input);
// The same with the signing time given (unix milliseconds), for tests.
Result<NativePathLeaseResponse> sign_path_lease_at(std::span<const std::uint8_t> secret, NativePathLeaseInput input,
                                                   std::uint64_t now_ms);

}  // namespace quon_lumora::ownership::native_backend_lease
