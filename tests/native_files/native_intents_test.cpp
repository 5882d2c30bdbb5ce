// The token registry with an injected clock: expiry, re-validation against
// the registration, drop grants, leases checked with a separate HMAC, and
// the inline attachment read at its caps.
#include "native_files/native_intents.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>

namespace quon_lumora::native_files::native_intents {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Op = NativePathOperation;

// Exercises the path registry in process, with a clock the tests set by hand and openers that
// record or fail instead of launching anything. A registration checks a path and returns a token;
// later calls check the token's age, its allowed operations and the file on disk before they sign
// a lease or call the opener. Datasets and attachments need a recent drop first, models and
// artifacts do not, and document folders are signed without being registered. Attachment reads add
// a second check on the opened file, content sniffing and size caps. Registry, clock and opened
// list live as long as one test, so registrations and time changes carry over from step to step.
constexpr std::uint64_t start_ms = 1'800'000'000'000;

class Intake : public ::testing::Test {
protected:
    TempDir tree{"ql-intake"};
    // Shared with the clock lambda in state, so now->store takes effect on the registry's next
    // look at the time.
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(start_ms);
    // Needs tree and now to be built already, so it must stay below both. The lambda holds its own
    // copy of the pointer.
    NativeIntakeState state{[clock = now] { return clock->load(); }, roots_for(tree)};
    std::vector<fs::path> opened;
    // Notes the path it was handed and reports success, so a test can check both whether and with
    // what it was called.
    Opener record = [this](const fs::path& path) -> Status {
        opened.push_back(path);
        return {};
    };

    // Static because it runs while the fixture's members are still being initialised. It sets the
    // home path without creating the folder; tests that need it make it themselves.
    static PolicyRoots roots_for(const TempDir& dir) {
        PolicyRoots roots;
        roots.home = (dir / "home").string();
        return roots;
    }

    // Folds success into the text ok, so one EXPECT_EQ covers both outcomes and prints the real
    // error on a mismatch.
    std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }
};

TEST_F(Intake, TokensExpireAtExactlyNineHundredSecondsWithoutAPrune) {
    write_text(tree / "m.gguf", "GGUF");
    auto intent = register_native_model_path(state, (tree / "m.gguf").string());
    ASSERT_TRUE(intent) << intent.error();
    const auto& token = intent->path.token;
    // Five characters for the prefix and 48 hex digits, which encode 24 bytes: 5 + 48 = 53.
    EXPECT_EQ(token.size(), 53u);
    EXPECT_TRUE(token.starts_with("path_"));
    // The search starts at position 5, just past the prefix, whose letters p, t and h are not hex
    // digits.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_TRUE(intent->id.starts_with("intent_"));
    EXPECT_EQ(intent->source_kind, NativePathSourceKind::Drop) << "no drop grant is needed, the intent still says drop";
    EXPECT_EQ(intent->path.expires_at_ms, start_ms + 900'000);

    // The expiry time itself is already too late: a token is good at 899,999 ms after registration
    // and gone at 900,000.
    now->store(start_ms + 899'999);
    EXPECT_EQ(error_of(consume_native_path_token(state, token, Op::LoadModel)), "ok");
    now->store(start_ms + 900'000);
    // The lease granted one millisecond earlier did not extend the token's life.
    EXPECT_EQ(error_of(consume_native_path_token(state, token, Op::LoadModel)), token_unavailable_text);
    EXPECT_EQ(error_of(reveal_path_token(state, token, record)), token_unavailable_text);
}

TEST_F(Intake, EveryRegistrationIsANewTokenAndUseNeverConsumesIt) {
    write_text(tree / "m.gguf", "GGUF");
    auto first = register_native_model_path(state, (tree / "m.gguf").string()).value();
    auto second = register_native_model_path(state, (tree / "m.gguf").string()).value();
    EXPECT_NE(first.path.token, second.path.token);
    EXPECT_NE(first.id, second.id);
    // Uses both tokens by turns over three rounds, so a second registration of the same file does
    // not displace the first.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(consume_native_path_token(state, first.path.token, Op::ValidateModel));
        EXPECT_TRUE(consume_native_path_token(state, second.path.token, Op::LoadModel));
    }
    EXPECT_EQ(error_of(consume_native_path_token(state, first.path.token, Op::Attach)), operation_refused_text);
    // A made-up token gets the same answer as a real one, so the operation is judged before the
    // token is looked up.
    EXPECT_EQ(error_of(consume_native_path_token(state, "unknown", Op::Reveal)),
              "Reveal/Open do not use backend path grants.");
    EXPECT_EQ(error_of(consume_native_path_token(state, first.path.token, Op::Open)),
              "Reveal/Open do not use backend path grants.");
    // Model tokens do not allow open, so the opener is never reached.
    EXPECT_EQ(error_of(open_path_token(state, first.path.token, record)), operation_refused_text);
}

TEST_F(Intake, AFileChangedAfterSelectionIsRefusedForLeasesButStillRevealed) {
    write_text(tree / "m.gguf", "GGUF");
    auto intent = register_native_model_path(state, (tree / "m.gguf").string()).value();
    // Same content, a new modification time.
    timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "m.gguf").c_str(), times, 0), 0);
    // Size and content are unchanged, so the modification time alone is enough to refuse the
    // lease.
    EXPECT_EQ(error_of(consume_native_path_token(state, intent.path.token, Op::LoadModel)), path_changed_text);
    // Revealing hands out no content, and it does not compare the modification time.
    EXPECT_EQ(error_of(reveal_path_token(state, intent.path.token, record)), "ok");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], tree / "m.gguf") << "the revealer is handed the file itself";

    // Replaced by a directory of the same name.
    fs::remove(tree / "m.gguf");
    fs::create_directory(tree / "m.gguf");
    // Reveal still checks what kind of thing the path is: a directory is refused even though its
    // name ends in .gguf.
    EXPECT_EQ(error_of(reveal_path_token(state, intent.path.token, record)),
              "Only GGUF model files are supported for native model intake.");
}

