/*
 * Parses versions of the form major.minor.patch with an optional suffix, orders them, and gives a
 * reason when a backend's version is missing, malformed or below a minimum. The text is cut at its
 * first two dots, the digits after them form the patch, and what remains goes to the suffix
 * parser. Text that does not fit yields nullopt at each level up to the caller. The stale-reason
 * functions build on this parsing and ordering.
 */
#include "ownership/preflight/version.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <utility>

namespace quon_lumora::ownership::preflight::version {

namespace {

// Compares with ASCII directly, so the locale has no influence and a negative char is no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Leading zeros are accepted, so "007" gives 7; a sign, a blank or empty text fails.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow wraps silently. The largest value
        // is 18446744073709551615, so 1844674407370955161 may still take the digit 5 but not 6.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

namespace {

// An unsigned number with an optional leading "+".
std::optional<std::uint64_t> plain_number(std::string_view text) {
    // Only one plus is removed: "+5" gives 5, while "+" and "++5" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_decimal_u64(text);
}

// A suffix number: nothing (0) or a plain number.
std::optional<std::uint64_t> suffix_number(std::string_view text) {
    // A bare keyword counts as number 0, so "1.2.3rc" and "1.2.3rc0" are equal.
    if (text.empty()) return 0;
    return plain_number(text);
}

}  // namespace

// Each part between dots needs at least one letter, digit or hyphen: "abc.1" passes, "a..b" and
// ".a" fail.
bool suffix_part_valid(std::string_view text) {
    if (text.empty()) return false;
    size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        // After a trailing dot start equals the text's size, which substr accepts; the empty part
        // it gives is then refused.
        start = dot + 1;
    }
}

// The first keyword that is a prefix ends the search. With {".rc", "rc"}, "rc2" gives number 2 and
// "rcx" gives Invalid.
NumberedSuffix parse_numbered_suffix(std::string_view text, std::initializer_list<std::string_view> keywords) {
    for (const auto keyword : keywords) {
        if (!text.starts_with(keyword)) continue;
        auto number = suffix_number(text.substr(keyword.size()));
        if (!number) return {NumberedSuffix::Match::Invalid, 0};
        return {NumberedSuffix::Match::Number, *number};
    }
    return {};
}

// For equal numbers this gives 1.2.3.dev1 < 1.2.3a1 < 1.2.3b1 < 1.2.3rc1 < 1.2.3 < 1.2.3.post1. A
// hyphen tag ranks with rc, below the release.
int suffix_rank(VersionSuffix::Kind kind) {
    using K = VersionSuffix::Kind;
    switch (kind) {
        case K::Dev: return 0;
        case K::Alpha: return 1;
        case K::Beta: return 2;
        case K::Rc:
        case K::Named: return 3;
        case K::Release:
        case K::Local: return 4;
        case K::Post: return 5;
    }
    return 4;
}

namespace {

std::weak_ordering compare_suffix(const VersionSuffix& a, const VersionSuffix& b) {
    using K = VersionSuffix::Kind;
    if (auto c = suffix_rank(a.kind) <=> suffix_rank(b.kind); c != 0) return c;
    if (a.kind == K::Named && b.kind == K::Named) {
        return std::lexicographical_compare_three_way(
            a.tag.begin(), a.tag.end(), b.tag.begin(), b.tag.end(),
            [](char x, char y) { return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y); });
    }
    if (a.kind != b.kind) return std::weak_ordering::equivalent;  // Rc/Named, Release/Local
    // Local labels carry no weight: 1.2.3+a, 1.2.3+b and 1.2.3 are all equivalent.
    if (a.kind == K::Release || a.kind == K::Local) return std::weak_ordering::equivalent;
    // Only equal kinds that carry a number get here, so rc2 sorts before rc10.
    return a.number <=> b.number;
}

// Parsed once, on first use. The result is dereferenced unchecked, so min_backend_version must
// stay a text that parse_version accepts.
const Version& min_backend() {
    static const Version v = *parse_version(min_backend_version);
    return v;
}

const Version& min_managed() {
    static const Version v = *parse_version(min_managed_backend_version);
    return v;
}

}  // namespace

