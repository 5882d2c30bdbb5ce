// The embedded web interface: the asset table the build generates from
// frontend/ (one brotli stream per distinct content, keys sharing streams),
// and its script-hash list; the platform layer serves pages from it.
#pragma once

#include "platform/framework/app.hpp"
#include "platform/framework/page_serving.hpp"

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

// The page serving of the platform layer, under the names this module has
// always offered.
using platform::asset_not_found_text;
using platform::content_type_for;
using platform::percent_decode_path;
using platform::policy_with_script_sources;
using platform::serve_asset;
using platform::serve_from_context;
using platform::ServedAsset;

}  // namespace quon_lumora::main
