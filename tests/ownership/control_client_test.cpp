/*
 * Pins down how a raw HTTP answer becomes a status and a body, and how a bad request header is
 * turned away. A table of raw answers goes through parse_http_response, and each row expects
 * either a status with its body or one exact error text. The tests after it cover the header
 * encoding, the size cap, oversized lengths, answers that arrive in pieces and errors that must
 * not repeat the peer's bytes. No server takes part: the parser works on strings in memory, and
 * the request test expects its refusal ahead of any connection.
 */
#include "ownership/control_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace owner = quon_lumora::ownership::desktop_backend_owner;

namespace {

// The status decides how a row is judged: with one, body_or_error is the expected body; without
// one, it is the complete error text.
struct ParseCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A std::string rather than a C string, because a body may hold a zero byte. The
    // close_delimited row passes its length, 22, by hand: 19 bytes of header and 3 of body.
    std::string raw;
    std::optional<std::uint16_t> status;  // none: an error
    std::string body_or_error;
};

class ParseHttpResponse : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttpResponse, ReadsStatusAndBodyOnly) {
    const auto& c = GetParam();
    auto parsed = owner::parse_http_response(c.raw);
    if (c.status) {
        // Stops here on an error, since reading the status below needs a value. The text after the
        // assertion is built only when it fails, so error() is not called on a good answer.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->status, *c.status);
        EXPECT_EQ(parsed->body, c.body_or_error);
    } else {
        ASSERT_FALSE(parsed.has_value());
        // Compares the whole text, so rewording an error in the parser means changing the rows
        // here too.
        EXPECT_EQ(parsed.error(), c.body_or_error);
    }
}

