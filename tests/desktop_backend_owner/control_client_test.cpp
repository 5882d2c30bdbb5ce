/*
 * Checks the two halves of a small HTTP client: turning raw response bytes into a status and a
 * body, and refusing an unsuitable request header before a connection is opened. The parser is fed
 * complete byte strings, with no socket involved, and one table covers both its successes and its
 * failures. The request test reaches the refusal through the real blocking call.
 */
#include "desktop_backend_owner/control_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace owner = quon_lumora::desktop_backend_owner;

namespace {

struct ParseCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    std::string raw;
    std::optional<std::uint16_t> status;  // none: an error
    // Holds the expected body when status is set, and the exact error text when it is not.
    std::string body_or_error;
};

class ParseHttpResponse : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpResponse, ReadsStatusAndBodyOnly) {
    const auto& c = GetParam();
    auto parsed = owner::parse_http_response(c.raw);
    if (c.status) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->status, *c.status);
        EXPECT_EQ(parsed->body, c.body_or_error);
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.body_or_error);
    }
}

// The first blank line ends the headers and everything after it is the body, even with another
// blank line inside or a Content-Length that disagrees. The status must fit 16 bits, so 65536
// counts as missing, while a plus sign is accepted. The binary body contains a zero byte, so its
// strings give their length: 19 header bytes and 3 of body make 22. A text starting with the blank
// line has its terminator but no status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHttpResponse,
    testing::Values(
        ParseCase{"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
        ParseCase{"no_reason_phrase", "HTTP/1.1 204\r\n\r\n", 204, ""},
        ParseCase{"body_whatever_length_says", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc\r\n\r\ndef", 200,
                  "abc\r\n\r\ndef"},
        ParseCase{"plus_sign", "HTTP/1.1 +202 Accepted\r\n\r\nx", 202, "x"},
        ParseCase{"runs_of_blanks", "HTTP/1.0   401 \t Unauthorized\r\n\r\n", 401, ""},
        ParseCase{"binary_body", std::string("HTTP/1.1 200 OK\r\n\r\n\xff\x00\xfe", 22), 200,
                  std::string("\xff\x00\xfe", 3)},
        ParseCase{"no_terminator", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", std::nullopt,
                  "HTTP response missing header terminator"},
        ParseCase{"short", "\r\n\r", std::nullopt, "HTTP response missing header terminator"},
        ParseCase{"empty", "", std::nullopt, "HTTP response missing header terminator"},
        ParseCase{"version_alone", "HTTP/1.1\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"status_overflow", "HTTP/1.1 65536 Big\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"negative_status", "HTTP/1.1 -200 No\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"not_a_number", "HTTP/1.1 OK 200\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"nothing_before_terminator", "\r\n\r\nbody", std::nullopt, "HTTP response missing status"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseHttpResponse, HeaderBlockMustBeUtf8) {
    // C3 opens a two-byte character, but 28 is a plain parenthesis and can't continue it. The rule
    // covers the headers alone: the binary_body case above has bytes that are not UTF-8 in its
    // body and passes.
    auto parsed = owner::parse_http_response("HTTP/1.1 200 OK\r\nX-Bad: \xc3\x28\r\n\r\n");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("utf-8"), std::string::npos) << parsed.error();
}

TEST(HttpRequestBlocking, RefusesLineBreaksInTheExtraHeaderBeforeConnecting) {
    // Port 1 is never ours: a refusal must come before any connection.
    for (const char* header : {"Authorization: Bearer abc\r\nX-Injected: 1", "X-Desktop-Secret: a\nb",
                               "X-Desktop-Secret: a\rb"}) {
        // The three headers break the line with CR LF, a lone LF and a lone CR, and each is enough
        // for the refusal.
        auto answer = owner::http_request_blocking(1, "POST", "/api/shutdown", std::string_view(header), "");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "refusing to send a request header that contains a line break");
        // The first header carries abc as its token, and the message must not repeat it.
        EXPECT_EQ(answer.error().find("abc"), std::string::npos);
    }
}

}  // namespace
