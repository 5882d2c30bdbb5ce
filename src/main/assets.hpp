// The embedded web interface: the asset table the build generates from
// frontend/ (one brotli stream per distinct content, keys sharing streams),
// its script-hash list, and the page server both platforms answer with.
#pragma once

#include "platform/framework.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::main {

struct EmbeddedStream {
    const unsigned char* data;
    std::size_t size;
};

struct EmbeddedEntry {
    std::string_view key;  // "/index.html", "/assets/app.js"
    std::uint32_t stream;  // index into the streams
};

// The hashes of one HTML page's own inline scripts and styles.
struct EmbeddedPage {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedEntry> entries;  // sorted by key
    std::span<const EmbeddedStream> streams;
    // "'sha256-...'" for every script file, in key order.
    std::span<const std::string_view> script_hashes;
    std::span<const EmbeddedPage> pages;
};

// The table generated from frontend/ at build time.
const EmbeddedAssetTable& embedded_asset_table();

// Decompresses one raw brotli stream; none when it is not a whole valid
// stream. The first capacity of the buffer is the stored size.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// The asset provider over a table. It keeps no decompressed copy: every
// lookup decompresses again.
class EmbeddedAssets final : public platform::AssetProvider {
public:
    explicit EmbeddedAssets(const EmbeddedAssetTable& table) : table_(table) {}

    std::optional<std::string> get(std::string_view key) const override;
    std::vector<std::string> page_script_hashes(std::string_view key) const override;

    // The stored stream of a key, for enumeration and tests.
    std::optional<std::span<const unsigned char>> stored(std::string_view key) const;
    std::vector<std::string_view> keys() const;

private:
    const EmbeddedAssetTable& table_;
};

struct ServedAsset {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    const std::string* header(std::string_view name) const;
};

// The text of a request that no key and no fallback answers.
inline constexpr std::string_view asset_not_found_text = "asset not found";

// Serves one request of the page scheme: `path` is the URL path as sent
// (percent-encoded, without query or fragment). Fallback chain: the key, key
// + ".html", key + "/index.html", "/index.html"; the content type comes from
// the bytes and the requested extension; HTML pages get the policy header
// with "'self'" and the page's script hashes added to "script-src".
ServedAsset serve_asset(std::string_view path, const platform::AssetProvider& provider,
                        const std::optional<std::string>& csp);

// The page scheme's answer from the application's own table and policy; a
// context without a table serves nothing.
ServedAsset serve_from_context(std::string_view path, const platform::AppContext* context);

// Pieces of the algorithm, for tests.
std::string percent_decode_path(std::string_view path);
std::string content_type_for(std::string_view requested_path, std::string_view bytes);
std::string policy_with_script_sources(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace quon_lumora::main
