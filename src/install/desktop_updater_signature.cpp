/*
 * Decodes minisign public keys and signatures and checks an archive against them with OpenSSL. Key
 * and signature are unwrapped from an outer base64, split into lines and tested for exact line and
 * byte counts before their fields are copied out. check_signature_envelope works from those two
 * values and the announced version alone; verify_archive_signature also needs the archive's
 * BLAKE2b digest or, for a legacy signature, its raw bytes. ArchiveDigests makes its two digests
 * in one pass: update per chunk, finish once, then read the results. Refused input comes back as
 * an error text.
 */
#include "install/desktop_updater_signature.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <ranges>
#include <vector>

namespace quon_lumora::install::desktop_updater {

// Outside the anonymous namespace: ArchiveDigests::State holds it.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a minisign text; a final line feed is optional.
std::vector<std::string_view> text_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\nb" and "a\nb\n" both
    // give two lines, as the loop ends when nothing follows a line feed; "a\n\n" gives "a" and an
    // empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return lines;
}

// White space around the base64 is trimmed first, so a value that ends in a line feed still
// decodes. `what` is the subject of the error sentence, which the callers put into their own.
Result<std::string> decode_outer(std::string_view encoded, std::string_view what) {
    auto bytes = encoding::base64_decode(text::trim_ascii(encoded));
    if (!bytes) return fail(fmt::format("{} is not standard base64", what));
    return std::string(bytes->begin(), bytes->end());
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A key OpenSSL does not load, a failed allocation and a mismatch all give false, so the caller
// cannot tell them apart.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing: the digest type stays null, and the message goes in whole
    // through the one-shot call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL answers 1 for a match and 0 or a negative number otherwise, so the comparison with 1
    // must stay; a plain truth test would accept errors.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view setting) {
    auto invalid = [](std::string_view why) {
        return fail(fmt::format("The updater's public key setting is not a minisign public key: {}.", why));
    };
    // Tested before decoding, so that a build without a key gets its own text instead of a
    // complaint about the format.
    if (text::trim_ascii(setting).empty()) return fail(std::string(no_signing_key_text));
    auto text = decode_outer(setting, "it");
    if (!text) return invalid(text.error());
    const auto lines = text_lines(*text);
    if (lines.size() != 2) return invalid("it must hold two lines");
    if (!lines[0].starts_with(untrusted_prefix)) return invalid("its first line is not an untrusted comment");
    auto key = encoding::base64_decode(lines[1]);
    // 2 algorithm bytes, 8 of key id and 32 of key make 42. The exact size keeps the copies below,
    // from offsets 2 and 10, inside the buffer.
    if (!key || key->size() != 42) return invalid("its key line does not hold 42 bytes of base64");
    if ((*key)[0] != 'E' || (*key)[1] != 'd') return invalid("its algorithm is not Ed25519");
    PublicKey parsed;
    std::memcpy(parsed.key_id.data(), key->data() + 2, 8);
    std::memcpy(parsed.key.data(), key->data() + 10, 32);
    return parsed;
}

Result<Signature> parse_signature(std::string_view encoded) {
    auto invalid = [](std::string_view why) {
        return fail(fmt::format("The update's signature is not a minisign signature: {}.", why));
    };
    auto text = decode_outer(encoded, "it");
    if (!text) return invalid(text.error());
    const auto lines = text_lines(*text);
    if (lines.size() != 4) return invalid("it must hold four lines");
    if (!lines[0].starts_with(untrusted_prefix)) return invalid("its first line is not an untrusted comment");
    auto signature = encoding::base64_decode(lines[1]);
    // 2 algorithm bytes, 8 of key id and 64 of signature make 74, which bounds the copies from
    // offsets 2 and 10.
    if (!signature || signature->size() != 74) return invalid("its signature line does not hold 74 bytes of base64");
    Signature parsed;
    if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
        parsed.prehashed = true;
    } else if ((*signature)[0] == 'E' && (*signature)[1] == 'd') {
        parsed.prehashed = false;
    } else {
        return invalid("its algorithm is neither ED nor Ed");
    }
    std::memcpy(parsed.key_id.data(), signature->data() + 2, 8);
    std::memcpy(parsed.signature.data(), signature->data() + 10, 64);
    if (!lines[2].starts_with(trusted_prefix)) return invalid("its third line is not a trusted comment");
    // The rest of the line is kept as it is, because check_signature_envelope feeds it to the
    // global signature; trimming it here could make that check fail.
    parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = encoding::base64_decode(lines[3]);
    if (!global || global->size() != 64) return invalid("its global signature does not hold 64 bytes of base64");
    std::memcpy(parsed.global_signature.data(), global->data(), 64);
    return parsed;
}