TEST_F(Intake, AFileSwappedForAnotherWithTheSameSizeAndTimeIsRefused) {
    write_text(tree / "m.gguf", "GGUF");
    auto intent = register_native_model_path(state, (tree / "m.gguf").string()).value();
    struct stat before {};
    ASSERT_EQ(::stat((tree / "m.gguf").c_str(), &before), 0);
    // Four bytes like the original, so size cannot tell the two apart.
    write_text(tree / "other.gguf", "FUGG");
    // Copies both times from the original at full precision, which leaves the file's identity as
    // the difference to detect.
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "other.gguf").c_str(), times, 0), 0);
    // Both files existed side by side, so their inodes differ, and the rename puts the second
    // inode under the registered name.
    fs::rename(tree / "other.gguf", tree / "m.gguf");
    EXPECT_EQ(error_of(consume_native_path_token(state, intent.path.token, Op::LoadModel)), path_changed_text);
}

TEST_F(Intake, DropGrantsLastTwoMinutesAndServeSeveralRegistrations) {
    write_text(tree / "set.csv", "a,b\n");
    const auto path = (tree / "set.csv").string();
    // The file exists but has not been dropped, so both kinds that need a drop refuse it.
    EXPECT_EQ(error_of(register_native_dataset_path(state, path)),
              "Datasets must come from a file dropped on the window.");
    EXPECT_EQ(error_of(register_native_attachment_path(state, path)),
              "Attachments must come from a file dropped on the window.");

    // Dropped through a linked folder: the grant is for the canonical path.
    fs::create_directory_symlink(tree.path(), tree / "via");
    // The missing file and the name with an embedded NUL must not spoil the grant for the good
    // one. The explicit length of 8 keeps the text after the NUL, which a plain C string would cut
    // off.
    state.note_dropped_paths({tree / "via" / "set.csv", tree / "gone.csv", fs::path(std::string("bad\0.csv", 8))});
    // Grants use the same kind of boundary as tokens: valid at 119,999 ms after the drop, gone at
    // 120,000.
    now->store(start_ms + 119'999);
    auto first = register_native_dataset_path(state, path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->kind, NativePathKind::Dataset);
    EXPECT_EQ(first->source_kind, NativePathSourceKind::Drop);
    // The same grant serves again and for another kind, so registering does not use it up.
    EXPECT_TRUE(register_native_attachment_path(state, path));
    now->store(start_ms + 120'000);
    EXPECT_EQ(error_of(register_native_dataset_path(state, path)),
              "Datasets must come from a file dropped on the window.");
    EXPECT_EQ(state.was_recently_dropped((tree / "gone.csv").string()).value(), false);
}

TEST_F(Intake, DrainAnswersAnEmptyListEveryTime) {
    // Compares the serialised text, so an empty list has to come out as an array and not as null.
    EXPECT_EQ(to_json(state.drain_intents().value()).dump(), "[]");
    EXPECT_EQ(to_json(state.drain_intents().value()).dump(), "[]");
}

TEST_F(Intake, ArtifactRegistrationsAnswerABareRef) {
    // The path lies under the home folder given to the roots, where training outputs are accepted.
    write_text(tree / "home" / ".morvane" / "lumora" / "outputs" / "run" / "summary.md", "# ok");
    auto ref = register_artifact_path(
        state, NativeArtifactKind::TrainingOutput,
        (tree / "home" / ".morvane" / "lumora" / "outputs" / "run" / "summary.md").string());
    ASSERT_TRUE(ref) << ref.error();
    const auto json = to_json(*ref);
    // Comparing the whole text fixes the key order and rules out extra fields such as a source
    // kind. The size is the four bytes of the content. The expiry follows the injected clock, but
    // the modification time comes from the file system and so is taken from the ref.
    EXPECT_EQ(json.dump(),
              fmt::format(R"({{"token":"{}","kind":"artifact","displayLabel":"summary.md",)"
                          R"("allowedOperations":["reveal","open"],"expiresAtMs":{},"sizeBytes":4,"modifiedMs":{}}})",
                          ref->token, start_ms + 900'000, *ref->modified_ms));
    EXPECT_EQ(error_of(open_path_token(state, ref->token, record)), "ok");
    ASSERT_EQ(opened.size(), 1u);
    // Open passes the file itself to the opener.
    EXPECT_EQ(opened[0], tree / "home" / ".morvane" / "lumora" / "outputs" / "run" / "summary.md");

    Opener broken = [](const fs::path&) -> Status { return fail("No such file or directory (os error 2)"); };
    // The opener's own error is kept and prefixed with the action that failed. Both calls use the
    // token that already opened the file once.
    EXPECT_EQ(error_of(open_path_token(state, ref->token, broken)),
              "Failed to open path: No such file or directory (os error 2)");
    EXPECT_EQ(error_of(reveal_path_token(state, ref->token, broken)),
              "Failed to reveal path: No such file or directory (os error 2)");
}

// The lease as the backend checks it: HMAC-SHA256 over the first half,
// keyed with the secret, computed here without the signer.
Json verified_payload(const NativeIntakeState& state, const std::string& lease) {
    const auto dot = lease.find('.');
    // The signature covers the encoded text as it stands in the lease, not the decoded JSON, so it
    // is computed before any decoding.
    const std::string encoded = lease.substr(0, dot);
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), state.lease_secret().data(), static_cast<int>(state.lease_secret().size()),
         reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac, &length);
    // Being an EXPECT, a mismatch is reported but does not stop the decoding below, as this
    // function must return a payload.
    EXPECT_EQ(lease.substr(dot + 1),
              encoding::base64_encode(std::span<const std::uint8_t>(mac, length), encoding::Alphabet::UrlSafe, false));
    auto bytes = encoding::base64_decode(encoded, encoding::Alphabet::UrlSafe, false).value();
    return json::parse_strict(std::string(bytes.begin(), bytes.end())).value();
}

// Hashes with OpenSSL directly and gives 64 lowercase hex digits, so the expected token hash does
// not come from the registry's own code.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return encoding::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

TEST_F(Intake, LeasesCarryTheRegistrationAndVerifyWithAnIndependentHmac) {
    // The name mixes a valid two-byte UTF-8 letter with the byte 0xFF, which can never occur in
    // UTF-8. The file system takes it, but JSON cannot carry it.
    write_text(tree / "caf\xc3\xa9 \xff.gguf", "GGUF!");
    auto intent = register_native_model_path(state, (tree / "caf\xc3\xa9 \xff.gguf").string()).value();
    // Moves the clock so that the issue time can be told apart from the registration time.
    now->store(start_ms + 5'000);
    auto lease = consume_native_path_token(state, intent.path.token, Op::LoadModel);
    ASSERT_TRUE(lease) << lease.error();
    // A lease runs for 120 seconds from its own issue, not from the registration: 5,000 + 120,000
    // = 125,000 ms after the start.
    EXPECT_EQ(lease->expires_at_ms, start_ms + 5'000 + 120'000);
    EXPECT_EQ(to_json(*lease).begin().key(), "nativePathLease");

    struct stat info {};
    ASSERT_EQ(::stat((tree / "caf\xc3\xa9 \xff.gguf").c_str(), &info), 0);
    const Json payload = verified_payload(state, lease->native_path_lease);
    EXPECT_EQ(payload["operation"], "load-model");
    // The valid letter survives and the bad byte becomes U+FFFD, written here as its three UTF-8
    // bytes.
    EXPECT_EQ(payload["canonical_path"], (tree / "caf\xc3\xa9 \xef\xbf\xbd.gguf").string());
    EXPECT_EQ(payload["path_kind"], "model");
    EXPECT_EQ(payload["path_type"], "file");
    EXPECT_EQ(payload["source_kind"], "drop");
    // The payload carries a hash of the token, so the lease can be tied to it without revealing
    // it.
    EXPECT_EQ(payload["token_id_hash"], sha256_hex(intent.path.token));
    EXPECT_EQ(payload["issued_at_ms"], start_ms + 5'000);
    EXPECT_EQ(payload["size_bytes"], 5);
    // Device and inode are written as lowercase hex without a prefix, for example 255 as ff.
    EXPECT_EQ(payload["device_id"], fmt::format("{:x}", static_cast<std::uint64_t>(info.st_dev)));
    EXPECT_EQ(payload["file_id"], fmt::format("{:x}", static_cast<std::uint64_t>(info.st_ino)));
    // For this name the lease carries a fixed label in place of the file name.
    EXPECT_EQ(payload["display_label"], "Selected path");
}

TEST_F(Intake, DocumentFolderLeasesAreSignedButNeverRegistered) {
    fs::create_directories(tree / "docs");
    // The home folder is made as well, so that the refusal at the end is about home and not about
    // a missing folder.
    fs::create_directories(tree / "home");
    auto lease = state.sign_document_folder_path((tree / "docs").string());
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(lease->display_label, "docs");
    const Json payload = verified_payload(state, lease->native_path_lease);
    EXPECT_EQ(payload["operation"], "link-documents");
    EXPECT_EQ(payload["path_kind"], "document-folder");
    EXPECT_EQ(payload["path_type"], "directory");
    EXPECT_EQ(payload["source_kind"], "dialog");
    // For a folder the time and the size are written as null, where a file's lease gives its size
    // as a number.
    EXPECT_TRUE(payload["modified_ms"].is_null());
    EXPECT_TRUE(payload["size_bytes"].is_null());
    // The signature is valid, but the registry holds no entry under this text.
    EXPECT_EQ(error_of(consume_native_path_token(state, lease->native_path_lease, Op::LinkDocuments)),
              token_unavailable_text);
    EXPECT_EQ(error_of(state.sign_document_folder_path((tree / "home").string())),
              "The entire home folder cannot be linked as a document source.");
}

// --- inline attachment reads ---------------------------------------------------------

class AttachmentRead : public Intake {
protected:
    // Runs the full path of an inline read: drop, register, look up, check the path, then read. It
    // stops at the first failure and passes the text on unchanged, so a test's expected error may
    // come from any of these stages.
    Result<NativeAttachmentFile> read(const fs::path& path) {
        state.note_dropped_paths({path});
        auto intent = register_native_attachment_path(state, path.string());
        if (!intent) return fail(intent.error());
        auto entry = state.entry_for_operation(intent->path.token, Op::Attach);
        if (!entry) return fail(entry.error());
        // Checks the path on disk against the entry before opening; read_attachment_payload then
        // makes its own check on the file it opens.
        if (auto valid = validate_entry_path(*entry, Op::Attach, state.roots()); !valid) return fail(valid.error());
        return read_attachment_payload(*entry);
    }

    void sized_file(const fs::path& path, std::uint64_t size, std::string_view head = {}) {
        write_text(path, std::string(head));
        // Growing the file fills it with zero bytes after the head, so large sizes need no large
        // buffer. A size smaller than the head would cut the head off.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
};

TEST_F(AttachmentRead, MediaTypesComeFromTheNameAndTheContent) {
    // There is no extension here, so the whole name has to decide the type.
    write_text(tree / "Makefile", "all:\n");
    // Upper case checks that the extension is matched without regard to case.
    write_text(tree / "DATA.JSON", "{}");
    write_text(tree / "Info.plist", "<?xml version=\"1.0\"?><plist/>");
    write_text(tree / "caf\xff.md", "x");
    write_text(tree / "notes.txt", "x");
    auto make = read(tree / "Makefile");
    ASSERT_TRUE(make) << make.error();
    // Five bytes make two base64 groups, the second padded with one equals sign.
    EXPECT_EQ(to_json(*make).dump(), R"({"name":"Makefile","mimeType":"text/plain","base64":"YWxsOgo="})");
    EXPECT_EQ(read(tree / "DATA.JSON").value().mime_type, "application/json");
    EXPECT_EQ(read(tree / "Info.plist").value().mime_type, "application/xml");
    EXPECT_EQ(error_of(read(tree / "notes.txt")), "Only chat attachments can be read inline.");
    EXPECT_EQ(error_of(read(tree / "caf\xff.md")), "Only chat attachments can be read inline.");
    // The same odd byte with an accepted extension is read, so the .md refusal above comes from
    // the extension. The byte shows up as U+FFFD in the answered name.
    write_text(tree / "caf\xff.csv", "a");
    EXPECT_EQ(read(tree / "caf\xff.csv").value().name, "caf\xef\xbf\xbd.csv");
}

TEST_F(AttachmentRead, TheSniffersRefuseBinaryLookalikes) {
    write_text(tree / "Info.plist", "bplist00\x01");
    // The explicit length keeps the leading zero bytes; as a C string this would be empty. The
    // four bytes are an MPEG program stream pack header.
    write_text(tree / "movie.sub", std::string("\x00\x00\x01\xBA", 4));
    // Starts with the gzip signature, the form in which gfortran stores its modules.
    write_text(tree / "solver.mod", "\x1F\x8B\x08\x00");
    // These eight bytes open an OLE compound file, the container of the old Office formats.
    write_text(tree / "Normal.dot", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    // Tracker files keep their signature at offset 1080, so 1080 + 4 = 1084 bytes is the shortest
    // file that holds it. With solver.mod it shows one extension leading to two different
    // refusals.
    std::string module(1084, ' ');
    module.replace(1080, 4, "M.K.");
    write_text(tree / "song.mod", module);
    EXPECT_EQ(error_of(read(tree / "Info.plist")),
              "Binary property-list files are not supported. Convert the file to text first.");
    EXPECT_EQ(error_of(read(tree / "movie.sub")), "VobSub .sub files are not supported as text attachments.");
    EXPECT_EQ(error_of(read(tree / "song.mod")), "Tracker .mod audio files are not supported as text attachments.");
    EXPECT_EQ(error_of(read(tree / "solver.mod")),
              "Compiled Fortran .mod modules are not supported as text attachments.");
    EXPECT_EQ(error_of(read(tree / "Normal.dot")),
              "Legacy Word and PowerPoint templates are not supported as text attachments.");
}

TEST_F(AttachmentRead, CapsHoldAtExactlyTheCapAndRefuseOneByteMore) {
    // The image cap is 20 MiB, 20 x 1,048,576 bytes, and the cap itself is still accepted.
    sized_file(tree / "exact.png", 20'971'520);
    sized_file(tree / "over.png", 20'971'521);
    auto exact = read(tree / "exact.png");
    ASSERT_TRUE(exact) << exact.error();
    // Base64 turns every started group of three bytes into four characters: 6,990,507 groups give
    // 27,962,028 characters.
    EXPECT_EQ(exact->base64.size(), (20'971'520 + 2) / 3 * 4);
    EXPECT_EQ(error_of(read(tree / "over.png")), "Attachment is unavailable or too large.");
    // Audio has a larger cap of 25 MiB, so the cap depends on the media type.
    sized_file(tree / "exact.wav", 26'214'400);
    sized_file(tree / "over.wav", 26'214'401);
    EXPECT_TRUE(read(tree / "exact.wav"));
    EXPECT_EQ(error_of(read(tree / "over.wav")), "Attachment is unavailable or too large.");
}

// Builds the start of an MP4-style file whose one track is declared as sound, with the boxes
// nested as moov, trak, mdia and hdlr.
std::string audio_only_3gp_head() {
    auto box = [](std::string_view type, std::string payload) {
        // A box's size includes its own 8-byte header and is stored big-endian. From the inside
        // out that gives 8 + 24 = 32 for hdlr, then 40, 48 and 56 for moov.
        const auto size = static_cast<std::uint32_t>(8 + payload.size());
        std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                        static_cast<char>(size)};
        return out + std::string(type) + payload;
    };
    std::string handler(24, '\0');
    // The handler type sits at offset 8 of the hdlr payload, after four bytes of version and flags
    // and four reserved ones.
    handler.replace(8, 4, "soun");
    const std::string moov = box("moov", box("trak", box("mdia", box("hdlr", handler))));
    // The media data box runs to the end of the file.
    return moov + std::string("\0\0\0\0mdat", 8);
}

TEST_F(AttachmentRead, AnAudioOnly3gpPassesTheVideoCapAndMeetsTheAudioCap) {
    // At 30,000,000 bytes the file is over the 26,214,400-byte audio cap. The clip further down
    // has the same size and is accepted as video, so finding the sound track is what lowers the
    // limit here.
    sized_file(tree / "voice.3gp", 30'000'000, audio_only_3gp_head());
    EXPECT_EQ(error_of(read(tree / "voice.3gp")), "Attachment is unavailable or too large.");
    // Small enough for the audio cap, so the type can be seen; the capitals check the extension
    // match again.
    sized_file(tree / "small.3GP", 4096, audio_only_3gp_head());
    EXPECT_EQ(read(tree / "small.3GP").value().mime_type, "audio/3gpp");
    // A lone free box of 8 bytes with no track information, which leaves the type as video. The
    // literal is split because the f of free would otherwise be read as part of the hex escape.
    sized_file(tree / "clip.3gp", 30'000'000,
               std::string_view("\0\0\0\x08"
                                "free",
                                8));
    EXPECT_EQ(read(tree / "clip.3gp").value().mime_type, "video/3gpp");
}

TEST_F(AttachmentRead, TheOpenedFileMustBeTheRegisteredOne) {
    write_text(tree / "a.csv", "1,2\n");
    state.note_dropped_paths({tree / "a.csv"});
    auto intent = register_native_attachment_path(state, (tree / "a.csv").string()).value();
    auto entry = state.entry_for_operation(intent.path.token, Op::Attach).value();
    // The path is still the registered file at this point, so whatever fails later is found by the
    // read itself.
    ASSERT_TRUE(validate_entry_path(entry, Op::Attach, state.roots()));

    // Swapped after the check: same size and time, another inode.
    struct stat before {};
    ASSERT_EQ(::stat((tree / "a.csv").c_str(), &before), 0);
    write_text(tree / "b.csv", "3,4\n");
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "b.csv").c_str(), times, 0), 0);
    fs::rename(tree / "b.csv", tree / "a.csv");
    // The entry was fetched before the swap, so the read has to notice the new file without help
    // from the earlier check.
    EXPECT_EQ(error_of(read_attachment_payload(entry)), path_changed_text);

    // Replaced by a link after the check.
    fs::remove(tree / "a.csv");
    write_text(tree / "c.csv", "1,2\n");
    fs::create_symlink(tree / "c.csv", tree / "a.csv");
    // The link leads to a file with the original text, yet the read refuses it instead of
    // following it. The path check below names the link as the cause.
    EXPECT_EQ(error_of(read_attachment_payload(entry)), "Path is no longer available.");
    EXPECT_EQ(error_of(validate_entry_path(entry, Op::Attach, state.roots())),
              "Symlink paths are not supported for native intake.");
}

TEST_F(AttachmentRead, AFileTouchedAfterRegistrationIsRefused) {
    write_text(tree / "a.csv", "1,2\n");
    state.note_dropped_paths({tree / "a.csv"});
    auto intent = register_native_attachment_path(state, (tree / "a.csv").string()).value();
    auto entry = state.entry_for_operation(intent.path.token, Op::Attach).value();
    // Sets the modification time to well before the registration, so an older time counts as a
    // change just as a newer one does.
    timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "a.csv").c_str(), times, 0), 0);
    EXPECT_EQ(error_of(validate_entry_path(entry, Op::Attach, state.roots())), path_changed_text);
    // Called although the path check has already failed, to show that the read refuses the changed
    // file on its own.
    EXPECT_EQ(error_of(read_attachment_payload(entry)), path_changed_text);
}

}  // namespace
}  // namespace quon_lumora::native_files::native_intents
