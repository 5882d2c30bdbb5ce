// The capability cache in a test HOME: its bytes, which an earlier run's
// probe wrote and every start reads, and the files its reader trusts.
#include "ownership/preflight/managed.hpp"

#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quon_lumora::ownership::preflight::managed {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fake_backend::ScopedEnv;

// The initialisers fill the fields by position, in the order the JSON below lists them: path,
// size, time, root id, marker path, marker size, marker time. The path holds the byte 0xff, which
// is never valid in UTF-8, and the last value is above the signed 64-bit range, so it must be
// written as unsigned: 18364758544493064721.
ManagedBinFingerprint sample_fingerprint() {
    return {"/opt/m\xff/bin/morvane", 10, 20, std::nullopt, "markers", 4, 0xfedcba9876543211ULL};
}

// The two reason fields stay unset here, which is why the expected text has null for them.
DesktopCapability ready_capability() {
    DesktopCapability c;
    c.desktop_protocol_version = 1;
    c.desktop_manageability_version = 2;
    c.supports_api_only = true;
    c.supports_provision_desktop_auth = true;
    c.supports_desktop_backend_ownership = true;
    c.lumora_install_ok = true;
    c.version = "2026.9.4";
    return c;
}

// The fingerprint as written: an invalid UTF-8 byte of a path is replaced.
const std::string written_text =
    "{\n"
    "  \"schema\": 3,\n"
    "  \"bin_path\": \"/opt/m\xEF\xBF\xBD/bin/morvane\",\n"
    "  \"bin_size\": 10,\n"
    "  \"bin_mtime_ms\": 20,\n"
    "  \"lumora_root_id\": null,\n"
    "  \"marker_path\": \"markers\",\n"
    "  \"marker_size\": 4,\n"
    "  \"marker_mtime_ms\": 18364758544493064721,\n"
    "  \"desktop_protocol_version\": 1,\n"
    "  \"desktop_manageability_version\": 2,\n"
    "  \"capability\": {\n"
    "    \"desktop_protocol_version\": 1,\n"
    "    \"desktop_manageability_version\": 2,\n"
    "    \"supports_api_only\": true,\n"
    "    \"supports_provision_desktop_auth\": true,\n"
    "    \"supports_desktop_backend_ownership\": true,\n"
    "    \"desktop_auth_stale_reason\": null,\n"
    "    \"lumora_install_ok\": true,\n"
    "    \"lumora_install_reason\": null,\n"
    "    \"version\": \"2026.9.4\"\n"
    "  }\n"
    "}";

TEST(CapabilityCacheText, IsPrettyWithTheKeysInTheirOrder) {
    // The whole text is compared byte for byte, so indentation, key order and the lack of a final
    // newline are all part of the format.
    EXPECT_EQ(cache_to_json(sample_fingerprint(), ready_capability()), written_text);

    // Turns round what the first sample covers: optional fields that were null now hold text, and
    // ones that were set are cleared, so both written forms are seen.
    auto other = ready_capability();
    other.desktop_manageability_version.reset();
    other.supports_provision_desktop_auth = false;
    other.desktop_auth_stale_reason = "old";
    other.lumora_install_reason = "r";
    const auto text = cache_to_json({"/b", 0, 0, "id", std::nullopt, std::nullopt, std::nullopt}, other);
    EXPECT_NE(text.find("  \"lumora_root_id\": \"id\",\n  \"marker_path\": null,\n  \"marker_size\": null,\n"
                        "  \"marker_mtime_ms\": null,\n"),
              std::string::npos)
        << text;
    // The four-space indent ties this match to the nested capability object; the top-level key of
    // the same name is indented by two.
    EXPECT_NE(text.find("    \"desktop_manageability_version\": null,\n    \"supports_api_only\": true,\n"
                        "    \"supports_provision_desktop_auth\": false,\n"
                        "    \"supports_desktop_backend_ownership\": true,\n"
                        "    \"desktop_auth_stale_reason\": \"old\",\n    \"lumora_install_ok\": true,\n"
                        "    \"lumora_install_reason\": \"r\",\n"),
              std::string::npos)
        << text;
}

