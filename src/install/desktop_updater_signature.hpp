// Minisign signatures of release archives: the public key of the updater
// settings, the four-line signature text, the streaming digests of an
// archive and the checks that tie an archive to a key and a version.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quon_lumora::install::desktop_updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The setting: standard base64 of "untrusted comment: ...\n<key line>\n",
// where the key line is base64 of "Ed", the key id and the Ed25519 key. An
// empty setting is a build without a release key: every update is refused.
Result<PublicKey> parse_public_key(std::string_view setting);
inline constexpr std::string_view no_signing_key_text = "This build has no update signing key; updates are disabled.";

struct Signature {
    // "ED": over the BLAKE2b-512 digest of the archive; "Ed": over its bytes.
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The release entry's `signature`: standard base64 of the four-line text.
Result<Signature> parse_signature(std::string_view encoded);

// The key id as the minisign comment writes it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

// The "version:" field of a tab-separated trusted comment.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Key id, global signature over signature and trusted comment, and the
// version the trusted comment signs against the announced one. Runs before
// any byte of the archive is fetched.
Status check_signature_envelope(const PublicKey& key, const Signature& signature, std::string_view version);

// SHA-256 and BLAKE2b-512 of a stream of bytes, fed in chunks.
class ArchiveDigests {
public:
    ArchiveDigests();
    ~ArchiveDigests();
    ArchiveDigests(ArchiveDigests&&) noexcept;
    ArchiveDigests& operator=(ArchiveDigests&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) {
        update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // Ends both digests; call once.
    void finish();
    const std::string& sha256_hex() const { return sha256_hex_; }
    const std::array<std::uint8_t, 64>& blake2b() const { return blake2b_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string sha256_hex_;
    std::array<std::uint8_t, 64> blake2b_{};
};

// A legacy signature covers the archive's bytes, which must then be held in
// memory whole. Its algorithm bytes are outside the signed data, so anyone
// can turn a prehashed signature into a legacy one: the size is checked
// before a single byte is read for it.
inline constexpr std::uint64_t max_legacy_signed_bytes = std::uint64_t{32} << 20;
Status check_legacy_size(const Signature& signature, std::uint64_t size, std::uint64_t limit);

// The archive's own signature. A prehashed signature needs only the digest;
// a legacy one needs the bytes (`raw`, read by the caller only then).
Status verify_archive_signature(const PublicKey& key, const Signature& signature,
                                const std::array<std::uint8_t, 64>& blake2b,
                                std::optional<std::span<const std::uint8_t>> raw);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace quon_lumora::install::desktop_updater
