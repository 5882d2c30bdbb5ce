/*
 * Signs a short archive text with test keys and runs it through the updater's signature checks.
 * The helper verify() parses the key setting and the signature, checks the envelope and then the
 * archive, and stops at the first failure, so the error text tells which step refused. The
 * announced version goes only to the envelope step and the archive bytes only to the last one.
 * Signatures come in two kinds, prehashed over a digest and legacy over the whole archive, and
 * both have to verify.
 */
#include "install/desktop_updater_signature.hpp"

#include "base/encoding.hpp"
#include "main/app_config.hpp"
#include "support/release_channel.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::install::desktop_updater {
namespace {

using testing::ReleaseSigner;
using testing::trusted_comment_for;

// The version in this text plays no part: the checks read it from the signature's trusted comment.
const std::string archive = "archive bytes of release 2026.9.19";

// Parses, checks the envelope and the archive, as a download does.
Status verify(const std::string& key_setting, const std::string& signature_text, std::string_view bytes,
              std::string_view version = "2026.9.19") {
    auto key = parse_public_key(key_setting);
    if (!key) return fail(key.error());
    auto signature = parse_signature(signature_text);
    if (!signature) return fail(signature.error());
    // The envelope comes before the archive is hashed, so a wrong key or version is reported as
    // such and not as a mismatch of the bytes.
    if (auto envelope = check_signature_envelope(*key, *signature, version); !envelope) return envelope;
    ArchiveDigests digests;
    digests.update(bytes);
    // The digest is read only after finish() has closed it.
    digests.finish();
    const auto raw = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Both forms of the content are passed, because a prehashed signature covers the BLAKE2b
    // digest and a legacy one the raw bytes. The span only views the caller's bytes.
    return verify_archive_signature(*key, *signature, digests.blake2b(), raw);
}

// The tests' secret key is in the repository: the program never trusts its
// public half. A build without a release key refuses every release.
TEST(Signature, ConfiguredKeyIsNeverTheTestKey) {
    const auto signer = ReleaseSigner::test_key();
    EXPECT_NE(signer.public_key_setting(), main::updater_pubkey());
    auto key = parse_public_key(main::updater_pubkey());
    // Holds for both kinds of build: without a key, parsing must fail with the message that
    // updates are disabled; with one, the key must parse and differ from the test key.
    if (main::updater_pubkey().empty()) {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "This build has no update signing key; updates are disabled.");
    } else {
        EXPECT_EQ(main::updater_pubkey().size(), 152u);
        ASSERT_TRUE(key) << key.error();
        // The ids are compared as well as the settings, because the same key wrapped in another
        // comment line would give a different setting text.
        EXPECT_NE(key->key_id, signer.key_id());
    }
    auto test_key = parse_public_key(signer.public_key_setting());
    ASSERT_TRUE(test_key) << test_key.error();
    EXPECT_EQ(key_id_text(test_key->key_id), "1218F4F347CDAB22");
}

// The algorithm bytes are not signed: a prehashed signature turned into a
// legacy one must not make the updater hold a large archive in memory.
TEST(Signature, LegacySignaturesAreBoundedBeforeAnyRead) {
    const auto signer = ReleaseSigner::test_key();
    auto prehashed = parse_signature(signer.sign(archive, trusted_comment_for("2026.9.19"), true));
    auto legacy = parse_signature(signer.sign(archive, trusted_comment_for("2026.9.19"), false));
    ASSERT_TRUE(prehashed && legacy);
    // 600 MiB is far above the limit, yet a prehashed signature passes: the archive can be hashed
    // piece by piece and need not be held whole.
    EXPECT_TRUE(check_legacy_size(*prehashed, std::uint64_t{600} << 20, max_legacy_signed_bytes));
    EXPECT_TRUE(check_legacy_size(*legacy, max_legacy_signed_bytes, max_legacy_signed_bytes));
    // The limit itself is still allowed: 33554432 bytes pass, 33554433 do not.
    auto refused = check_legacy_size(*legacy, max_legacy_signed_bytes + 1, max_legacy_signed_bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The update's signature is a legacy one over the whole archive, which is accepted only "
              "for archives of at most 33554432 bytes.");
}

TEST(Signature, PrehashedAndLegacyBothVerify) {
    const auto signer = ReleaseSigner::test_key();
    const auto key = signer.public_key_setting();
    EXPECT_TRUE(verify(key, signer.sign(archive, trusted_comment_for("2026.9.19"), true), archive));
    EXPECT_TRUE(verify(key, signer.sign(archive, trusted_comment_for("2026.9.19"), false), archive));
}

TEST(Signature, FlippedArchiveByteIsRefused) {
    const auto signer = ReleaseSigner::test_key();
    for (bool prehashed : {true, false}) {
        auto flipped = archive;
        // A single changed bit is enough. The signature is untouched, so the envelope passes and
        // the refusal comes from the archive check.
        flipped[5] ^= 0x01;
        auto checked = verify(signer.public_key_setting(),
                              signer.sign(archive, trusted_comment_for("2026.9.19"), prehashed), flipped);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "The update's signature does not match the downloaded archive.");
    }
}

TEST(Signature, AnotherFilesSignatureIsRefused) {
    const auto signer = ReleaseSigner::test_key();
    // Right key and right version, but made over other bytes, so only the archive check can tell.
    const auto other = signer.sign("another release archive", trusted_comment_for("2026.9.19"));
    EXPECT_FALSE(verify(signer.public_key_setting(), other, archive));
}