// Worked example, the chunked row: size 7 takes {"statu, size 5 takes s":1} with the extension x=y
// ignored, and size 0 ends the body, which gives {"status":1}. In status_overflow, 65536 is one
// more than a 16-bit status can hold, so it counts as no status at all and is not cut down to 0.
// The function at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHttpResponse,
    testing::Values(
        ParseCase{"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
        ParseCase{"empty_reason_phrase", "HTTP/1.1 204 \r\n\r\n", 204, ""},
        // The body is everything after the blank line, whatever the length
        // says: longer, shorter, twice or unreadable.
        ParseCase{"body_longer_than_its_length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc\r\n\r\ndef", 200,
                  "abc\r\n\r\ndef"},
        ParseCase{"body_shorter_than_its_length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc"},
        ParseCase{"unreadable_length", "HTTP/1.1 200 OK\r\nContent-Length: tok_SECRET\r\n\r\n", 200, ""},
        ParseCase{"chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"statu\r\n5;x=y\r\ns\":1}\r\n0\r\n\r\n",
                  200, R"({"status":1})"},
        ParseCase{"chunked_with_trailer",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", 200, "{}"},
        ParseCase{"close_delimited", std::string("HTTP/1.0 200 OK\r\n\r\n\xff\x00\xfe", 22), 200,
                  std::string("\xff\x00\xfe", 3)},
        ParseCase{"http_1_0_status", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401, ""},
        ParseCase{"no_terminator", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", std::nullopt,
                  "HTTP response missing header terminator"},
        ParseCase{"short", "\r\n\r", std::nullopt, "HTTP response missing header terminator"},
        ParseCase{"empty", "", std::nullopt, "HTTP response missing header terminator"},
        ParseCase{"last_chunk_missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
                  std::nullopt, "HTTP response ended before its body was complete"},
        ParseCase{"bad_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
                  std::nullopt, "HTTP response invalid: bad chunk"},
        ParseCase{"two_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 200, "ab"},
        // Whatever keeps the first line from giving a status is named so.
        ParseCase{"version_alone", "HTTP/1.1\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"no_reason_phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
        ParseCase{"no_reason_phrase_no_body", "HTTP/1.1 204\r\n\r\n", 204, ""},
        ParseCase{"no_version", "FOO\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"no_version_with_headers", "FOO\r\nContent-Length: 0\r\n\r\n", std::nullopt,
                  "HTTP response missing status"},
        ParseCase{"empty_first_line", "\r\nContent-Length: 0\r\n\r\n", std::nullopt, "HTTP response missing status"},
        // The status is the first line's second piece, a leading "+" allowed,
        // whatever stands first.
        ParseCase{"plus_sign", "HTTP/1.1 +202 Accepted\r\n\r\nx", 202, "x"},
        ParseCase{"plus_sign_200", "HTTP/1.1 +200 OK\r\n\r\n{}", 200, "{}"},
        ParseCase{"another_protocol", "ICY 200 OK\r\n\r\n{}", 200, "{}"},
        ParseCase{"runs_of_blanks", "HTTP/1.1 \t 201  Created\r\n\r\n", 201, ""},
        ParseCase{"two_signs", "HTTP/1.1 ++200 OK\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"status_overflow", "HTTP/1.1 65536 Big\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"negative_status", "HTTP/1.1 -200 No\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"not_a_number", "HTTP/1.1 OK 200\r\n\r\n", std::nullopt, "HTTP response missing status"},
        ParseCase{"nothing_before_terminator", "\r\n\r\nbody", std::nullopt, "HTTP response missing status"},
        // A header line in the first line's place gives its value as status.
        ParseCase{"headers_without_status_line", "Content-Length: 2\r\n\r\n{}", 2, "{}"},
        ParseCase{"status_line_of_a_request", "GET / HTTP/1.1\r\n\r\n", std::nullopt, "HTTP response missing status"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The byte c3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot continue
// it. The rule covers the header block alone: the close_delimited row above has ff in its body and
// still parses.
TEST(ParseHttpResponse, HeaderBlockMustBeUtf8) {
    auto parsed = owner::parse_http_response("HTTP/1.1 200 OK\r\nX-Bad: \xc3\x28\r\n\r\n");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("utf-8"), std::string::npos) << parsed.error();
}

// The cap holds for all three ways a body can be delimited: by length, by chunks and by the close
// of the connection. The chunk size 7d0 is 2000 in hex.
TEST(ParseHttpResponse, BodiesBeyondTheCapAreRefused) {
    const std::string body(2000, 'x');
    for (const std::string& raw :
         {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body,
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + body + "\r\n0\r\n\r\n",
          "HTTP/1.0 200 OK\r\n\r\n" + body}) {
        auto parsed = owner::parse_http_response(raw, 1000);
        ASSERT_FALSE(parsed.has_value()) << raw.substr(0, 40);
        EXPECT_EQ(parsed.error(), "HTTP response exceeds 1000 bytes");
        // The cap is inclusive and counts body bytes only: 2000 of them pass a cap of 2000,
        // although the headers and chunk framing make the raw text longer.
        EXPECT_TRUE(owner::parse_http_response(raw, 2000).has_value());
    }
}

// An announced length, however large, neither reserves nor refuses
// anything: the bytes that came are the body.
TEST(ParseHttpResponse, HugeAnnouncedLengthReadsTheBodyThatCame) {
    // The second number is the largest unsigned 64-bit value, so arithmetic on it could wrap
    // around. The body is 15 bytes in each round, far short of what is announced.
    for (const std::string length : {"255999999999999999", "18446744073709551615", "1048577"}) {
        const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n{\"status\":\"ok\"}";
        auto parsed = owner::parse_http_response(raw);
        ASSERT_TRUE(parsed.has_value()) << length << ": " << parsed.error();
        EXPECT_EQ(parsed->body, R"({"status":"ok"})");
    }
}

// Reading by pieces must not depend on where the pieces are cut.
TEST(ParseHttpResponse, PiecesReadAsTheWholeAnswerAndStopAtItsEnd) {
    const std::string raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"statu\r\n5\r\ns\":1}\r\n0\r\n\r\n";
    std::vector<std::string_view> bytes;
    // One view per byte splits each line break, chunk size and chunk. The views point into raw,
    // which has to outlive them.
    for (std::size_t i = 0; i < raw.size(); ++i) bytes.push_back(std::string_view(raw).substr(i, 1));
    auto parsed = owner::parse_http_response_pieces(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->status, 200);
    EXPECT_EQ(parsed->body, R"({"status":1})");

    // What arrives after a complete chunked answer is never read.
    const std::vector<std::string_view> then_garbage{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                                                     "\x01not http"};
    auto first = owner::parse_http_response_pieces(then_garbage);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "");

    // Any other answer ends with the peer's close, its length notwithstanding.
    const std::vector<std::string_view> cut{"HTTP/1.1 200 OK\r\nContent-", "Length: 5\r\n\r\nab"};
    // The cut falls inside a header name, and only 2 of the 5 announced bytes come. The answer is
    // still accepted with the body ab.
    auto short_body = owner::parse_http_response_pieces(cut);
    ASSERT_TRUE(short_body.has_value()) << short_body.error();
    EXPECT_EQ(short_body->body, "ab");
}

// The marker stands where parsing has to give up: in the status for the first two answers, as the
// entire first line in the third, and as a chunk size in the fourth.
TEST(ParseHttpResponse, ErrorsNeverQuoteTheAnswer) {
    for (const std::string raw :
         {"HTTP/1.1 2tok_SECRET OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 2tok_SECRET OK\r\n\r\n",
          "tok_SECRET\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ntok_SECRET\r\n"}) {
        auto parsed = owner::parse_http_response(raw);
        ASSERT_FALSE(parsed.has_value()) << raw;
        EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
    }
}

TEST(HttpRequestBlocking, RefusesLineBreaksInTheExtraHeaderBeforeConnecting) {
    // Port 1 is never ours: a refusal must come before any connection.
    for (const char* header :
         {"Authorization: Bearer abc\r\nX-Injected: 1", "X-Desktop-Secret: a\nb", "X-Desktop-Secret: a\rb"}) {
        // Either line break character is enough for a refusal: the rounds try the pair, a lone
        // line feed and a lone carriage return.
        auto answer = owner::http_request_blocking(1, "POST", "/api/shutdown", std::string_view(header), "");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().text, "refusing to send a request header that contains a line break");
        // The bearer value from the first header must not leak into the error text.
        EXPECT_EQ(answer.error().text.find("abc"), std::string::npos);
        EXPECT_EQ(answer.error().kind, owner::ExchangeFailure::Other);
    }
}

}  // namespace
