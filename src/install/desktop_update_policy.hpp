// The desktop application's version rules and update policy: release
// versions parsed and ordered, the release channel's document read and
// checked, the update mode of this build, and the release check of a build
// that a system package updates.
#pragma once

#include "base/result.hpp"
#include "ownership/preflight/version.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::install::desktop_update_policy {

using Json = nlohmann::ordered_json;

// The suffix grammar is shared with the backend's version rules.
using ownership::preflight::version::NumberedSuffix;
using ownership::preflight::version::parse_numbered_suffix;
using ownership::preflight::version::parse_version_suffix;
using ownership::preflight::version::suffix_part_valid;
using ownership::preflight::version::Version;
using ownership::preflight::version::VersionSuffix;

// Three dot-separated numbers, the third followed by a suffix. No trimming
// and no "v" prefix.
std::optional<Version> parse_version(std::string_view text);

// Trimmed, one leading lower-case "v" dropped; the text as it then stands
// when it parses.
std::optional<std::string> normalize_version(std::string_view text);

// "rc12" -> ("rc", 12): a non-empty leading part before the first digit,
// digits to the end.
std::optional<std::pair<std::string, std::uint64_t>> split_alpha_numeric(std::string_view text);

// Not a total order (an Rc and an unrelated named tag are equal); an
// unparseable side makes the two equal, so it is never offered as newer.
// Used to decide "newer than", never to sort.
std::weak_ordering compare_versions(std::string_view a, std::string_view b);

struct ChannelPlatform {
    std::string url;
    std::string signature;
};

struct ChannelMetadata {
    std::string version;
    std::optional<std::string> pypi_version;
    std::optional<std::string> notes;     // "notes" or "body"
    std::optional<std::string> pub_date;  // "pub_date" or "date"
    std::vector<std::pair<std::string, ChannelPlatform>> platforms;
};

// Reads the document; a key given twice (also as its alternative), a
// missing required key or a wrong type is an error naming the key.
Result<ChannelMetadata> parse_channel_metadata(const Json& document);
Result<ChannelMetadata> parse_channel_metadata_text(std::string_view text);

// Every platform needs a URL under "<project>/releases/download/v<V>/" and a
// signature.
Status validate_channel_metadata(const ChannelMetadata& metadata, std::string_view normalized_version,
                                 std::string_view release_project_url);

// Who updates the program: itself ("in_app"), or the system's package
// manager ("manual_linux_package"; the program only tells of a newer
// release). A build setting.
enum class DesktopUpdateMode { InApp, ManualLinuxPackage };
std::string_view mode_name(DesktopUpdateMode mode);
std::optional<DesktopUpdateMode> mode_from_name(std::string_view name);

// The answer of "desktop_update_policy".
Json desktop_update_policy(DesktopUpdateMode mode, std::string_view release_project_url);

struct ManualCheckSettings {
    DesktopUpdateMode mode = DesktopUpdateMode::InApp;
    std::string metadata_url;
    std::string release_project_url;
    std::string current_version;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
};

// "check_desktop_manual_update": the `ManualUpdateInfo` of a newer release,
// none when there is none or the program updates itself (no request then).
Result<std::optional<Json>> check_desktop_manual_update(const ManualCheckSettings& settings);

}  // namespace quon_lumora::install::desktop_update_policy