std::string key_id_text(const KeyId& id) {
    // Minisign shows the id as a little-endian number.
    std::string out;
    // The last byte comes first: an id of bytes 01 02 03 04 05 06 07 08 reads "0807060504030201".
    for (const unsigned char byte : std::views::reverse(id)) out += fmt::format("{:02X}", byte);
    return out;
}

// "timestamp:1\tversion:1.4.0" gives "1.4.0". The name must start its field, the first match wins,
// and "version:" with nothing after it gives an empty string, not nullopt.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view field = "version:";
    while (!trusted_comment.empty()) {
        const auto tab = trusted_comment.find('\t');
        const auto part = trusted_comment.substr(0, tab);
        if (part.starts_with(field)) return std::string(part.substr(field.size()));
        if (tab == std::string_view::npos) break;
        trusted_comment.remove_prefix(tab + 1);
    }
    return std::nullopt;
}

Status check_signature_envelope(const PublicKey& key, const Signature& signature, std::string_view version) {
    // Compared first, so that a signature made with another key is reported with both ids instead
    // of as a bad signature.
    if (signature.key_id != key.key_id) {
        return fail(fmt::format("The update is signed with key {}, not with the trusted key {}.",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    // The signed message is the 64 signature bytes followed directly by the comment, without its
    // prefix or a line feed.
    std::vector<std::uint8_t> signed_data(signature.signature.begin(), signature.signature.end());
    signed_data.insert(signed_data.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key, signature.global_signature, signed_data)) {
        return fail("The update's trusted comment is not signed by the trusted key.");
    }
    // The version is part of the signed data, so an old archive cannot be
    // offered under a new version number.
    const auto signed_for = signed_version(signature.trusted_comment);
    if (!signed_for) return fail("The update's signature names no version.");
    // Compared as text: "1.4" and "1.4.0" are different versions here.
    if (*signed_for != version) {
        return fail(fmt::format("The update's signature is for version {}, not for {}.", *signed_for, version));
    }
    return {};
}

// Keeps the OpenSSL types out of the header. unique_ptr needs the complete type to destroy it, so
// the destructor and the moves are defaulted below, not in the class.
struct ArchiveDigests::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha256{EVP_MD_CTX_new()};
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> blake2b{EVP_MD_CTX_new()};
};

ArchiveDigests::ArchiveDigests() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->sha256.get(), EVP_sha256(), nullptr);
    EVP_DigestInit_ex(state_->blake2b.get(), EVP_blake2b512(), nullptr);
}
ArchiveDigests::~ArchiveDigests() = default;
ArchiveDigests::ArchiveDigests(ArchiveDigests&&) noexcept = default;
ArchiveDigests& ArchiveDigests::operator=(ArchiveDigests&&) noexcept = default;

// A moved-from object has no state left and must not be fed or finished.
void ArchiveDigests::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(state_->sha256.get(), bytes.data(), bytes.size());
    EVP_DigestUpdate(state_->blake2b.get(), bytes.data(), bytes.size());
}

// Until this has run, sha256_hex() is empty and blake2b() is all zeros.
void ArchiveDigests::finish() {
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int sha_length = 0;
    EVP_DigestFinal_ex(state_->sha256.get(), sha, &sha_length);
    sha256_hex_ = encoding::hex_lower(std::span<const std::uint8_t>(sha, sha_length));
    unsigned int blake_length = 0;
    // BLAKE2b-512 writes 64 bytes, exactly the size of the member array.
    EVP_DigestFinal_ex(state_->blake2b.get(), blake2b_.data(), &blake_length);
}

Status check_legacy_size(const Signature& signature, std::uint64_t size, std::uint64_t limit) {
    // The limit itself is allowed: with a limit of 100, a legacy signature passes at 100 bytes and
    // is refused at 101.
    if (signature.prehashed || size <= limit) return {};
    return fail(
        fmt::format("The update's signature is a legacy one over the whole archive, which is accepted only "
                    "for archives of at most {} bytes.",
                    limit));
}

Status verify_archive_signature(const PublicKey& key, const Signature& signature,
                                const std::array<std::uint8_t, 64>& blake2b,
                                std::optional<std::span<const std::uint8_t>> raw) {
    // A legacy signature without `raw` counts as invalid and gets the same message as a mismatch.
    const bool valid = signature.prehashed ? ed25519_verify(key, signature.signature, blake2b)
                                           : raw && ed25519_verify(key, signature.signature, *raw);
    if (!valid) return fail("The update's signature does not match the downloaded archive.");
    return {};
}

std::string sha256_hex(std::string_view bytes) {
    ArchiveDigests digests;
    digests.update(bytes);
    digests.finish();
    return digests.sha256_hex();
}

}  // namespace quon_lumora::install::desktop_updater
