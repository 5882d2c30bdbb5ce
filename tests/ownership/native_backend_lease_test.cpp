/*
 * Checks the signed lease text, the JSON around it, the random tokens and the wire names of the
 * enums. A lease is two unpadded base64url halves joined by a dot: a compact JSON payload, then an
 * HMAC-SHA256 over the encoded text of the first half. The main test recomputes that HMAC with
 * OpenSSL and decodes the payload, so a change to the key order, the encoding or the lifetime
 * shows up here. It signs at a fixed time to get exact timestamps, while the test for absent facts
 * uses the real clock and compares differences.
 */
#include "ownership/native_backend_lease.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace quon_lumora::ownership::native_backend_lease {
namespace {

// Builds a load-model request whose four optional file facts are empty. Tests that need facts set
// them on the returned value, and the others rely on their being absent.
NativePathLeaseInput input_for(std::string path, std::string token) {
    NativePathLeaseInput input{
        .operation = NativePathOperation::LoadModel,
        .canonical_path = std::move(path),
        .path_kind = NativePathKind::Model,
        .path_type = NativePathType::File,
        .source_kind = NativePathSourceKind::Dialog,
        .token = std::move(token),
        .display_label = "model.gguf",
        .size_bytes = std::nullopt,
        .modified_ms = std::nullopt,
        .device_id = std::nullopt,
        .file_id = std::nullopt,
    };
    return input;
}

// Uses the same alphabet and lack of padding as the lease, so the result can be compared with the
// signature half directly.
std::string b64url(const unsigned char* data, size_t size) {
    return encoding::base64_encode(std::span<const std::uint8_t>(data, size), encoding::Alphabet::UrlSafe, false);
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return encoding::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

TEST(Lease, SignatureVerifiesWithAPlainHmacOverTheFirstHalf) {
    const auto secret = new_lease_secret();
    const auto token = random_token("path_");
    // Quotes, a backslash and a two-byte UTF-8 letter are the characters most likely to be altered
    // by JSON escaping.
    auto input = input_for("/Users/u/models/a \"quoted\" \\ caf\xc3\xa9.gguf", token);
    input.size_bytes = 1234;
    input.modified_ms = 1700000000000;
    input.device_id = "fd01";
    input.file_id = "abc";
    // The issue time is passed in, which makes the expiry predictable: 1,000,000 plus 120,000 ms
    // gives 1,120,000, expected both in the payload and in the response.
    auto response = sign_path_lease_at(secret, input, 1'000'000);
    ASSERT_TRUE(response) << response.error();

    const auto& lease = response->native_path_lease;
    ASSERT_EQ(std::count(lease.begin(), lease.end(), '.'), 1);
    // Padding and the two characters peculiar to standard base64 must be absent; "-" and "_" take
    // the place of "+" and "/".
    EXPECT_EQ(lease.find_first_of("=+/"), std::string::npos);
    const auto dot = lease.find('.');
    const auto first = lease.substr(0, dot);
    const auto second = lease.substr(dot + 1);
    // A SHA-256 MAC has 32 bytes, or 256 bits; at six bits a character that takes 43 characters
    // without padding.
    EXPECT_EQ(second.size(), 43u);

    // HMAC-SHA256 computed here, over the text of the first half.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    ASSERT_NE(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                   reinterpret_cast<const unsigned char*>(first.data()), first.size(), mac, &mac_length),
              nullptr);
    EXPECT_EQ(second, b64url(mac, mac_length));

    // A different secret does not verify it.
    auto other = secret;
    // Flipping a single bit of the key is enough to give an unrelated MAC.
    other[0] ^= 1;
    HMAC(EVP_sha256(), other.data(), static_cast<int>(other.size()),
         reinterpret_cast<const unsigned char*>(first.data()), first.size(), mac, &mac_length);
    EXPECT_NE(second, b64url(mac, mac_length));

    auto decoded = encoding::base64_decode(first, encoding::Alphabet::UrlSafe, false);
    ASSERT_TRUE(decoded);
    const std::string json_text(decoded->begin(), decoded->end());
    auto payload = json::parse_strict(json_text).value();
    // Dumping the parsed payload must give back the identical text, which rules out extra spaces
    // and shows that the parser keeps the keys in their written order. The key list checked next
    // depends on that order.
    EXPECT_EQ(json_text, payload.dump());  // compact, keys as written
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "operation", "canonical_path", "path_kind", "path_type",
                                              "source_kind", "token_id_hash", "issued_at_ms", "expires_at_ms", "nonce",
                                              "display_label", "size_bytes", "modified_ms", "device_id", "file_id"}));
    // The first 40 characters reach just into the third key: 13 for the version, 25 for the
    // operation and 2 for the opening of "canonical_path".
    EXPECT_EQ(json_text.substr(0, 40), R"({"version":1,"operation":"load-model","c)");
    EXPECT_EQ(payload["canonical_path"], input.canonical_path);   // byte for byte
    EXPECT_NE(json_text.find("caf\xc3\xa9"), std::string::npos);  // UTF-8, not \u escapes
    // The payload carries the SHA-256 of the token in lowercase hex, not the token itself.
    EXPECT_EQ(payload["token_id_hash"], sha256_hex(token));
    EXPECT_EQ(payload["issued_at_ms"], 1'000'000);
    EXPECT_EQ(payload["expires_at_ms"], 1'120'000);
    EXPECT_EQ(payload["nonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(payload["size_bytes"], 1234);
    EXPECT_EQ(payload["device_id"], "fd01");
    EXPECT_EQ(response->expires_at_ms, 1'120'000u);
    EXPECT_EQ(response->display_label, "model.gguf");
}

TEST(Lease, AbsentFactsAreNullAndNoncesDiffer) {
    const auto secret = new_lease_secret();
    // Both calls get equal input, so even two leases signed in the same millisecond have to differ
    // through their nonce.
    auto a = sign_path_lease(secret, input_for("/m", "path_x")).value();
    auto b = sign_path_lease(secret, input_for("/m", "path_x")).value();
    EXPECT_NE(a.native_path_lease, b.native_path_lease);
    auto payload_of = [](const std::string& lease) {
        auto bytes = encoding::base64_decode(lease.substr(0, lease.find('.')), encoding::Alphabet::UrlSafe, false);
        return json::parse_strict(std::string(bytes->begin(), bytes->end())).value();
    };
    auto pa = payload_of(a.native_path_lease);
    auto pb = payload_of(b.native_path_lease);
    EXPECT_NE(pa["nonce"], pb["nonce"]);
    for (const char* key : {"size_bytes", "modified_ms", "device_id", "file_id"}) {
        // Presence is asserted before null, so that a key left out of the payload cannot pass for
        // one written as null.
        ASSERT_TRUE(pa.contains(key)) << key;
        EXPECT_TRUE(pa[key].is_null()) << key;
    }
    // The clock is real here, so the lifetime is checked as a difference: 120,000 ms, or two
    // minutes.
    EXPECT_EQ(pa["expires_at_ms"].get<std::uint64_t>() - pa["issued_at_ms"].get<std::uint64_t>(), 120'000u);
}

TEST(Lease, ResponseJson) {
    // The fields are given in the order lease, label, expiry. The response uses camelCase keys,
    // unlike the snake_case payload, and the quotes in the label must be escaped.
    NativePathLeaseResponse response{"e.s", "Label \"x\"", 42};
    EXPECT_EQ(response_to_json(response), R"({"nativePathLease":"e.s","displayLabel":"Label \"x\"","expiresAtMs":42})");
}

TEST(Lease, TokensAndSecrets) {
    const auto path = random_token("path_");
    const auto intent = random_token("intent_");
    // The prefix counts towards the length: 5 plus 48 hex digits is 53, and 7 plus 48 is 55.
    EXPECT_EQ(path.size(), 53u);
    EXPECT_EQ(intent.size(), 55u);
    // The search starts after "path_", because the prefix contains letters that are not hex
    // digits.
    EXPECT_EQ(path.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_NE(random_token("path_"), path);
    EXPECT_NE(new_lease_secret(), new_lease_secret());
}

TEST(Lease, WireNames) {
    EXPECT_EQ(parse_operation("load-model"), NativePathOperation::LoadModel);
    EXPECT_EQ(parse_operation("open"), NativePathOperation::Open);
    // Matching is exact: another case, an underscore for the hyphen or an empty name gives no
    // operation.
    for (const char* bad : {"LOAD-MODEL", "load_model", "", "Load-model"}) EXPECT_FALSE(parse_operation(bad)) << bad;
    // Every listed name has to survive the trip through the enum and back, which keeps the list,
    // the parser and the writer in step.
    for (auto name : operation_names) EXPECT_EQ(wire_name(*parse_operation(name)), name);
    EXPECT_EQ(wire_name(NativePathKind::DocumentFolder), "document-folder");
    EXPECT_EQ(wire_name(NativePathSourceKind::FileAssociation), "file-association");
    EXPECT_EQ(wire_name(NativePathSourceKind::DeepLink), "deep-link");
    EXPECT_EQ(wire_name(NativePathType::Directory), "directory");
}

}  // namespace
}  // namespace quon_lumora::ownership::native_backend_lease
