/*
 * Checks how version strings are read, ordered and turned into stale reasons. One table runs each
 * string through the rule for a running backend and the stricter rule for a managed one; direct
 * tests then pin the parsed numbers, the suffix kinds and the order. The suffix matters most:
 * between equal numbers its kind decides whether a version sorts below, level with or above the
 * plain release.
 */
#include "ownership/preflight/version.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::ownership::preflight::version {
namespace {

using K = VersionSuffix::Kind;

// In both expected fields nullopt means the version is accepted.
struct RuleCase {
    std::optional<std::string> version;
    std::optional<std::string> running;  // backend_version_stale_reason
    std::optional<std::string> managed;  // managed_backend_version_stale_reason
};

class VersionRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VersionRules, Reasons) {
    const auto& c = GetParam();
    EXPECT_EQ(backend_version_stale_reason(c.version), c.running) << c.version.value_or("<none>");
    EXPECT_EQ(managed_backend_version_stale_reason(c.version), c.managed) << c.version.value_or("<none>");
}

const std::string missing(version_missing), invalid(version_invalid), too_old(version_too_old),
    outdated(version_outdated);

// The rows show two minimums: 2026.8.4 is enough for a running backend, 2026.9.4 for a managed
// one. So 2026.9.4rc1 passes the first rule, its numbers being higher than 2026.8.4, but fails the
// second, because a pre-release sorts below its release. 99999999999999999999 does not fit in 64
// bits and counts as invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionRules,
    ::testing::Values(
        RuleCase{std::nullopt, missing, missing}, RuleCase{"", missing, missing}, RuleCase{"   ", invalid, invalid},
        RuleCase{"dev", invalid, invalid}, RuleCase{"2026.8.4", std::nullopt, outdated},
        RuleCase{" 2026.8.4\n", std::nullopt, outdated}, RuleCase{"2026.8.4rc1", too_old, too_old},
        RuleCase{"2026.8.4.dev2", too_old, too_old}, RuleCase{"2026.8.4-beta", too_old, too_old},
        RuleCase{"2026.8.4a1", too_old, too_old}, RuleCase{"2026.8.4+local", std::nullopt, outdated},
        RuleCase{"2026.8.4.post1", std::nullopt, outdated}, RuleCase{"2026.8", invalid, invalid},
        RuleCase{"v2026.8.4", invalid, invalid}, RuleCase{"2026.8.4x", invalid, invalid},
        RuleCase{"2026.8.4+", invalid, invalid}, RuleCase{"2026.8.4rc+", invalid, invalid},
        RuleCase{"2026.9.3", std::nullopt, outdated}, RuleCase{"2026.9.4", std::nullopt, std::nullopt},
        RuleCase{"2026.9.4.post2", std::nullopt, std::nullopt}, RuleCase{"2026.9.4rc1", std::nullopt, outdated},
        RuleCase{"2026.10.0", std::nullopt, std::nullopt}, RuleCase{"+2027.0.0", std::nullopt, std::nullopt},
        RuleCase{"99999999999999999999.0.0", invalid, invalid}));

TEST(Version, Parsing) {
    auto v = parse_version("2026.8.4.dev2");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 2026u);
    EXPECT_EQ(v->minor, 8u);
    EXPECT_EQ(v->patch, 4u);
    EXPECT_EQ(v->suffix, (VersionSuffix{K::Dev, 2, {}}));
    // After a hyphen the text is kept in lower case as Named, so -RC does not become the Rc kind.
    EXPECT_EQ(parse_version("2026.8.4-RC")->suffix, (VersionSuffix{K::Named, 0, "rc"}));
    EXPECT_EQ(parse_version("1.2.3post")->suffix, (VersionSuffix{K::Post, 0, {}}));
    // The number may carry a plus sign: b+7 is beta 7, not a beta with a local part.
    EXPECT_EQ(parse_version("1.2.3b+7")->suffix, (VersionSuffix{K::Beta, 7, {}}));
    EXPECT_FALSE(parse_version("1.2.x"));
    EXPECT_FALSE(parse_version("1..3"));
}

TEST(Version, SuffixParsing) {
    EXPECT_EQ(parse_version_suffix(""), (VersionSuffix{K::Release, 0, {}}));
    // A local part is checked but not kept: build.7 leaves no text, while a..b below is refused
    // for its empty piece.
    EXPECT_EQ(parse_version_suffix("+build.7"), (VersionSuffix{K::Local, 0, {}}));
    EXPECT_EQ(parse_version_suffix("-Beta.2-x"), (VersionSuffix{K::Named, 0, "beta.2-x"}));
    EXPECT_EQ(parse_version_suffix(".rc3"), (VersionSuffix{K::Rc, 3, {}}));
    EXPECT_EQ(parse_version_suffix("a"), (VersionSuffix{K::Alpha, 0, {}}));
    EXPECT_FALSE(parse_version_suffix("-"));
    EXPECT_FALSE(parse_version_suffix("+a..b"));
    EXPECT_FALSE(parse_version_suffix("-a_b"));
    EXPECT_FALSE(parse_version_suffix("rc1x"));
    EXPECT_FALSE(parse_version_suffix("c1"));
    // 2^64 is refused rather than wrapped; 2^64 - 1 is the largest number taken.
    EXPECT_FALSE(parse_version_suffix("a18446744073709551616"));
    EXPECT_EQ(parse_version_suffix("a18446744073709551615")->number, UINT64_MAX);
}

// Dereferences both results unchecked, so pass only strings that parse.
std::weak_ordering cmp(std::string_view a, std::string_view b) {
    return compare_versions(*parse_version(a), *parse_version(b));
}

TEST(Version, Ordering) {
    EXPECT_EQ(cmp("2026.8.4", "2026.8.4+build.7"), std::weak_ordering::equivalent);
    // These two rank level although their suffixes are of different kinds, so the order is weak.
    EXPECT_EQ(cmp("2026.8.4rc2", "2026.8.4-rc"), std::weak_ordering::equivalent);
    EXPECT_EQ(cmp("2026.10.0", "2026.9.4"), std::weak_ordering::greater);
    // The 9 against 0 in these rows shows that the kind outweighs the number.
    EXPECT_EQ(cmp("1.0.0.dev9", "1.0.0a0"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0a9", "1.0.0b0"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0b9", "1.0.0rc0"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0rc9", "1.0.0"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0", "1.0.0.post0"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0rc2", "1.0.0rc10"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0-alpha", "1.0.0-alphab"), std::weak_ordering::less);
    EXPECT_EQ(cmp("1.0.0-b", "1.0.0-a"), std::weak_ordering::greater);
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::version
