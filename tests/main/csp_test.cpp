/*
 * Checks how configured endpoints become sources in the content security policy. An endpoint is
 * first reduced to its origin or skipped, then appended to the directives that suit its scheme,
 * unless it is already there. The tests cover the whole path through extend_policy_with_endpoints
 * and extend_csp_with_hf_endpoints, and its steps separately. Most compare the result with the
 * shared base policy, directive by directive.
 */
#include "main/app_config.hpp"
#include "main/internal/csp.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quon_lumora::main {
namespace {

// Computed once before the tests run and const, so each test extends a copy.
const std::string base = base_content_security_policy();

// Returns the directive with its name, or an empty string when there is none. It splits on exactly
// "; " and compares names case-sensitively, so it suits only policies already written in that
// form. The space after the name keeps a longer name with the same beginning from matching.
std::string directive(const std::string& policy, const std::string& name) {
    std::size_t start = 0;
    while (start < policy.size()) {
        auto end = policy.find("; ", start);
        std::string piece = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.starts_with(name + " ")) return piece;
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return {};
}

// The extension works in place on an optional policy, hence the local copy.
std::string extended(const std::vector<std::string>& endpoints) {
    std::optional<std::string> policy = base;
    extend_policy_with_endpoints(policy, endpoints);
    return *policy;
}

// With no script-src, browsers fall back to default-src for scripts, which is 'self' here. Any
// change to the configured text must be repeated in this literal.
TEST(ContentSecurityPolicy, BaseTextHasSevenDirectivesAndNoScriptDirective) {
    EXPECT_EQ(base,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* "
              "ws://127.0.0.1:* http://127.0.0.1:* https://huggingface.co https://*.huggingface.co "
              "https://datasets-server.huggingface.co; img-src 'self' data: blob: https:; media-src 'self' data: "
              "blob: https: http://localhost:* http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self' "
              "data:; frame-src 'self' http://localhost:* http://127.0.0.1:*");
}

// The irregular spacing is deliberate: rejoining the directives would normalise it, so equality
// proves the text was not rewritten. Blank, ftp and non-loopback http endpoints yield no source
// and count as no endpoints. A missing policy stays missing rather than being created.
TEST(ContentSecurityPolicy, NoEndpointsLeavesThePolicyByteForByte) {
    std::optional<std::string> policy = "default-src  'self' ;connect-src 'self'";
    extend_policy_with_endpoints(policy, {});
    EXPECT_EQ(*policy, "default-src  'self' ;connect-src 'self'");
    extend_policy_with_endpoints(policy, {"   ", "ftp://x", "http://example.com"});
    EXPECT_EQ(*policy, "default-src  'self' ;connect-src 'self'");
    std::optional<std::string> none;
    extend_policy_with_endpoints(none, {"https://hub.example"});
    EXPECT_FALSE(none.has_value());
}

struct SourceCase {
    std::string endpoint;
    std::optional<std::string> origin;  // none: skipped
};

class EndpointSources : public testing::TestWithParam<SourceCase> {};

// One endpoint goes in, so the result holds one origin or none.
TEST_P(EndpointSources, ReduceToTheirOriginOrAreSkipped) {
    const auto& c = GetParam();
    const auto sources = hf_csp_sources({c.endpoint});
    if (c.origin) {
        ASSERT_EQ(sources.size(), 1u) << c.endpoint;
        EXPECT_EQ(sources[0], *c.origin);
    } else {
        // The message is evaluated only if the expectation fails, so sources[0] is read only when
        // an element exists.
        EXPECT_TRUE(sources.empty()) << c.endpoint << " gave " << sources[0];
    }
}

// A bare host gets https, paths and trailing slashes are dropped, and plain http passes only for
// loopback hosts. The scheme is lowercased while a host name keeps its case, but IPv6 addresses
// are rewritten: 2001:db8::0001 becomes 2001:db8::1. Port 99999 fails because ports end at 65535.
// The literal split before "b.example" must stay, since "b" is a hex digit and would otherwise
// join the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointSources,
    testing::Values(
        SourceCase{"hub.example.org", "https://hub.example.org"},
        SourceCase{"  https://hub.example.org/  ", "https://hub.example.org"},
        SourceCase{"https://hub.example.org/api/models///", "https://hub.example.org"},
        SourceCase{"http://localhost:8080/", "http://localhost:8080"},
        SourceCase{"HTTP://LOCALHOST:8080", "http://LOCALHOST:8080"},
        SourceCase{"http://127.1.2.3:9000", "http://127.1.2.3:9000"},
        SourceCase{"http://mirror.localhost", "http://mirror.localhost"},
        SourceCase{"http://[::1]:8080", "http://[::1]:8080"},
        SourceCase{"https://[2001:db8::0001]:8443/x", "https://[2001:db8::1]:8443"},
        SourceCase{"https://[2001:DB8::1]", "https://[2001:db8::1]"},
        SourceCase{"\xC2\xA0https://hub.example.org\xE3\x80\x80", "https://hub.example.org"},
        SourceCase{"http://0.0.0.0:8080", std::nullopt}, SourceCase{"http://example.com", std::nullopt},
        SourceCase{"http://localhost.evil.com", std::nullopt}, SourceCase{"http://127.0.0.1.example.com", std::nullopt},
        SourceCase{"https://hub.example.org/?q=1", std::nullopt},
        SourceCase{"https://hub.example.org#top", std::nullopt},
        SourceCase{"https://user:pw@hub.example.org", std::nullopt}, SourceCase{"https://*.example.org", std::nullopt},
        SourceCase{"https://hub.example.org:", std::nullopt}, SourceCase{"https://hub.example.org:80a", std::nullopt},
        SourceCase{"https://h\xC3\xBC"
                   "b.example",
                   std::nullopt},
        SourceCase{"https://hub example.org", std::nullopt}, SourceCase{"https://hub.example.org,evil", std::nullopt},
        SourceCase{"https://hub.example.org;script-src", std::nullopt},
        SourceCase{"https://hub.example.org'", std::nullopt}, SourceCase{"ws://localhost:8080", std::nullopt},
        SourceCase{"ftp://hub.example.org", std::nullopt}, SourceCase{"file:///etc/passwd", std::nullopt},
        SourceCase{"   ", std::nullopt},
        // Malformed hosts that pass the character rules.
        SourceCase{"https://:443", std::nullopt}, SourceCase{"https://[zz]", std::nullopt},
        SourceCase{"https://[zz]:443", std::nullopt}, SourceCase{"https://a:b:443", std::nullopt},
        SourceCase{"https://hub]:443", std::nullopt}, SourceCase{"https://hub.example.org:99999", std::nullopt}));