TEST(Signature, FlippedTrustedCommentIsRefused) {
    const auto signer = ReleaseSigner::test_key();
    const auto comment = trusted_comment_for("2026.9.19");
    const auto digest_signature = signer.raw_sign(archive);
    // The global signature covers the 64 bytes of the first signature followed by the trusted
    // comment, which ties the comment to this archive. It is built by hand here so that the
    // comment can be changed without signing again.
    std::string global_input(reinterpret_cast<const char*>(digest_signature.data()), 64);
    global_input += comment;
    const auto global = signer.raw_sign(global_input);
    // Same signatures, the comment edited afterwards.
    auto edited = comment;
    edited.back() = '8';
    // "Ed" marks a legacy signature, which fits raw_sign() over the archive itself.
    const auto tampered = testing::encode_signature("Ed", signer.key_id(), digest_signature, edited, global);
    // The announced version is changed along with the comment, so that a version mismatch is not
    // what refuses it.
    auto checked = verify(signer.public_key_setting(), tampered, archive, "2026.9.18");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "The update's trusted comment is not signed by the trusted key.");
    // The untampered one passes.
    EXPECT_TRUE(verify(signer.public_key_setting(),
                       testing::encode_signature("Ed", signer.key_id(), digest_signature, comment, global), archive));
}

TEST(Signature, WrongKeyIdAndForeignKeyAreRefused) {
    const auto trusted = ReleaseSigner::test_key();
    auto other_id = ReleaseSigner::test_key();
    // The key pair stays the same and only the id differs. Ids print with their last byte first,
    // so 1 to 8 reads 0807060504030201 in the message.
    other_id.set_key_id({1, 2, 3, 4, 5, 6, 7, 8});
    auto checked = verify(trusted.public_key_setting(), other_id.sign(archive, trusted_comment_for("2026.9.19")),
                          archive);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              "The update is signed with key 0807060504030201, not with the trusted key 1218F4F347CDAB22.");

    // A stranger's key that claims the trusted key id.
    const auto stranger = ReleaseSigner::generate(trusted.key_id());
    EXPECT_FALSE(
        verify(trusted.public_key_setting(), stranger.sign(archive, trusted_comment_for("2026.9.19")), archive));
}

TEST(Signature, SignedVersionMustBeTheAnnouncedOne) {
    const auto signer = ReleaseSigner::test_key();
    // A genuine signature for an older release must not pass for the announced one, even though
    // key and bytes are right.
    const auto old = signer.sign(archive, trusted_comment_for("2026.9.1"));
    auto checked = verify(signer.public_key_setting(), old, archive, "2026.9.19");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "The update's signature is for version 2026.9.1, not for 2026.9.19.");
    auto unversioned = verify(signer.public_key_setting(), signer.sign(archive, "timestamp:1\tfile:x.tar.gz"), archive);
    ASSERT_FALSE(unversioned);
    EXPECT_EQ(unversioned.error(), "The update's signature names no version.");
}

TEST(Signature, MalformedKeySettingsAreRefused) {
    const auto good_setting = ReleaseSigner::test_key().public_key_setting();
    const auto good_text = encoding::base64_decode(good_setting);
    ASSERT_TRUE(good_text);
    std::string text(good_text->begin(), good_text->end());
    // Keeps the trailing newline, which is why one character is cut off before decoding below.
    const std::string key_line = text.substr(text.find('\n') + 1);
    std::string wrong_algorithm = text;
    const auto raw = encoding::base64_decode(key_line.substr(0, key_line.size() - 1));
    std::vector<std::uint8_t> altered(*raw);
    // Turns the key's algorithm mark "Ed" into "ED", which marks prehashed signatures and is not
    // valid in a key.
    altered[1] = 'D';
    wrong_algorithm = text.substr(0, text.find('\n') + 1) + encoding::base64_encode(altered) + "\n";

    EXPECT_EQ(parse_public_key("").error(), "This build has no update signing key; updates are disabled.");
    // A setting of white space only counts as no key, not as a malformed one.
    EXPECT_EQ(parse_public_key(" \n").error(), "This build has no update signing key; updates are disabled.");
    // In turn: no base64, no key line, a wrong first line, a wrong algorithm, a key that is too
    // short, and a setting cut to 151 characters, which is no multiple of four and so not complete
    // base64.
    const std::vector<std::string> settings = {
        "not base64 at all!",
        encoding::base64_encode(std::string_view("untrusted comment: x\n")),
        encoding::base64_encode(std::string_view("comment: x\n" + key_line)),
        encoding::base64_encode(wrong_algorithm),
        encoding::base64_encode(std::string_view("untrusted comment: x\nRWQ=\n")),
        good_setting.substr(0, 151),
    };
    for (const auto& setting : settings) {
        auto key = parse_public_key(setting);
        ASSERT_FALSE(key) << setting;
        EXPECT_TRUE(key.error().starts_with("The updater's public key setting is not a minisign public key"))
            << key.error();
    }
}

TEST(Signature, MalformedSignaturesAreRefused) {
    // Nothing at all, no base64, too few lines, and four lines that hold no signature data.
    const std::vector<std::string> texts = {"", "!!", encoding::base64_encode(std::string_view("one line\n")),
                                            encoding::base64_encode(std::string_view("a\nb\nc\nd\n"))};
    for (const auto& text : texts) EXPECT_FALSE(parse_signature(text)) << text;
}

}  // namespace
}  // namespace quon_lumora::install::desktop_updater
