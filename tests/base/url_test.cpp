// URLs parsed as the URL standard parses them, for the checks that decide
// where a request may go: the written forms of one host all become one, and
// what the standard refuses is refused.
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quon_lumora::url {
namespace {

// A port of none covers both no port and the scheme's default port. The two flags tell whether a
// name or password is there, not what it is.
struct Expected {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    bool user = false;
    bool password = false;
};

TEST(UrlParse, PartsAsTheStandardGivesThem) {
    const std::pair<const char*, Expected> cases[] = {
        {"http://127.0.0.1:8080/x", {"http", "127.0.0.1", 8080, "/x"}},
        {"HTTP://LOCALHOST/", {"http", "localhost", std::nullopt, "/"}},
        {"http://127.1/", {"http", "127.0.0.1", std::nullopt, "/"}},
        {"http://0x7f.1/", {"http", "127.0.0.1", std::nullopt, "/"}},
        {"http://2130706433/", {"http", "127.0.0.1", std::nullopt, "/"}},
        {"http://0177.0.0.1/", {"http", "127.0.0.1", std::nullopt, "/"}},
        {"http://127.0.0.1./", {"http", "127.0.0.1", std::nullopt, "/"}},
        {"http://0x/", {"http", "0.0.0.0", std::nullopt, "/"}},
        {"http://[::1]:80/", {"http", "[::1]", std::nullopt, "/"}},
        {"http://[0:0:0:0:0:0:0:1]/", {"http", "[::1]", std::nullopt, "/"}},
        {"http://[::ffff:127.0.0.1]/", {"http", "[::ffff:7f00:1]", std::nullopt, "/"}},
        {"http://[1:0:0:2::3:0]/", {"http", "[1::2:0:0:3:0]", std::nullopt, "/"}},
        {"http://[::]/", {"http", "[::]", std::nullopt, "/"}},
        {"http://user:pw@127.0.0.1/", {"http", "127.0.0.1", std::nullopt, "/", true, true}},
        {"http://:pw@127.0.0.1/", {"http", "127.0.0.1", std::nullopt, "/", false, true}},
        {"http://@127.0.0.1/", {"http", "127.0.0.1", std::nullopt, "/"}},
        {"http://127.0.0.1@example.com/", {"http", "example.com", std::nullopt, "/", true}},
        {"http://a@b@example.com/", {"http", "example.com", std::nullopt, "/", true}},
        {"http://%6cocalhost/", {"http", "localhost", std::nullopt, "/"}},
        {"http:\\\\127.0.0.1\\a\\..\\b", {"http", "127.0.0.1", std::nullopt, "/b"}},
        {"http:127.0.0.1/x", {"http", "127.0.0.1", std::nullopt, "/x"}},
        {" \thttp://exa\nmple.com/ \n", {"http", "example.com", std::nullopt, "/"}},
        {"https://h:443", {"https", "h", std::nullopt, "/"}},
        {"http://h:0/", {"http", "h", 0, "/"}},
        {"http://h:/", {"http", "h", std::nullopt, "/"}},
        {"http://h/a/./b/../c", {"http", "h", std::nullopt, "/a/c"}},
        {"http://h/a/%2e%2E/b", {"http", "h", std::nullopt, "/b"}},
        {"http://h/a/b/..", {"http", "h", std::nullopt, "/a/"}},
        {"http://h/a?x=/../b#f", {"http", "h", std::nullopt, "/a"}},
        {"http://h#@evil/", {"http", "h", std::nullopt, "/"}},
        {"file:///etc/passwd", {"file", "", std::nullopt, "/etc/passwd"}},
        {"file://localhost/etc", {"file", "", std::nullopt, "/etc"}},
        {"mailto:a@b", {"mailto", "", std::nullopt, "a@b"}},
    };
    for (const auto& [text, expected] : cases) {
        // Adds the URL to each failure message in this round, as the comparisons below don't print
        // it themselves.
        SCOPED_TRACE(text);
        auto parsed = parse(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->scheme, expected.scheme);
        EXPECT_EQ(parsed->host, expected.host);
        EXPECT_EQ(parsed->port, expected.port);
        EXPECT_EQ(parsed->path, expected.path);
        EXPECT_EQ(parsed->has_user, expected.user);
        EXPECT_EQ(parsed->has_password, expected.password);
    }
}

TEST(UrlParse, WhatTheStandardRefuses) {
    // The numeric hosts fail by range: 256 does not fit a byte, 0x100 is 256 again in the last
    // part, and 999999999999 is more than 32 bits hold. Percent escapes are decoded before the
    // host is checked, so %20 is refused like a plain space. A user without a host is refused, and
    // a file URL may have neither user nor port.
    for (const char* text :
         {"", "not a url", "1http://h/", "http://", "http:///", "https://", "http://1.2.3.4.5/", "http://256.0.0.1/",
          "http://1.2.3.0x100/", "http://999999999999/", "http://[::1/", "http://[::1]x/", "http://[1::2::3]/",
          "http://[::1%25eth0]/", "http://host:65536/", "http://host:8a/", "http://ex ample.com/",
          "http://exa%20mple.com/", "http://a<b/", "http://user@/", "file://user@h/x", "file://h:1/x",
          // Outside ASCII: refused instead of mapped through IDNA.
          "http://ex\xC3\xA4mple.com/", "http://%C3%A4/"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(UrlClasses, LoopbackAndLocalHosts) {
    struct Case {
        const char* url;
        bool loopback;
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/x", true, true},
        {"http://127.8.9.1/", true, true},
        {"http://[::1]:1/", true, true},
        {"http://LOCALHOST/", true, true},
        {"http://127.1/", true, true},
        {"http://0x7f000001/", true, true},
        {"http://localhost.evil.com/", false, false},
        {"http://localhost./", false, false},
        {"http://10.0.0.1/", false, false},
        {"http://128.0.0.1/", false, false},
        {"http://0.0.0.0/", false, true},
        {"http://[::]/", false, true},
        {"http://[::ffff:127.0.0.1]/", false, true},
        {"http://[::ffff:0.0.0.0]/", false, true},
        {"http://[::ffff:10.0.0.1]/", false, false},
        {"http://[::2]/", false, false},
        {"mailto:localhost", false, false},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.url);
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(is_loopback_host(*parsed), c.loopback) << c.url;
        EXPECT_EQ(is_local_host(*parsed), c.local) << c.url;
        // This form takes the raw text and parses it itself, so it has to agree with the check on
        // the parsed URL.
        EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
    }
    // The host is what follows the @, so the user part plays no role. The file URL below parses,
    // but its host is empty.
    EXPECT_FALSE(is_loopback_url("http://user:pw@example.com/"));
    EXPECT_FALSE(is_loopback_url("file:///etc/passwd"));
    EXPECT_EQ(scheme_of("HTTPS://x/"), "https");
    // Without a colon there is no scheme to return.
    EXPECT_EQ(scheme_of("nope"), std::nullopt);
}

}  // namespace
}  // namespace quon_lumora::url
