/*
 * Answers page requests by decoding the URL path, probing an asset provider with a series of keys,
 * and building a status, headers and body from the first hit. The entry that takes an application
 * context only checks that a table exists, then hands over to the one that does the lookup. There
 * the content type is judged from the asset's bytes and the decoded request, while the matched key
 * decides whether a policy header is added. A miss is an ordinary 404 answer, so callers get a
 * complete response either way. The functions here keep no state between calls.
 */
#include "platform/framework/page_serving.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>

namespace quon_lumora::platform {

namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}


// The words are views into `piece`, so they must not outlive it or be read after its text is
// replaced. Runs of spaces yield no empty words, and blank input yields an empty list.
std::vector<std::string_view> words_of(std::string_view piece) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < piece.size()) {
        while (i < piece.size() && text::is_ascii_space(piece[i])) ++i;
        std::size_t start = i;
        while (i < piece.size() && !text::is_ascii_space(piece[i])) ++i;
        if (i > start) words.push_back(piece.substr(start, i - start));
    }
    return words;
}

// Looks for the dot only after the last slash, so "a.b/c" has no extension. The dot is part of the
// result: "/x/app.js" gives ".js".
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return name.substr(dot);
}

bool starts_with_bytes(std::string_view bytes, std::string_view signature) { return bytes.starts_with(signature); }

}  // namespace

// --- serving ---------------------------------------------------------------------

const std::string* ServedAsset::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return &value;
    }
    return nullptr;
}

std::string percent_decode_path(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The bound requires two characters after the percent sign. A cut-off or non-hex escape,
        // as in "100%" or "%zz", is kept literally instead of failing the request.
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = encoding::hex_digit_value(path[i + 1]);
            int low = encoding::hex_digit_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                raw.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        raw.push_back(path[i]);
    }
    // UTF-8 is checked only after all escapes are bytes, because one character may span several:
    // "%C3%A9" becomes two bytes that form a single letter.
    return utf8::lossy(raw);
}

// Signatures are tested before extensions, so a PNG requested as "x.css" is still "image/png".
// Whatever nothing recognises is "text/html", which also covers paths without an extension.
std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    // The `sv` suffix keeps the literal's full length; as a plain C string this signature would
    // end at its first zero byte and match everything.
    if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(bytes, "wOFF"sv) || starts_with_bytes(bytes, "wOF2"sv)) return "application/font-woff";
    if (starts_with_bytes(bytes, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
    const std::string_view ext = extension_of(requested_path);
    if (ascii_iequals(ext, ".svg")) return "image/svg+xml";
    if (ascii_iequals(ext, ".js") || ascii_iequals(ext, ".mjs")) return "text/javascript";
    if (ascii_iequals(ext, ".css")) return "text/css";
    if (ascii_iequals(ext, ".json")) return "application/json";
    return "text/html";
}

// Rewrites one directive and keeps the others in order. With the hash H, "img-src a; script-src b"
// becomes "img-src a; script-src b 'self' H".
std::string policy_with_script_sources(std::string_view policy, const std::vector<std::string>& hashes) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        auto end = policy.find(';', start);
        std::string_view piece = text::trim_ascii(
            policy.substr(start, end == std::string_view::npos ? end : end - start));
        // Dropping blank pieces lets a policy end in ";" without producing an empty directive.
        if (!piece.empty()) pieces.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto script = std::ranges::find_if(pieces, [](const std::string& piece) {
        auto words = words_of(piece);
        return !words.empty() && ascii_iequals(words.front(), "script-src");
    });
    std::vector<std::string> words;
    if (script == pieces.end()) {
        words.emplace_back("script-src");
    } else {
        // The words are copied into strings because `*script`, which the views point into, is
        // overwritten below.
        for (auto word : words_of(*script)) words.emplace_back(word);
    }
    // Both branches leave the directive name at index 0, so `begin() + 1` is valid and the search
    // covers sources only.
    if (std::ranges::find(words.begin() + 1, words.end(), "'self'") == words.end()) words.emplace_back("'self'");
    words.insert(words.end(), hashes.begin(), hashes.end());
    std::string directive;
    for (const auto& word : words) {
        if (!directive.empty()) directive.push_back(' ');
        directive += word;
    }
    if (script == pieces.end()) {
        pieces.push_back(std::move(directive));
    } else {
        *script = std::move(directive);
    }
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty()) joined += "; ";
        joined += piece;
    }
    return joined;
}

ServedAsset serve_asset(std::string_view path, const AssetProvider& provider, const std::optional<std::string>& csp) {
    std::string decoded = percent_decode_path(path);
    if (decoded.empty()) decoded = "index.html";
    std::string_view rest = decoded;
    if (rest.starts_with('/')) rest.remove_prefix(1);

    const std::string base = "/" + std::string(rest);
    // Order decides which asset wins. "/about" tries "/about", "/about.html", "/about/index.html",
    // then "/index.html"; a bare "/" gets its page from the last entry.
    const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html", "/index.html"};
    std::optional<std::string> bytes;
    // Points into `candidates`, which must therefore live until the policy header has been built.
    const std::string* served_key = nullptr;
    for (const auto& candidate : candidates) {
        bytes = provider.get(candidate);
        if (bytes) {
            served_key = &candidate;
            break;
        }
        log::debug("asset {} not found, trying the next fallback", candidate);
    }

    ServedAsset served;
    if (!bytes) {
        log::error("asset not found: {}", base);
        served.status = 404;
        served.headers.emplace_back("Content-Type", "text/plain");
        served.body = std::string(asset_not_found_text);
        return served;
    }
    served.headers.emplace_back("Content-Type", content_type_for(decoded, *bytes));
    // Tests the key that matched, not the request: "/about" served from "/about.html" needs the
    // policy, and the hashes are looked up under that same key.
    if (served_key->ends_with(".html") && csp) {
        served.headers.emplace_back("Content-Security-Policy",
                                    policy_with_script_sources(*csp, provider.page_script_hashes(*served_key)));
    }
    // The bytes are moved out last, since the content type check above still reads them.
    served.body = std::move(*bytes);
    return served;
}

ServedAsset serve_from_context(std::string_view path, const AppContext* context) {
    if (context == nullptr || !context->assets) {
        ServedAsset served;
        served.status = 404;
        served.headers.emplace_back("Content-Type", "text/plain");
        served.body = std::string(asset_not_found_text);
        return served;
    }
    return serve_asset(path, *context->assets, context->csp);
}

}  // namespace quon_lumora::platform
