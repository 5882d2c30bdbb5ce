/*
 * Decides whether a newer desktop release exists that the user must install by hand, and describes
 * it as JSON. The check fetches the channel metadata, parses it into typed fields, normalizes its
 * version, holds each platform URL to that version's release directory and then compares versions;
 * a failure at any step ends the check with its error text. The order matters, because the
 * expected URL prefix is built from the normalized version. The comparison helpers order versions
 * by number first and by suffix last. Nothing is kept between calls, so the settings passed in
 * decide the result.
 */
#include "install/desktop_update_policy.hpp"

#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "ownership/probe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quon_lumora::install::desktop_update_policy {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using ownership::preflight::version::parse_decimal_u64;
using ownership::preflight::version::suffix_rank;

// Returns views into the caller's text, which must outlive them. Empty parts are kept: "a..b"
// gives three parts and an empty text gives one.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Characters compare as unsigned bytes, so "RC" sorts before "rc".
std::weak_ordering bytewise(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Two numbers compare by value, and a number sorts before text. Text that ends in a number
// compares by that number when the letters before it match, so "beta2" is below "beta10" although
// plain byte order says the opposite.
std::weak_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto na = parse_decimal_u64(a);
    const auto nb = parse_decimal_u64(b);
    if (na && nb) return *na <=> *nb;
    if (na) return std::weak_ordering::less;
    if (nb) return std::weak_ordering::greater;
    const auto sa = split_alpha_numeric(a);
    const auto sb = split_alpha_numeric(b);
    if (sa && sb && sa->first == sb->first) return sa->second <=> sb->second;
    return bytewise(a, b);
}

// The first differing part decides. If all shared parts tie, the longer tag is greater: "beta.1"
// is above "beta".
std::weak_ordering compare_named(std::string_view a, std::string_view b) {
    const auto pa = split_dots(a);
    const auto pb = split_dots(b);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        if (auto c = compare_identifiers(pa[i], pb[i]); c != 0) return c;
    }
    return pa.size() <=> pb.size();
}

// An Rc against a named tag counts only when the tag is "rc" and a number.
std::weak_ordering compare_rc_named(std::uint64_t rc, std::string_view named) {
    // For rc 2 against "rc10" this yields less. An equivalent result makes the whole version
    // comparison a tie, for which the update check offers nothing.
    const auto split = split_alpha_numeric(named);
    if (!split || split->first != "rc") return std::weak_ordering::equivalent;
    return rc <=> split->second;
}

std::weak_ordering compare_suffix(const VersionSuffix& a, const VersionSuffix& b) {
    using K = VersionSuffix::Kind;
    // Kinds of different rank are settled here, so the branches below see equal ranks only.
    if (auto c = suffix_rank(a.kind) <=> suffix_rank(b.kind); c != 0) return c;
    if (a.kind == K::Named && b.kind == K::Named) return compare_named(a.tag, b.tag);
    if (a.kind == K::Rc && b.kind == K::Named) return compare_rc_named(a.number, b.tag);
    // The helper takes the Rc side first, so the operands are swapped and comparing 0 with its
    // result flips the answer back.
    if (a.kind == K::Named && b.kind == K::Rc) return 0 <=> compare_rc_named(b.number, a.tag);
    // Release and Local tie without a look at number or tag; the pairs still left compare by
    // number.
    if (a.kind == K::Release || a.kind == K::Local) return std::weak_ordering::equivalent;
    return a.number <=> b.number;
}

// "%2e" and "%2E" are dots to a server that decodes before it resolves.
bool is_dot_segment(std::string_view segment) {
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // The bound keeps both lookahead characters inside the segment. Escapes other than the dot
        // stay as they are, since only whole "." and ".." segments matter to the result.
        if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
            (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
            decoded.push_back('.');
            // Together with the loop's own increment this passes all three characters of the
            // escape.
            i += 2;
        } else {
            decoded.push_back(segment[i]);
        }
    }
    return decoded == "." || decoded == "..";
}

