/*
 * Checks the rules that decide whether a release is newer and whether its channel document may be
 * used. Version texts pass through parsing, trimming and suffix helpers, and the comparison built
 * on them is pinned down by ascending chains and equal pairs. Channel documents are parsed from
 * text, while validation gets metadata assembled in memory and is tried against one version and
 * one project URL. The last tests cover the mode names, the policy answer for each mode and the
 * manual check. The tests share only constants and small builders, so they can run in whatever
 * order.
 */
#include "install/desktop_update_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quon_lumora::install::desktop_update_policy {
namespace {

using K = VersionSuffix::Kind;

// An empty `expected` means that the text must be refused as a version.
struct ParseCase {
    std::string text;
    std::optional<Version> expected;
};

// Without a fourth argument this is a plain release, which keeps the rows below short.
Version v(std::uint64_t a, std::uint64_t b, std::uint64_t c, VersionSuffix s = {}) { return {a, b, c, std::move(s)}; }

class ParseVersion : public ::testing::TestWithParam<ParseCase> {};

// Runs once for each row; the text is added to the message because a failure otherwise names the
// row only by its index.
TEST_P(ParseVersion, Table) { EXPECT_EQ(parse_version(GetParam().text), GetParam().expected) << GetParam().text; }

// A suffix without a number counts as 0, so "1.2.3a" is alpha 0. A plus sign passes before the
// first number and after "post", but not in "1.2.+3". Only the short forms a and rc are taken:
// "alpha1" and "beta" fail unless a hyphen makes them a named suffix, which is kept in lower case
// ("RC.1" becomes "rc.1"). What follows "+" must not be empty, yet its text is not kept. The
// largest 64-bit number parses, and one more is refused instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseVersion,
    ::testing::Values(ParseCase{"1.2", std::nullopt}, ParseCase{"1.2.x", std::nullopt}, ParseCase{"+1.2.3", v(1, 2, 3)},
                      ParseCase{"1.2.+3", std::nullopt}, ParseCase{"v1.2.3", std::nullopt},
                      ParseCase{" 1.2.3", std::nullopt}, ParseCase{"1.2.3alpha1", std::nullopt},
                      ParseCase{"1.2.3beta", std::nullopt}, ParseCase{"1.2.3a", v(1, 2, 3, {K::Alpha, 0, {}})},
                      ParseCase{"1.2.3.post+2", v(1, 2, 3, {K::Post, 2, {}})}, ParseCase{"1.2.3.post-2", std::nullopt},
                      ParseCase{"1.2.3post", v(1, 2, 3, {K::Post, 0, {}})},
                      ParseCase{"1.2.3.dev3", v(1, 2, 3, {K::Dev, 3, {}})},
                      ParseCase{"1.2.3rc2", v(1, 2, 3, {K::Rc, 2, {}})},
                      ParseCase{"1.2.3-RC.1", v(1, 2, 3, {K::Named, 0, "rc.1"})}, ParseCase{"1.2.3-", std::nullopt},
                      ParseCase{"1.2.3-a..b", std::nullopt}, ParseCase{"1.2.3+build.5", v(1, 2, 3, {K::Local, 0, {}})},
                      ParseCase{"1.2.3+", std::nullopt}, ParseCase{"1.2.3.rc+", std::nullopt},
                      ParseCase{"18446744073709551615.0.0", v(UINT64_MAX, 0, 0)},
                      ParseCase{"18446744073709551616.0.0", std::nullopt}, ParseCase{"1.2.3.4", std::nullopt}));

