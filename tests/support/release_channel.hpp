// The release side of the desktop self-update for tests and benchmarks:
// minisign signing with the tests' own key (or a fresh one),
// .tar.gz install trees, and the fake release channel process.
#pragma once

#include "base/result.hpp"
#include "platform/posix/process.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::testing {

class ReleaseSigner {
public:
    // The tests' key, whose secret half lies in tests/fakes: the test build
    // and the headless test settings trust it, the product never does.
    static ReleaseSigner test_key();
    // A key nobody trusts.
    static ReleaseSigner generate(std::array<std::uint8_t, 8> key_id);
    ~ReleaseSigner();
    ReleaseSigner(ReleaseSigner&&) noexcept;
    ReleaseSigner& operator=(ReleaseSigner&&) noexcept;

    // The updater setting for this key.
    std::string public_key_setting() const;
    // The release entry's `signature`: base64 of the four-line text. "ED"
    // signs the BLAKE2b-512 digest, "Ed" the bytes themselves.
    std::string sign(std::string_view archive, std::string_view trusted_comment, bool prehashed = true) const;
    std::string sign_file(const std::filesystem::path& archive, std::string_view trusted_comment,
                          bool prehashed = true) const;
    // Raw pieces, for signatures that lie about something.
    std::array<std::uint8_t, 64> raw_sign(std::string_view message) const;
    const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
    void set_key_id(std::array<std::uint8_t, 8> id) { key_id_ = id; }

private:
    ReleaseSigner() = default;
    struct Key;
    std::unique_ptr<Key> key_;
    std::array<std::uint8_t, 8> key_id_{};
};

// "timestamp:1\tfile:update.tar.gz\tversion:V".
std::string trusted_comment_for(std::string_view version);

// Assembles a four-line signature text from its parts and base64-encodes it.
std::string encode_signature(std::string_view algorithm, const std::array<std::uint8_t, 8>& key_id,
                             const std::array<std::uint8_t, 64>& signature, std::string_view trusted_comment,
                             const std::array<std::uint8_t, 64>& global_signature);

struct TreeEntry {
    enum class Kind { File, Dir, Symlink, Hardlink };
    Kind kind = Kind::File;
    std::string path;
    std::string content;  // File
    std::string target;   // Symlink, Hardlink
    unsigned mode = 0644;
};

// Writes a gzip-compressed tar of the entries, in order.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TreeEntry>& entries);

// Writes to `scenario` a channel that offers `archive` as release `version`
// at "/latest.json" (notes "New.", signed with the tests' key) and
// serves it at "/release.tar.gz".
void write_single_release_scenario(const std::filesystem::path& scenario, const std::filesystem::path& archive,
                                   std::string_view version);

// QUON_LUMORA_TEST_UPDATER for the headless program: these endpoints, this
// install folder and the tests' key.
std::string test_updater_setting(const std::vector<std::string>& endpoints, const std::filesystem::path& install_dir);

// The fake release channel (tests/fakes/release_channel) on a port the
// system chose; killed when this goes away.
class ReleaseChannel {
public:
    ReleaseChannel(const std::filesystem::path& scenario, const std::filesystem::path& log);
    ~ReleaseChannel();
    ReleaseChannel(const ReleaseChannel&) = delete;
    ReleaseChannel& operator=(const ReleaseChannel&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;

private:
    posix::Child child_;
    std::uint16_t port_ = 0;
};

}  // namespace quon_lumora::testing
