/*
 * Checks how embedded web files are found, unpacked from brotli and served with a content type and
 * a Content-Security-Policy header. Most tests use a small table built by hand: its texts are
 * compressed, entries point to streams by index, and serve_asset is asked for paths whose status,
 * body and headers are compared. The table refers to bytes that the test data owns, so that data
 * has to outlive the assets built on it. The last test takes the generated table instead and
 * compares it with the frontend directory on disk.
 */
#include "base/encoding.hpp"
#include "main/app_config.hpp"
#include "main/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

namespace quon_lumora::main {
namespace {

// The size goes in as the room available and comes out as the length written. Cutting the buffer
// to it matters, because brotli_decompress refuses bytes after the end of the stream.
std::vector<unsigned char> brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The length is 22: the 8 bytes of the PNG signature and 14 of filler. The signature is what makes
// the server call it an image.
const std::string png("\x89PNG\r\n\x1a\n-rest-of-image", 22);

// A small table with the shapes the page server meets: shared streams, a
// broken stream, pages at ".html" and "/index.html" keys.
struct TestTable {
    // The streams keep raw pointers into these buffers. Adding to the end of a deque leaves the
    // earlier elements in place.
    std::deque<std::vector<unsigned char>> storage;
    std::vector<EmbeddedStream> streams;
    std::vector<EmbeddedEntry> entries;
    std::vector<std::string_view> hashes = {"'sha256-one='", "'sha256-two='"};
    std::vector<std::string_view> page_inline = {"'sha256-inline='"};
    std::vector<EmbeddedPage> pages;
    EmbeddedAssetTable table;

    // Returns the index of the new stream. Entries that are given the same index share its bytes.
    std::uint32_t add_stream(std::vector<unsigned char> bytes) {
        storage.push_back(std::move(bytes));
        streams.push_back({storage.back().data(), storage.back().size()});
        return static_cast<std::uint32_t>(streams.size() - 1);
    }