// Surrounding blanks go first, then a single lower-case "v"; the rest must parse as a version.
// "vv1.2.3" fails because "v1.2.3" remains after the first is taken off.
TEST(NormalizeVersion, PrefixAndBlanks) {
    EXPECT_EQ(normalize_version("v1.2.3"), "1.2.3");
    EXPECT_EQ(normalize_version("  v1.2.3-rc.1 \n"), "1.2.3-rc.1");
    EXPECT_EQ(normalize_version("V1.2.3"), std::nullopt);
    EXPECT_EQ(normalize_version("  V1.2.3"), std::nullopt);
    EXPECT_EQ(normalize_version("vv1.2.3"), std::nullopt);
    // The text as it stands, not the numbers formatted again.
    EXPECT_EQ(normalize_version("+01.2.3"), "+01.2.3");
}

// The text must be letters followed by digits up to its end. If either part is missing, or
// something follows the digits, there is no result.
TEST(SplitAlphaNumeric, Examples) {
    EXPECT_EQ(split_alpha_numeric("rc1"), std::pair(std::string("rc"), std::uint64_t{1}));
    EXPECT_EQ(split_alpha_numeric("rc"), std::nullopt);
    EXPECT_EQ(split_alpha_numeric("1"), std::nullopt);
    EXPECT_EQ(split_alpha_numeric("rc1a"), std::nullopt);
}

// Three outcomes are kept apart: a number was read, the word matched but what follows is no number
// ("post-1"), or the suffix is of another kind altogether ("rc1").
TEST(SuffixParts, NumberedAndIdentifiers) {
    EXPECT_EQ(parse_numbered_suffix(".post7", {".post", "post"}).number, 7u);
    EXPECT_EQ(parse_numbered_suffix("post-1", {".post", "post"}).match, NumberedSuffix::Match::Invalid);
    EXPECT_EQ(parse_numbered_suffix("rc1", {".post", "post"}).match, NumberedSuffix::Match::NoMatch);
    // Dots separate identifiers and none may be empty, which rules out "alpha..1" and the empty
    // text; a hyphen within one is allowed.
    EXPECT_TRUE(suffix_part_valid("alpha.1-x"));
    EXPECT_FALSE(suffix_part_valid("alpha..1"));
    EXPECT_FALSE(suffix_part_valid(""));
}

// Turns the ordering into a word, so that a failed comparison prints something readable.
std::string order_name(std::weak_ordering o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

// Each is strictly less than the next.
TEST(CompareVersions, AscendingChains) {
    // The first chain ranks the kinds of suffix around the plain release. In the second a shorter
    // list of identifiers comes first, a number ranks below a word, and 2 is below 11 because
    // numbers are compared by value. "rc9" before "rc10" needs the split into letters and number,
    // as plain text order would reverse them. The last chain compares across the two ways of
    // writing a suffix.
    const std::vector<std::vector<std::string>> chains = {
        {"1.2.3.dev1", "1.2.3a1", "1.2.3b1", "1.2.3rc1", "1.2.3", "1.2.3.post1"},
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc9", "1.0.0-rc10"},
        {"1.0.0-rc2", "1.2.3rc1"},  // numbers first
        {"2026.9.18", "2026.9.19", "2026.10.0"},
        {"1.2.3rc1", "1.2.3-rc2"},
    };
    for (const auto& chain : chains) {
        // Writing the bound as `i + 1 < size` avoids the wrap-around that `size - 1` would have
        // for an empty chain. Neighbours are compared both ways round, so a comparison that always
        // said "less" would fail.
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            EXPECT_EQ(order_name(compare_versions(chain[i], chain[i + 1])), "less")
                << chain[i] << " < " << chain[i + 1];
            EXPECT_EQ(order_name(compare_versions(chain[i + 1], chain[i])), "greater") << chain[i + 1];
        }
    }
}