TEST(ContentSecurityPolicy, LoopbackHttpGoesToConnectImageAndMedia) {
    const std::string policy = extended({"http://localhost:8080/"});
    EXPECT_TRUE(
        directive(policy, "connect-src").ends_with("https://datasets-server.huggingface.co http://localhost:8080"));
    EXPECT_TRUE(directive(policy, "img-src").ends_with("https: http://localhost:8080"));
    EXPECT_TRUE(directive(policy, "media-src").ends_with("http://127.0.0.1:* http://localhost:8080"));
    EXPECT_EQ(directive(policy, "frame-src"), directive(base, "frame-src"));
}

// The base img-src and media-src already allow https: as a whole, so only connect-src needs the
// host.
TEST(ContentSecurityPolicy, HttpsGoesToConnectOnly) {
    const std::string policy = extended({"hub.example.org"});
    EXPECT_TRUE(directive(policy, "connect-src").ends_with(" https://hub.example.org"));
    EXPECT_EQ(directive(policy, "img-src"), directive(base, "img-src"));
    EXPECT_EQ(directive(policy, "media-src"), directive(base, "media-src"));
}

// The first two endpoints reduce to the same origin and the third is already in the base
// connect-src, so one source is appended.
TEST(ContentSecurityPolicy, DuplicatesAndExistingSourcesAreAddedOnce) {
    const std::string policy = extended(
        {"https://hub.example.org", "https://hub.example.org/", "https://huggingface.co"});
    const std::string connect = directive(policy, "connect-src");
    EXPECT_EQ(connect, directive(base, "connect-src") + " https://hub.example.org");
}