class CapabilityCacheFile : public ::testing::Test {
protected:
    // An output stream makes no parent directories, so without this the write below would fail
    // silently and every read would find no file.
    void SetUp() override { fs::create_directories(home_.path() / ".morvane" / "lumora"); }

    // Opening truncates the old text, and the temporary stream is flushed and closed at the end of
    // the statement, so a following read sees the whole new text.
    void write(const std::string& text) {
        std::ofstream(home_.path() / ".morvane" / "lumora" / std::string(capability_cache_file)) << text;
    }

    // Must stay declared before env_, whose initialiser reads its path.
    TempDir home_;
    ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(CapabilityCacheFile, IsTrustedOnlyWhenWhollyValidAndOfThisFingerprint) {
    // The written text with one span of it replaced.
    auto with = [](const std::string& from, const std::string& to) {
        auto text = written_text;
        // Only the first match is replaced. The version pair in the cases matches at the top level
        // alone, since the nested pair has a deeper indent. A span that is not found fails the
        // test instead of quietly testing unchanged text.
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // A match needs the path as the file holds it, with the replacement character where the raw
    // byte was.
    auto as_read = sample_fingerprint();
    as_read.bin_path = "/opt/m\xEF\xBF\xBD/bin/morvane";
    struct Case {
        std::string text;
        bool trusted;
    };
    // An unknown key does no harm, but a repeated one does. Dropping lumora_root_id still matches
    // because the fingerprint has none, while dropping marker_size does not because the
    // fingerprint has 4. A bin_mtime_ms of 21 is well formed but belongs to another fingerprint.
    // The top-level versions count as well as the nested ones.
    const Case cases[] = {
        {written_text, true},
        {with("\"schema\": 3,", "\"extra\": [1], \"schema\": 3,"), true},
        {with("\"schema\": 3,", "\"schema\": 2,"), false},
        {with("\"schema\": 3,", "\"schema\": null,"), false},
        {with("\"schema\": 3,", ""), false},
        {with("\"desktop_protocol_version\": 1,\n  \"desktop_manageability_version\": 2,",
              "\"desktop_protocol_version\": 1,\n  \"desktop_manageability_version\": 1,"),
         false},
        {with("\"bin_size\": 10,", "\"bin_size\": null,"), false},
        {with("\"bin_size\": 10,", ""), false},
        {with("\"bin_size\": 10,", "\"bin_size\": -10,"), false},
        {with("\"bin_mtime_ms\": 20,", "\"bin_mtime_ms\": 21,"), false},
        {with("\"lumora_root_id\": null,", ""), true},
        {with("\"lumora_root_id\": null,", "\"lumora_root_id\": 7,"), false},
        {with("\"lumora_root_id\": null,", "\"lumora_root_id\": \"id\","), false},
        {with("\"marker_size\": 4,", ""), false},
        {with("\"marker_size\": 4,", "\"marker_size\": \"4\","), false},
        {with("\"schema\": 3,", "\"schema\": 3, \"schema\": 3,"), false},
        {with("\"supports_api_only\": true", "\"supports_api_only\": \"yes\""), false},
        {with("\"supports_api_only\": true", "\"supports_api_only\": null"), false},  // read, but not ready
        {with(",\n  \"capability\": {", ", \"other\": {"), false},
        {written_text.substr(0, written_text.find(",\n  \"capability\"")) + ",\"capability\":null}", false},
        {written_text + "x", false},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(read_cached_capability(as_read).has_value(), c.trusted) << c.text;
    }
    // The last case left a broken file behind, so the good text is put back. This time the content
    // is compared, not just whether something was read.
    write(written_text);
    EXPECT_EQ(read_cached_capability(as_read), ready_capability());
    EXPECT_EQ(read_cached_capability(sample_fingerprint()), std::nullopt) << "its path was not written as it is";
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::managed