TEST(CompareVersions, EqualPairs) {
    // Equal here means that neither is newer. That holds for two spellings of one version, for
    // suffixes that cannot be ranked against each other (rc2 and -beta), for a "+" part, which
    // does not count, and for text that is not a version. The last pair shows that a "v" does no
    // harm, though parse_version refuses it.
    const std::vector<std::pair<std::string, std::string>> pairs = {{"1.2.3rc2", "1.2.3-rc2"},
                                                                    {"1.2.3rc2", "1.2.3-beta"},
                                                                    {"1.2.3+build.5", "1.2.3"},
                                                                    {"not a version", "1.2.3"},
                                                                    {"1.2.3", "v1.2.3"}};
    for (const auto& [a, b] : pairs) {
        EXPECT_EQ(order_name(compare_versions(a, b)), "equal") << a << " = " << b;
        EXPECT_EQ(order_name(compare_versions(b, a)), "equal") << b << " = " << a;
    }
}

// The order is not transitive: 1.2.3rc1 = 1.2.3-beta = 1.2.3rc5, yet
// 1.2.3rc1 < 1.2.3rc5. It decides "newer than" and is never used to sort.
TEST(CompareVersions, NotTransitiveSoNeverASortKey) {
    EXPECT_EQ(order_name(compare_versions("1.2.3rc1", "1.2.3-beta")), "equal");
    EXPECT_EQ(order_name(compare_versions("1.2.3-beta", "1.2.3rc5")), "equal");
    EXPECT_EQ(order_name(compare_versions("1.2.3rc1", "1.2.3rc5")), "less");
}

// Each platform gets a signature that is not blank, so a test can spoil one piece and leave the
// rest in order.
ChannelMetadata metadata_with(std::vector<std::pair<std::string, std::string>> urls) {
    ChannelMetadata metadata;
    metadata.version = "2026.9.19";
    for (auto& [name, url] : urls) metadata.platforms.emplace_back(name, ChannelPlatform{url, "c2ln"});
    return metadata;
}

// Has no slash at its end, and the expected policy answers show one being added before "releases".
constexpr std::string_view project = "https://github.com/quon-ai/vireth-lumora";

TEST(ValidateChannelMetadata, TrustedPrefix) {
    const std::string good = "https://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.19/app.tar.gz";
    EXPECT_TRUE(validate_channel_metadata(metadata_with({{"linux-x86_64", good}}), "2026.9.19", project));

    // The first four begin with the right prefix as text and are refused for what follows: dot
    // segments, plain or percent-encoded, or a second releases path. The next two name another
    // tag; "v2026.9.1" is also the beginning of "v2026.9.19", so the tag must match whole. The
    // last two differ in the project, whose name merely starts the same, and in the scheme.
    const std::vector<std::string> untrusted = {
        "https://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.19/../../../evil/app.tar.gz",
        "https://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.19/%2e%2e/v2026.9.1/app.tar.gz",
        "https://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.19/./app.tar.gz",
        "https://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.19/x/releases/latest/app.tar.gz",
        "https://github.com/quon-ai/vireth-lumora/releases/download/desktop-latest/app.tar.gz",
        "https://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.1/app.tar.gz",
        "https://github.com/quon-ai/vireth-lumora-evil/releases/download/v2026.9.19/app.tar.gz",
        "http://github.com/quon-ai/vireth-lumora/releases/download/v2026.9.19/app.tar.gz",
    };
    for (const auto& url : untrusted) {
        auto checked = validate_channel_metadata(metadata_with({{"linux-x86_64", url}}), "2026.9.19", project);
        // Ends the test if a URL was accepted, so that error() is read only from a failed result.
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error(), "Desktop updater metadata has untrusted URL for linux-x86_64: " + url);
    }
}

TEST(ValidateChannelMetadata, MissingPieces) {
    auto none = metadata_with({});
    EXPECT_EQ(validate_channel_metadata(none, "2026.9.19", project).error(),
              "Desktop updater metadata has no platforms");
    // Blanks alone count as a missing URL, and a tab as a missing signature below.
    auto blank_url = metadata_with({{"darwin-aarch64", "  "}});
    EXPECT_EQ(validate_channel_metadata(blank_url, "2026.9.19", project).error(),
              "Desktop updater metadata missing URL for darwin-aarch64");
    // This URL lies outside the project too, yet the error is about the signature: missing pieces
    // are reported before the URL's origin is judged.
    auto blank_signature = metadata_with({{"darwin-aarch64", "https://x"}});
    blank_signature.platforms[0].second.signature = "\t";
    EXPECT_EQ(validate_channel_metadata(blank_signature, "2026.9.19", project).error(),
              "Desktop updater metadata missing signature for darwin-aarch64");
}