std::optional<VersionSuffix> parse_version_suffix(std::string_view text) {
    using K = VersionSuffix::Kind;
    if (text.empty()) return VersionSuffix{K::Release, 0, {}};
    if (text.front() == '+') {
        if (!suffix_part_valid(text.substr(1))) return std::nullopt;
        return VersionSuffix{K::Local, 0, {}};
    }
    if (text.front() == '-') {
        const auto tag = text.substr(1);
        if (!suffix_part_valid(tag)) return std::nullopt;
        // Lower-casing makes "-RC1" and "-rc1" the same tag.
        std::string lower(tag);
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return VersionSuffix{K::Named, 0, std::move(lower)};
    }
    // The first keyword set that matches decides, even with a bad number.
    const auto numbered = [&](std::initializer_list<std::string_view> keywords,
                              K kind) -> std::optional<std::optional<VersionSuffix>> {
        const auto found = parse_numbered_suffix(text, keywords);
        if (found.match == NumberedSuffix::Match::NoMatch) return std::nullopt;
        // The outer optional tells whether a keyword matched, the inner one whether its number was
        // good. An empty inner value ends the parse as a failure instead of trying the next set.
        if (found.match == NumberedSuffix::Match::Invalid) return std::optional<VersionSuffix>{};
        return std::optional<VersionSuffix>(VersionSuffix{kind, found.number, {}});
    };
    if (auto s = numbered({".post", "post"}, K::Post)) return *s;
    if (auto s = numbered({".dev", "dev"}, K::Dev)) return *s;
    if (auto s = numbered({".rc", "rc"}, K::Rc)) return *s;
    if (auto s = numbered({"a"}, K::Alpha)) return *s;
    if (auto s = numbered({"b"}, K::Beta)) return *s;
    return std::nullopt;
}

// The exact form refuses blanks, so " 1.2.3" parses only through this trimming.
std::optional<Version> parse_version(std::string_view text) { return parse_version_exact(text::trim_ascii(text)); }

std::optional<Version> parse_version_exact(std::string_view text) {
    const auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = plain_number(text.substr(0, first));
    auto minor = plain_number(text.substr(first + 1, second - first - 1));
    if (!major || !minor) return std::nullopt;
    // For "1.2.3.post1" this is "3.post1": the patch becomes 3 and ".post1" goes to the suffix
    // parser. Without a leading digit the patch is empty and the parse fails.
    const auto third = text.substr(second + 1);
    size_t digits = 0;
    while (digits < third.size() && is_digit(third[digits])) ++digits;
    auto patch = parse_decimal_u64(third.substr(0, digits));
    if (!patch) return std::nullopt;
    auto suffix = parse_version_suffix(third.substr(digits));
    if (!suffix) return std::nullopt;
    return Version{*major, *minor, *patch, std::move(*suffix)};
}

// The suffix counts only between equal numbers, so 1.2.4.dev1 is above 1.2.3.post9.
std::weak_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    return compare_suffix(a.suffix, b.suffix);
}

std::optional<std::string> backend_version_stale_reason(const std::optional<std::string>& version) {
    // Empty counts as missing, but a text of blanks alone is reported as invalid.
    if (!version || version->empty()) return std::string(version_missing);
    auto parsed = parse_version(*version);
    if (!parsed) return std::string(version_invalid);
    // The minimum itself passes. Were it 1.2.3, then 1.2.3rc1 would be too old.
    if (compare_versions(*parsed, min_backend()) < 0) return std::string(version_too_old);
    return std::nullopt;
}

std::optional<std::string> managed_backend_version_stale_reason(const std::optional<std::string>& version) {
    if (auto reason = backend_version_stale_reason(version)) return reason;
    // Both dereferences rely on the check above: no reason from it means the version is present
    // and parses.
    if (compare_versions(*parse_version(*version), min_managed()) < 0) return std::string(version_outdated);
    return std::nullopt;
}

}  // namespace quon_lumora::ownership::preflight::version