    TestTable() {
        auto index = add_stream(brotli("<html>entry</html>"));
        auto script = add_stream(brotli("export const x = 1;"));
        auto image = add_stream(brotli(png));
        auto docs = add_stream(brotli("<html>docs</html>"));
        auto guide = add_stream(brotli("<html>guide</html>"));
        auto broken_bytes = brotli("console.log('never');");
        // Half of a valid stream: the key is found but cannot be unpacked, so a request for it has
        // to fall back to the entry page.
        broken_bytes.resize(broken_bytes.size() / 2);
        auto broken = add_stream(std::move(broken_bytes));
        auto svg = add_stream(brotli("<svg/>"));
        // Keys stand in ascending byte order. Three of them share the script stream and two the
        // image stream, one of the latter under a .js name.
        entries = {{"/assets/app.js", script}, {"/assets/broken.js", broken}, {"/assets/copy.js", script},
                   {"/docs.html", docs},       {"/guide/index.html", guide},  {"/icon.svg", svg},
                   {"/images/logo.js", image}, {"/index.html", index},        {"/logo.png", image},
                   {"/sp ace.css", script}};
        pages = {{"/docs.html", std::span<const std::string_view>(page_inline)}};
        table = {entries, streams, hashes, pages};
    }
};

class ServeAsset : public testing::Test {
protected:
    TestTable data;
    // Declared after data because it is built from its table.
    EmbeddedAssets assets{data.table};
    // Has no script-src, so the script sources must be added as a new directive at the end.
    std::optional<std::string> csp = std::string("default-src 'self'; style-src 'self'");
};

struct ServeCase {
    std::string path;
    std::string body;
    std::string content_type;
    bool policy;
};

// /docs finds /docs.html, /guide finds /guide/index.html, and other unknown paths get the entry
// page. PNG bytes win over a .js name, but HTML sent for a missing .js path is still typed as
// JavaScript. The policy goes with every HTML page served here, whatever its type. Paths are
// percent-decoded, and %FF, which is not valid UTF-8, ends at the entry page too.
TEST_F(ServeAsset, FollowsTheFallbackChainAndTypesByBytesAndRequestedExtension) {
    const std::vector<ServeCase> cases = {
        {"", "<html>entry</html>", "text/html", true},
        {"/", "<html>entry</html>", "text/html", true},
        {"/index.html", "<html>entry</html>", "text/html", true},
        {"/hub", "<html>entry</html>", "text/html", true},
        {"/chat/123", "<html>entry</html>", "text/html", true},
        {"/assets/missing-abc.js", "<html>entry</html>", "text/javascript", true},
        {"/assets/broken.js", "<html>entry</html>", "text/javascript", true},
        {"/docs", "<html>docs</html>", "text/html", true},
        {"/guide", "<html>guide</html>", "text/html", true},
        {"/assets/app.js", "export const x = 1;", "text/javascript", false},
        {"/assets/app.mjs", "<html>entry</html>", "text/javascript", true},
        {"/logo.png", png, "image/png", false},
        {"/images/logo.js", png, "image/png", false},
        {"/icon.svg", "<svg/>", "image/svg+xml", false},
        {"/sp%20ace.css", "export const x = 1;", "text/css", false},
        {"/data.json", "<html>entry</html>", "application/json", true},
        {"/assets/%FF.js", "<html>entry</html>", "text/javascript", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serve_asset(c.path, assets, csp);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, c.body);
        ASSERT_NE(served.header("Content-Type"), nullptr);
        EXPECT_EQ(*served.header("Content-Type"), c.content_type);
        EXPECT_EQ(served.header("Content-Security-Policy") != nullptr, c.policy);
    }
}

// Hashes of the whole table come first, in table order, followed by those of the page itself,
// which only /docs.html has.
TEST_F(ServeAsset, PolicyGetsSelfAndThePageHashesInOrder) {
    auto index = serve_asset("/", assets, csp);
    ASSERT_NE(index.header("Content-Security-Policy"), nullptr);
    EXPECT_EQ(*index.header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two='");
    auto docs = serve_asset("/docs", assets, csp);
    EXPECT_EQ(*docs.header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two=' 'sha256-inline='");
}

TEST_F(ServeAsset, AnExistingScriptDirectiveIsExtendedInPlace) {
    // The name is matched in any letter case and keeps its spelling, extra spaces collapse, and
    // 'self' and the hash go after the sources already there. The next call shows that an existing
    // 'self' is not doubled, the last that an empty policy still gets the directive.
    EXPECT_EQ(policy_with_script_sources("default-src 'self';SCRIPT-SRC  https://cdn ; img-src x", {"'h1'"}),
              "default-src 'self'; SCRIPT-SRC https://cdn 'self' 'h1'; img-src x");
    EXPECT_EQ(policy_with_script_sources("script-src 'self' 'h0'", {"'h1'"}), "script-src 'self' 'h0' 'h1'");
    EXPECT_EQ(policy_with_script_sources("", {}), "script-src 'self'");
}

TEST_F(ServeAsset, NoPolicyConfiguredMeansNoHeader) {
    auto served = serve_asset("/", assets, std::nullopt);
    EXPECT_EQ(served.header("Content-Security-Policy"), nullptr);
}

TEST_F(ServeAsset, IdenticalFilesShareOneStreamAndBytes) {
    // Compares addresses, so equal copies would fail; the next line compares the unpacked content.
    EXPECT_EQ(assets.stored("/assets/app.js")->data(), assets.stored("/assets/copy.js")->data());
    EXPECT_EQ(assets.get("/assets/app.js"), assets.get("/assets/copy.js"));
}

TEST_F(ServeAsset, NothingToFallBackToIsNotFound) {
    TestTable empty;
    empty.entries.erase(std::ranges::find(empty.entries, std::string_view("/index.html"), &EmbeddedEntry::key));
    // Set again after the erase, because the table still describes the list with its old length.
    empty.table.entries = empty.entries;
    EmbeddedAssets without_index(empty.table);
    auto served = serve_asset("/hub", without_index, csp);
    EXPECT_EQ(served.status, 404);
    EXPECT_EQ(served.header("Content-Security-Policy"), nullptr);
}

TEST(BrotliDecompress, RefusesTruncatedAndTrailingBytes) {
    auto stream = brotli(std::string(100000, 'x'));
    EXPECT_EQ(brotli_decompress(stream), std::string(100000, 'x'));
    auto truncated = stream;
    // One byte too few, one zero byte too many and no input at all are each refused, so a damaged
    // stream never passes as shorter content.
    truncated.pop_back();
    EXPECT_FALSE(brotli_decompress(truncated).has_value());
    auto trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing).has_value());
    EXPECT_FALSE(brotli_decompress({}).has_value());
}

// Builds a source in the form the policy uses, quotes included. Only the bytes that length reports
// are encoded, not the whole buffer, which has room for longer digests.
std::string sha256_source(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    return "'sha256-" + encoding::base64_encode(std::span<const std::uint8_t>(digest, length)) + "'";
}

// The generated table holds every file of frontend/, byte for byte, and a
// hash for every script.
TEST(EmbeddedTable, MatchesTheInterfaceDirectory) {
    const std::filesystem::path root = std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "frontend";
    EmbeddedAssets assets(embedded_asset_table());
    std::set<std::string> expected_keys;
    std::vector<std::string> expected_hashes;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::vector<std::pair<std::string, std::filesystem::path>> keyed;
    for (const auto& file : files)
        keyed.emplace_back("/" + std::filesystem::relative(file, root).generic_string(), file);
    // A directory walk has no fixed order. Sorting by key gives the hashes the order the table
    // must have, since they are compared as a list.
    std::ranges::sort(keyed);
    for (const auto& [key, file] : keyed) {
        // Binary mode keeps line endings as they are; a translated byte would change both the
        // content and its hash.
        std::ifstream in(file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expected_keys.insert(key);
        EXPECT_EQ(assets.get(key), content) << key;
        if (key.ends_with(".js") || key.ends_with(".mjs")) expected_hashes.push_back(sha256_source(content));
    }
    auto keys = assets.keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected_keys);
    EXPECT_EQ(assets.page_script_hashes("/index.html"), expected_hashes);

    auto served = serve_asset("/", assets, base_content_security_policy());
    ASSERT_NE(served.header("Content-Security-Policy"), nullptr);
    std::string script_src = "script-src 'self'";
    for (const auto& hash : expected_hashes) script_src += " " + hash;
    // Holds as long as the base policy has no script-src of its own; with one, the sources would
    // be added inside that directive instead of at the end.
    EXPECT_EQ(*served.header("Content-Security-Policy"), base_content_security_policy() + "; " + script_src);
}

}  // namespace
}  // namespace quon_lumora::main