// A path that climbs out with "." or ".." segments leaves the trusted prefix
// however it starts.
bool has_dot_segment(std::string_view url) {
    // Dots in a query or fragment do not move the path, so both are cut off first. Without either,
    // the end is npos and the whole text is examined.
    const auto end = url.find_first_of("?#");
    const auto path = url.substr(0, end);
    std::size_t start = 0;
    for (;;) {
        // A backslash separates segments too, because URL parsers that follow the web's rules read
        // it as a slash in http and https URLs.
        const auto slash = path.find_first_of("/\\", start);
        const auto segment = path.substr(start,
                                         slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (is_dot_segment(segment)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// A key and its alternative name count as one key.
Result<std::optional<std::string>> either_string(const Json& object, std::string_view key, std::string_view other) {
    // Presence alone counts, so both names together are refused even if one holds null. The error
    // names the first key whichever was meant.
    if (object.contains(std::string(key)) && object.contains(std::string(other))) {
        return fail(fmt::format("duplicate field `{}`", key));
    }
    QL_TRY_ASSIGN(auto value, json::optional_string(object, key));
    if (value) return value;
    return json::optional_string(object, other);
}

// An empty string passes here; blank URLs and signatures are refused later, in
// validate_channel_metadata.
Result<std::string> required_string(const Json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return found->get<std::string>();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    return ownership::preflight::version::parse_version_exact(text);
}

// Turns " v1.2.3 " into "1.2.3". The result carries no "v", which validate_channel_metadata relies
// on when it puts its own "v" before the version.
std::optional<std::string> normalize_version(std::string_view text) {
    text = text::trim_ascii(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    if (!parse_version(text)) return std::nullopt;
    return std::string(text);
}

// Splits at the first digit: "rc10" gives "rc" and 10. Text without digits, or with a digit in
// front, gives nothing, as does a remainder that does not parse as a number.
std::optional<std::pair<std::string, std::uint64_t>> split_alpha_numeric(std::string_view text) {
    const auto digit = std::ranges::find_if(text, is_digit);
    if (digit == text.begin() || digit == text.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(digit - text.begin());
    auto number = parse_decimal_u64(text.substr(at));
    if (!number) return std::nullopt;
    return std::pair(std::string(text.substr(0, at)), *number);
}

std::weak_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    // A version that does not parse ties with everything, so the update check reports no update
    // for it rather than guessing an order.
    if (!va || !vb) return std::weak_ordering::equivalent;
    if (auto c = va->major <=> vb->major; c != 0) return c;
    if (auto c = va->minor <=> vb->minor; c != 0) return c;
    if (auto c = va->patch <=> vb->patch; c != 0) return c;
    return compare_suffix(va->suffix, vb->suffix);
}

// Stops at the first field that is missing or has the wrong type. Fields not read here are
// ignored, and an empty platforms object is accepted at this stage.
Result<ChannelMetadata> parse_channel_metadata(const Json& document) {
    if (!document.is_object()) return fail("expected a JSON object");
    ChannelMetadata metadata;
    QL_TRY_ASSIGN(metadata.version, required_string(document, "version"));
    QL_TRY_ASSIGN(metadata.pypi_version, json::optional_string(document, "pypi_version"));
    QL_TRY_ASSIGN(metadata.notes, either_string(document, "notes", "body"));
    QL_TRY_ASSIGN(metadata.pub_date, either_string(document, "pub_date", "date"));
    const auto platforms = document.find("platforms");
    if (platforms == document.end()) return fail("missing field `platforms`");
    if (!platforms->is_object()) return fail("invalid type for `platforms`: expected an object");
    // One malformed entry fails the whole document, even if it belongs to a platform other than
    // the running one.
    for (const auto& [name, entry] : platforms->items()) {
        if (!entry.is_object()) return fail(fmt::format("invalid type for platform `{}`: expected an object", name));
        ChannelPlatform platform;
        QL_TRY_ASSIGN(platform.url, required_string(entry, "url"));
        QL_TRY_ASSIGN(platform.signature, required_string(entry, "signature"));
        metadata.platforms.emplace_back(name, std::move(platform));
    }
    return metadata;
}

Result<ChannelMetadata> parse_channel_metadata_text(std::string_view text) {
    QL_TRY_ASSIGN(auto document, json::parse_strict(text));
    return parse_channel_metadata(document);
}

Status validate_channel_metadata(const ChannelMetadata& metadata, std::string_view normalized_version,
                                 std::string_view release_project_url) {
    if (metadata.platforms.empty()) return fail("Desktop updater metadata has no platforms");
    // The closing slash matters: without it, version 1.2.3 would also match a directory named
    // "v1.2.30".
    const std::string trusted_prefix = fmt::format("{}/releases/download/v{}/", release_project_url,
                                                   normalized_version);
    for (const auto& [name, platform] : metadata.platforms) {
        if (text::trim_ascii(platform.url).empty()) {
            return fail(fmt::format("Desktop updater metadata missing URL for {}", name));
        }
        if (text::trim_ascii(platform.signature).empty()) {
            return fail(fmt::format("Desktop updater metadata missing signature for {}", name));
        }
        const std::string_view url = platform.url;
        // The order of these tests is needed: starts_with proves the URL is at least as long as
        // the prefix before substr uses that length. The examined part begins at the prefix's
        // closing slash, so the project URL itself is not searched for dot segments.
        if (url.find("/releases/latest/") != std::string_view::npos ||
            url.find("/releases/download/desktop-latest/") != std::string_view::npos ||
            !url.starts_with(trusted_prefix) || has_dot_segment(url.substr(trusted_prefix.size() - 1))) {
            return fail(fmt::format("Desktop updater metadata has untrusted URL for {}: {}", name, platform.url));
        }
    }
    return {};
}

std::string_view mode_name(DesktopUpdateMode mode) {
    return mode == DesktopUpdateMode::InApp ? "in_app" : "manual_linux_package";
}

// Accepts exactly the names mode_name produces; other text, including different letter case, gives
// nothing.
std::optional<DesktopUpdateMode> mode_from_name(std::string_view name) {
    if (name == "in_app") return DesktopUpdateMode::InApp;
    if (name == "manual_linux_package") return DesktopUpdateMode::ManualLinuxPackage;
    return std::nullopt;
}

Json desktop_update_policy(DesktopUpdateMode mode, std::string_view release_project_url) {
    Json policy = Json::object();
    policy["mode"] = mode_name(mode);
    // Base, prefix and a normalized version join to a release page address, such as one ending in
    // "/releases/tag/v1.2.3".
    policy["releasePageBaseUrl"] = fmt::format("{}/releases/tag/", release_project_url);
    policy["releaseTagPrefix"] = "v";
    return policy;
}

// An empty optional means there is nothing to offer, a JSON object describes a newer release, and
// an error means the check could not finish. In-app mode returns before any request is made.
Result<std::optional<Json>> check_desktop_manual_update(const ManualCheckSettings& settings) {
    if (settings.mode == DesktopUpdateMode::InApp) return std::optional<Json>{};

    http::Request request;
    request.url = settings.metadata_url;
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = settings.connect_timeout;
    request.total_timeout = settings.total_timeout;
    // A redirect target must parse and use https; a loopback host is exempt from the scheme rule.
    request.allow_redirect = [](std::string_view text) {
        auto parsed = url::parse(text);
        return parsed && (parsed->scheme == "https" || url::is_loopback_host(*parsed));
    };
    auto response = http::perform(request);
    // This failure keeps its own text, without the general prefix and without a log entry, so it
    // must be tested before the general case below.
    if (!response && response.error().kind == http::FailureKind::LibraryMissing) return fail(response.error().text);
    if (!response) {
        log::warn("Manual update metadata check failed: {}", response.error().text);
        return fail(fmt::format("Could not check for desktop updates: {}", response.error().text));
    }
    if (response->status < 200 || response->status > 299) {
        const auto status = static_cast<unsigned>(response->status);
        const std::string described = fmt::format("{} {}", status,
                                                  ownership::desktop_backend_owner::http_reason_phrase(status));
        log::warn("Manual update metadata check returned HTTP {}", described);
        return fail(fmt::format("Could not check for desktop updates: server returned HTTP {}", described));
    }
    QL_TRY_ASSIGN_WITH(auto metadata, "Invalid desktop updater metadata: {}",
                       parse_channel_metadata_text(response->body));
    const auto version = normalize_version(metadata.version);
    if (!version) return fail(fmt::format("Desktop updater metadata has invalid version: {}", metadata.version));
    QL_TRY(validate_channel_metadata(metadata, *version, settings.release_project_url));
    // Covers an equal or older release and also a pair that cannot be ordered, so a release is
    // offered only when it is provably newer.
    if (compare_versions(*version, settings.current_version) <= 0) return std::optional<Json>{};

    Json info = Json::object();
    info["version"] = *version;
    info["currentVersion"] = settings.current_version;
    // Absent optional fields become explicit nulls, so the object has the same keys for each
    // offered release.
    info["pypiVersion"] = metadata.pypi_version ? Json(*metadata.pypi_version) : Json(nullptr);
    info["body"] = metadata.notes ? Json(*metadata.notes) : Json(nullptr);
    info["date"] = metadata.pub_date ? Json(*metadata.pub_date) : Json(nullptr);
    return std::optional<Json>(std::move(info));
}

}  // namespace quon_lumora::install::desktop_update_policy