TEST(ParseChannelMetadata, KeysAndAlternatives) {
    // `body` and `date` are accepted as other names for `notes` and `pub_date`, and unknown keys
    // are ignored at both levels.
    auto parsed = parse_channel_metadata_text(
        R"({"version":"v2026.9.19","body":"notes","date":"2026-09-20T10:00:00Z","extra":1,)"
        R"("platforms":{"linux-x86_64":{"url":"https://x","signature":"s","more":true}}})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->notes, "notes");
    EXPECT_EQ(parsed->pub_date, "2026-09-20T10:00:00Z");
    ASSERT_EQ(parsed->platforms.size(), 1u);
    EXPECT_EQ(parsed->platforms[0].second.url, "https://x");

    // Giving a field under both of its names is refused, and so is a repeated key, of which an
    // ordinary JSON object would silently keep one. The others lack a required field, have a
    // number for the version, or are not JSON at all.
    const std::vector<std::string> bad = {
        R"({"version":"1.2.3","notes":"a","body":"b","platforms":{}})",
        R"({"version":"1.2.3","pub_date":"a","date":"b","platforms":{}})",
        R"({"version":"1.2.3","platforms":{},"platforms":{}})",
        R"({"platforms":{}})",
        R"({"version":1,"platforms":{}})",
        R"({"version":"1.2.3"})",
        R"({"version":"1.2.3","platforms":{"x":{"url":"u"}}})",
        R"(<html>not json</html>)",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_channel_metadata_text(text)) << text;
}

TEST(Policy, AnswerOfEachMode) {
    EXPECT_EQ(desktop_update_policy(DesktopUpdateMode::InApp, project).dump(),
              R"({"mode":"in_app","releasePageBaseUrl":"https://github.com/quon-ai/vireth-lumora/releases/tag/",)"
              R"("releaseTagPrefix":"v"})");
    // The project URL is taken from the argument in either mode, not from a built-in one.
    EXPECT_EQ(desktop_update_policy(DesktopUpdateMode::ManualLinuxPackage, "https://code.example/p").dump(),
              R"({"mode":"manual_linux_package","releasePageBaseUrl":"https://code.example/p/releases/tag/",)"
              R"("releaseTagPrefix":"v"})");
    // Every mode must survive the way to its name and back, so a mode added to the code belongs in
    // this list as well.
    for (const auto mode : {DesktopUpdateMode::InApp, DesktopUpdateMode::ManualLinuxPackage}) {
        EXPECT_EQ(mode_from_name(mode_name(mode)), mode);
    }
    // Names match exactly: a hyphen, another case, a shortened form or a trailing blank gives no
    // mode.
    for (const auto* name : {"", "in-app", "In_App", "manual", "manual_linux_package "}) {
        EXPECT_EQ(mode_from_name(name), std::nullopt) << name;
    }
}

TEST(ManualCheck, InAppAnswersNullWithoutNetwork) {
    ManualCheckSettings settings;
    settings.mode = DesktopUpdateMode::InApp;
    // Nothing can be fetched from this address, so a request would turn the answer into an error.
    // Success therefore shows that the mode is looked at first.
    settings.metadata_url = "http://192.0.2.1:9/unreachable.json";
    auto answer = check_desktop_manual_update(settings);
    ASSERT_TRUE(answer) << answer.error();
    // The outer result is a success and the inner value is empty, which the command passes on as
    // null.
    EXPECT_FALSE(*answer);
}

}  // namespace
}  // namespace quon_lumora::install::desktop_update_policy
