// Serving the page scheme from an embedded table: the fallback chain, the
// content type, and the policy header with the page's script hashes. The
// product hands its table and policy in through the application context.
#pragma once

#include "platform/framework/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::platform {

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
ServedAsset serve_asset(std::string_view path, const AssetProvider& provider, const std::optional<std::string>& csp);

// The page scheme's answer from the application's own table and policy; a
// context without a table serves nothing.
ServedAsset serve_from_context(std::string_view path, const AppContext* context);

// Pieces of the algorithm, for tests.
std::string percent_decode_path(std::string_view path);
std::string content_type_for(std::string_view requested_path, std::string_view bytes);
std::string policy_with_script_sources(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace quon_lumora::platform
