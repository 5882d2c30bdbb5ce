/*
 * Builds a signed lease by writing the request as a JSON payload, encoding it as URL-safe base64
 * and appending an HMAC-SHA256 of the encoded text. The enum name tables supply the payload's
 * strings, and the caller's token goes in as a digest. No state is kept between calls: the caller
 * holds the secret and passes it to each signing.
 */
#include "ownership/native_backend_lease.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "diagnostics/records.hpp"
#include "platform/posix/random.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>


namespace quon_lumora::ownership::native_backend_lease {

namespace {

using Json = nlohmann::ordered_json;

using json::nullable;

}  // namespace

// The enumerator's value is the index, so operation_names must keep the enum's order:
// DatasetImport is 3 and gives "dataset-import".
std::string_view wire_name(NativePathOperation value) { return operation_names[static_cast<size_t>(value)]; }

std::string_view wire_name(NativePathKind value) {
    static constexpr std::string_view names[] = {"model", "dataset", "attachment", "document-folder", "artifact"};
    return names[static_cast<size_t>(value)];
}

std::string_view wire_name(NativePathType value) { return value == NativePathType::File ? "file" : "directory"; }

std::string_view wire_name(NativePathSourceKind value) {
    static constexpr std::string_view names[] = {"dialog", "drop", "deep-link", "file-association", "artifact"};
    return names[static_cast<size_t>(value)];
}

// The inverse of wire_name: the matching index becomes the enumerator, so "attach" at index 4
// gives Attach. An unknown or empty name gives nullopt.
std::optional<NativePathOperation> parse_operation(std::string_view name) {
    for (size_t i = 0; i < operation_names.size(); ++i)
        if (operation_names[i] == name) return static_cast<NativePathOperation>(i);
    return std::nullopt;
}


LeaseSecret new_lease_secret() {
    LeaseSecret secret{};
    posix::fill_random_or_abort(secret);
    return secret;
}

std::string random_token(std::string_view prefix) {
    std::array<std::uint8_t, 24> bytes{};
    posix::fill_random_or_abort(bytes);
    return std::string(prefix) + encoding::hex_lower(bytes);
}

std::string response_to_json(const NativePathLeaseResponse& response) {
    Json object = Json::object();
    object["nativePathLease"] = response.native_path_lease;
    object["displayLabel"] = response.display_label;
    object["expiresAtMs"] = response.expires_at_ms;
    return object.dump();
}

Result<NativePathLeaseResponse> sign_path_lease(std::span<const std::uint8_t> secret, NativePathLeaseInput input) {
    return sign_path_lease_at(secret, std::move(input), diagnostics::unix_millis());
}

Result<NativePathLeaseResponse> sign_path_lease_at(std::span<const std::uint8_t> secret, NativePathLeaseInput input,
                                                   std::uint64_t now_ms) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(input.token.data(), input.token.size(), digest, &digest_length, EVP_sha256(), nullptr);
    std::array<std::uint8_t, 16> nonce{};
    posix::fill_random_or_abort(nonce);
    // Both times derive from one now_ms, so signing at 1,000,000 expires at exactly 1,120,000.
    const std::uint64_t expires = now_ms + lease_lifetime_ms;

    // The ordered JSON type keeps insertion order, so the order of these assignments fixes the
    // signed text.
    Json payload = Json::object();
    payload["version"] = 1;
    payload["operation"] = wire_name(input.operation);
    payload["canonical_path"] = input.canonical_path;
    payload["path_kind"] = wire_name(input.path_kind);
    payload["path_type"] = wire_name(input.path_type);
    payload["source_kind"] = wire_name(input.source_kind);
    // Base64 hides nothing from a holder of the lease, so the token appears only as a hash: 32
    // bytes, 64 hex digits.
    payload["token_id_hash"] = encoding::hex_lower(std::span<const std::uint8_t>(digest, digest_length));
    payload["issued_at_ms"] = now_ms;
    payload["expires_at_ms"] = expires;
    payload["nonce"] = encoding::hex_lower(nonce);
    payload["display_label"] = input.display_label;
    payload["size_bytes"] = nullable(input.size_bytes);
    payload["modified_ms"] = nullable(input.modified_ms);
    payload["device_id"] = nullable(input.device_id);
    payload["file_id"] = nullable(input.file_id);

    std::string text;
    try {
        text = payload.dump();  // throws on a path or label that is not UTF-8
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The MAC covers this encoded text, not the JSON, so a verifier can check it before decoding
    // and needs no identical serialiser. The URL-safe alphabet has no dot, which leaves the
    // joining "." as an unambiguous separator.
    const auto encoded = encoding::base64_encode(text, encoding::Alphabet::UrlSafe, false);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac, &mac_length) == nullptr)
        return fail("could not sign the native path lease");
    const auto signature = encoding::base64_encode(std::span<const std::uint8_t>(mac, mac_length),
                                                   encoding::Alphabet::UrlSafe, false);
    // The label can be moved out here because the payload took its copy earlier.
    return NativePathLeaseResponse{encoded + "." + signature, std::move(input.display_label), expires};
}

}  // namespace quon_lumora::ownership::native_backend_lease
