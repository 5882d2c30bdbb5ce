/*
 * Produces the pieces of a signed release for updater tests: a gzip tar archive, signatures and a
 * public key in minisign's format, a scenario file, and a child process that serves it over
 * loopback HTTP. write_single_release_scenario signs an existing archive with the fixed test key,
 * and test_updater_setting hands out that key's public half, so the two fit together. Failing to
 * read the key, open the archive for writing or start the server throws.
 */
#include "support/release_channel.hpp"

#include "base/encoding.hpp"
#include "support/deadlines.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quon_lumora::testing {

namespace {

constexpr std::array<std::uint8_t, 8> test_key_id = {0x22, 0xab, 0xcd, 0x47, 0xf3, 0xf4, 0x18, 0x12};

std::array<std::uint8_t, 64> blake2b512(std::string_view bytes) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
    return digest;
}

std::string b64(std::span<const std::uint8_t> bytes) { return encoding::base64_encode(bytes); }

}  // namespace

struct ReleaseSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseSigner ReleaseSigner::test_key() {
    ReleaseSigner signer;
    signer.key_ = std::make_unique<Key>();
    const std::string path = std::string(QUON_LUMORA_FAKES_DIR) + "/release_channel_secret_key.pem";
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    signer.key_->pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (signer.key_->pkey == nullptr) throw std::runtime_error("cannot read " + path);
    signer.key_id_ = test_key_id;
    return signer;
}

// The id is taken from the caller and not derived from the key, so a test can pair a fresh key
// with an id of its choice.
ReleaseSigner ReleaseSigner::generate(std::array<std::uint8_t, 8> key_id) {
    ReleaseSigner signer;
    signer.key_ = std::make_unique<Key>();
    signer.key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (signer.key_->pkey == nullptr) throw std::runtime_error("cannot generate a key");
    signer.key_id_ = key_id;
    return signer;
}

// These are defaulted here because Key is complete only in this file and destroying key_ needs the
// complete type.
ReleaseSigner::~ReleaseSigner() = default;
ReleaseSigner::ReleaseSigner(ReleaseSigner&&) noexcept = default;
ReleaseSigner& ReleaseSigner::operator=(ReleaseSigner&&) noexcept = default;

std::string ReleaseSigner::public_key_setting() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length);
    // Two algorithm letters, 8 id bytes and 32 key bytes make 42 bytes, which base64 turns into 56
    // characters.
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), raw.begin(), raw.end());
    std::string id;
    // The comment line shows the id as a little-endian number: bytes 01 02 03 04 05 06 07 08 print
    // as 0807060504030201.
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) id += fmt::format("{:02X}", *it);
    const std::string text = fmt::format("untrusted comment: minisign public key: {}\n{}\n", id, b64(line));
    return encoding::base64_encode(text);
}

std::array<std::uint8_t, 64> ReleaseSigner::raw_sign(std::string_view message) const {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null arguments, and signs in one call; splitting
    // the message into updates is not supported.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey);
    EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
}