TEST(ContentSecurityPolicy, EnvironmentComesBeforeRecordedEndpointsAndBothAreChecked) {
    std::map<std::string, std::string> env = {{"HF_ENDPOINT", "https://env.example"},
                                              {"HF_DATASETS_SERVER", "http://127.0.0.1:7000"}};
    // Stands in for the process environment, so the result does not depend on the machine running
    // the test.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    platform::AppContext context;
    context.csp = base;
    // The owner file is outside input: a recorded endpoint that would
    // break out of its directive is skipped like any other.
    extend_csp_with_hf_endpoints(
        context,
        {"https://recorded.example", "https://x; script-src 'unsafe-inline'", "https://:443", "https://env.example"},
        lookup);
    // The two environment values come first, then the recorded list: its first entry is appended,
    // the next two are skipped as malformed, and the last repeats HF_ENDPOINT.
    EXPECT_TRUE(directive(*context.csp, "connect-src")
                    .ends_with(" https://env.example http://127.0.0.1:7000 https://recorded.example"));
    // 'unsafe-inline' stays where it was configured: in style-src alone.
    EXPECT_EQ(context.csp->find("'unsafe-inline'"), context.csp->rfind("'unsafe-inline'"));
    // An empty result means no script-src directive was introduced.
    EXPECT_EQ(directive(*context.csp, "script-src"), "");
}

// The value that is not valid UTF-8 is dropped, while the other keeps its surrounding spaces;
// trimming happens later, in hf_csp_sources.
TEST(ContentSecurityPolicy, ConfiguredEndpointsSkipUnsetAndInvalidUtf8) {
    auto lookup = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "HF_ENDPOINT") return std::string("\xFF\xFE");
        return std::string(" https://datasets.example ");
    };
    EXPECT_EQ(configured_hf_endpoints(lookup), std::vector<std::string>{" https://datasets.example "});
    EXPECT_TRUE(configured_hf_endpoints([](const char*) { return std::optional<std::string>(); }).empty());
}

// The name matches in any case and keeps its spelling, empty pieces vanish, and "a" is not
// repeated, so only "c" and "d" are added. The second connect-src stays as it was, since browsers
// ignore a repeated directive. When the directive is absent, none is created and even the spacing
// survives.
TEST(ContentSecurityPolicy, AppendSourcesRejoinsAndOnlyTouchesTheFirstDirective) {
    std::string policy = "default-src 'self' ;  CONNECT-SRC   'self'  a ;; connect-src b ;";
    append_sources_to(policy, "connect-src", {"a", "c", "d"});
    EXPECT_EQ(policy, "default-src 'self'; CONNECT-SRC 'self' a c d; connect-src b");
    std::string without = "default-src 'self' ; img-src x";
    append_sources_to(without, "media-src", {"y"});
    EXPECT_EQ(without, "default-src 'self' ; img-src x");
}

// The split is at the first "://", so a later one stays in the rest.
TEST(ContentSecurityPolicy, SplitSchemeAndLoopbackRules) {
    EXPECT_EQ(split_scheme("HtTpS://Host/x://y"), (std::pair<std::string, std::string>{"https", "Host/x://y"}));
    EXPECT_FALSE(split_scheme("host:443").has_value());
    for (const char* yes : {"localhost", "LOCALHOST:80", "a.localhost", "127.0.0.1", "127.255.0.9:1", "[::1]",
                            "[::1]:8080", "localhost:"}) {
        EXPECT_TRUE(is_loopback_host(yes)) << yes;
    }
    // The short form "127.1" and the IPv4-mapped IPv6 address are refused, although many resolvers
    // take them to loopback.
    for (const char* no : {"", ":80", "[]", ".localhost", "localhost.com", "0.0.0.0", "128.0.0.1", "[::2]",
                           "[::ffff:127.0.0.1]", "127.1", "example.com"}) {
        EXPECT_FALSE(is_loopback_host(no)) << no;
    }
}

}  // namespace
}  // namespace quon_lumora::main
