// Backend versions: parsing, ordering and the two minimum-version rules, one
// for any running backend and a stricter one for the managed install.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::ownership::preflight::version {

inline constexpr std::string_view min_backend_version = "2026.8.4";
inline constexpr std::string_view min_managed_backend_version = "2026.9.4";

inline constexpr std::string_view version_missing = "desktop_backend_version_missing";
inline constexpr std::string_view version_invalid = "desktop_backend_version_invalid";
inline constexpr std::string_view version_too_old = "desktop_backend_version_too_old";
inline constexpr std::string_view version_outdated = "desktop_backend_version_outdated";

// What follows the patch number. Ranks: Dev < Alpha < Beta < Rc = Named <
// Release = Local < Post.
struct VersionSuffix {
    enum class Kind { Dev, Alpha, Beta, Rc, Named, Release, Local, Post };
    Kind kind = Kind::Release;
    std::uint64_t number = 0;  // Dev, Alpha, Beta, Rc, Post
    std::string tag;           // Named, lower-cased

    bool operator==(const VersionSuffix&) const = default;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    VersionSuffix suffix;

    bool operator==(const Version&) const = default;
};

// "" Release; "+tag" Local; "-tag" Named; ".post"/"post", ".dev"/"dev",
// ".rc"/"rc", "a", "b" with a number. Anything else: none. Shared with the
// desktop application's own version rules (desktop_update_policy.hpp).
std::optional<VersionSuffix> parse_version_suffix(std::string_view text);

// One keyword set of the suffix grammar: the first keyword that starts the
// text decides; what follows it must be empty (0) or a number with one
// optional leading "+".
struct NumberedSuffix {
    enum class Match { Number, Invalid, NoMatch };
    Match match = Match::NoMatch;
    std::uint64_t number = 0;
};
NumberedSuffix parse_numbered_suffix(std::string_view text, std::initializer_list<std::string_view> keywords);

// One or more identifiers joined by ".", each non-empty and made of ASCII
// letters, digits and "-".
bool suffix_part_valid(std::string_view text);

std::optional<Version> parse_version(std::string_view text);
// The same without trimming (the desktop application's own rule).
std::optional<Version> parse_version_exact(std::string_view text);

// Decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// The ordering rank of a suffix kind (Dev 0 ... Post 5).
int suffix_rank(VersionSuffix::Kind kind);

// Not a total order: an "rc" equals any named tag of the same release.
std::weak_ordering compare_versions(const Version& a, const Version& b);

// The running-backend rule (minimum 2026.8.4).
std::optional<std::string> backend_version_stale_reason(const std::optional<std::string>& version);
// The managed-install rule: the running-backend rule, then minimum 2026.9.4.
std::optional<std::string> managed_backend_version_stale_reason(const std::optional<std::string>& version);

}  // namespace quon_lumora::ownership::preflight::version