// Makes two signatures: one over the archive, or over its 64-byte BLAKE2b digest when prehashed,
// and one over the first signature followed by the trusted comment. The second binds the comment
// to this archive, so changing either breaks verification. ED marks the prehashed form, Ed the
// direct one.
std::string ReleaseSigner::sign(std::string_view archive, std::string_view trusted_comment, bool prehashed) const {
    std::array<std::uint8_t, 64> signature{};
    if (prehashed) {
        const auto digest = blake2b512(archive);
        signature = raw_sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    } else {
        signature = raw_sign(archive);
    }
    std::string global_input(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_input += trusted_comment;
    return encode_signature(prehashed ? "ED" : "Ed", key_id_, signature, trusted_comment, raw_sign(global_input));
}

std::string ReleaseSigner::sign_file(const std::filesystem::path& archive, std::string_view trusted_comment,
                                     bool prehashed) const {
    std::ifstream in(archive, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return sign(bytes.str(), trusted_comment, prehashed);
}

// The fields are separated by tabs, and the fixed time makes the result depend on the version
// alone.
std::string trusted_comment_for(std::string_view version) {
    return fmt::format("timestamp:1790000000\tfile:quon-lumora-linux-x86_64.tar.gz\tversion:{}", version);
}

// The first encoded line is 2 + 8 + 64 = 74 bytes, or 100 characters in base64. The parts are
// taken as given and not checked against each other, so a test can combine an id, a comment and
// signatures that do not belong together.
std::string encode_signature(std::string_view algorithm, const std::array<std::uint8_t, 8>& key_id,
                             const std::array<std::uint8_t, 64>& signature, std::string_view trusted_comment,
                             const std::array<std::uint8_t, 64>& global_signature) {
    std::vector<std::uint8_t> line(algorithm.begin(), algorithm.end());
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    const std::string text = fmt::format(
        "untrusted comment: signature from minisign secret key\n{}\n"
        "trusted comment: {}\n{}\n",
        b64(line), trusted_comment, b64(global_signature));
    return encoding::base64_encode(text);
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<TreeEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(writer));
    }
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        archive_entry_set_mtime(entry, 1790000000, 0);
        switch (item.kind) {
            case TreeEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size has to be in the header before any data is written; libarchive limits
                // the body to it.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TreeEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case TreeEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.target.c_str());
                break;
            case TreeEntry::Kind::Hardlink:
                // A hard link is a regular entry with a link target and no body of its own.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.target.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TreeEntry::Kind::File && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// Returns only once the port is known; otherwise it throws. Just the first output line is
// considered: if it is not the announcement, the wait ends early.
ReleaseChannel::ReleaseChannel(const std::filesystem::path& scenario, const std::filesystem::path& log) {
    posix::SpawnOptions options;
    options.program = std::string(QUON_LUMORA_FAKES_DIR) + "/release_channel";
    options.args = {scenario.string(), "--log", log.string()};
    options.stderr_mode = posix::Stdio::Inherit;
    auto child = posix::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + WAIT_DEADLINE;
    std::string pending;
    const int fd = child_.stdout_pipe.get();
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        if (const auto eol = pending.find('\n'); eol != std::string::npos) {
            constexpr std::string_view prefix = "RELEASE_CHANNEL_PORT=";
            if (pending.starts_with(prefix)) {
                // With RELEASE_CHANNEL_PORT=8080 the prefix takes 21 characters; the cut may run
                // past the newline, but stoi stops there and yields 8080.
                port_ = static_cast<std::uint16_t>(std::stoi(pending.substr(prefix.size(), eol)));
                child_.stdout_pipe.reset();
                return;
            }
            break;
        }
    }
    (void)child_.signal_group(SIGKILL);
    (void)child_.wait();
    // A constructor that throws gets no destructor call, so the child is killed and reaped before
    // this point.
    throw std::runtime_error("the fake release channel announced no port");
}

ReleaseChannel::~ReleaseChannel() {
    (void)child_.signal_group(SIGKILL);
    (void)child_.wait();
}

std::string ReleaseChannel::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void write_single_release_scenario(const std::filesystem::path& scenario, const std::filesystem::path& archive,
                                   std::string_view version) {
    using Json = nlohmann::ordered_json;
    // The signature covers the archive's bytes as they are now, so the archive must be complete
    // before this call and stay unchanged afterwards.
    const auto signature = ReleaseSigner::test_key().sign_file(archive, trusted_comment_for(version));
    // The JSON library turns a list of pairs that start with a string into an object, hence the
    // nested braces. {base} is written as it stands.
    Json routes = {
        {"/latest.json",
         {{"json",
           {{"version", version},
            {"notes", "New."},
            {"platforms", {{"linux-x86_64", {{"url", "{base}/release.tar.gz"}, {"signature", signature}}}}}}}}},
        {"/release.tar.gz", {{"file", archive.string()}}}};
    write_text(scenario, Json{{"routes", routes}}.dump());
}

std::string test_updater_setting(const std::vector<std::string>& endpoints, const std::filesystem::path& install_dir) {
    using Json = nlohmann::ordered_json;
    // The same test key signs in write_single_release_scenario, so a release made there verifies
    // against this setting.
    return Json{{"endpoints", endpoints},
                {"install_dir", install_dir.string()},
                {"pubkey", ReleaseSigner::test_key().public_key_setting()}}
        .dump();
}

}  // namespace quon_lumora::testing
