#include "diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::diagnostics {
namespace {

const RedactionPaths alice{"/home/alice/.morvane/lumora", std::filesystem::path("/home/alice")};

struct Case {
    std::string name;
    std::string input;
    std::string expected;
    std::uint64_t replacements;
};

// Unicode white space that is not ASCII.
const std::string nbsp = "\xC2\xA0";
const std::string ideographic_space = "\xE3\x80\x80";
const std::string em_space = "\xE2\x80\x83";
const std::string next_line = "\xC2\x85";

const std::vector<Case> cases = {
    {"nothing to redact", "plain words, 42 of them", "plain words, 42 of them", 0},
    {"colour codes count once", "\x1b[31mred\x1b[0m", "red", 1},
    {"cursor and private-mode sequences", "\x1b[?25l\x1b[2Kdone\x1b[1;32m!", "done!", 1},
    {"PEM private key block",
     "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\nhf_abcdefghijklmnopqrstu\n-----END RSA PRIVATE "
     "KEY-----\nafter",
     "key:\n<redacted private key>\nafter", 1},
    {"PKCS #8 and OpenSSH blocks",
     "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY----- and -----begin openssh private key-----\nBBBB\n"
     "-----END OPENSSH PRIVATE KEY-----",
     "<redacted private key> and <redacted private key>", 2},
    {"public key is kept", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----",
     "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", 0},
    {"URL user and password", "clone https://user:pa55w0rd@github.com/org/repo.git now",
     "clone https://<redacted>@github.com/org/repo.git now", 1},
    {"URL user only, other scheme", "postgres+ssl://admin@db.local:5432/app", "postgres+ssl://<redacted>@db.local:5432/app",
     1},
    {"query values", "GET /api/items?q=abc&page=2 HTTP/1.1", "GET /api/items?q=<redacted>&page=<redacted> HTTP/1.1", 2},
    // The query step and the assignment step both see a secret parameter.
    {"secret query parameter", "/cb?token=abc", "/cb?token=<redacted>", 2},
    {"query value stops at a backtick", "`?a=1`", "`?a=<redacted>`", 1},
    {"URL fragment", "see https://example.com/cb#access_token=xyz for details",
     "see https://example.com/cb#<redacted> for details", 1},
    {"authorization header", "Authorization: Bearer abc.DEF-123_~+/=", "Authorization: <redacted>", 1},
    {"proxy authorization, any case", "PROXY-AUTHORIZATION=basic dXNlcjpwYXNz", "PROXY-AUTHORIZATION: <redacted>", 1},
    {"cookie header to the end of the line", "Cookie: session=abc; other=def\nnext line", "Cookie: <redacted>\nnext line",
     1},
    {"set-cookie header", "set-cookie = id=1; Path=/", "set-cookie: <redacted>", 1},
    {"hub token", "using hf_AbCdEfGhIjKlMnOpQrSt today", "using <redacted token> today", 1},
    {"short hub prefix is no token", "hf_short and sk-tooShort", "hf_short and sk-tooShort", 0},
    {"code host tokens", "ghp_0123456789abcdefghijABCDEFGHIJ github_pat_11ABCDEFG0_abcdefghijklmnopqrstuv",
     "<redacted token> <redacted token>", 2},
    {"secret API key", "key sk-AbCdEfGhIjKlMnOpQrStUvWx end", "key <redacted token> end", 1},
    {"assignment with blanks around =", "export MY_APP_TOKEN  =  s3cr3t", "export MY_APP_TOKEN=<redacted>", 1},
    {"assignment with non-ASCII white space around =", "API_KEY" + nbsp + "=" + ideographic_space + "value rest",
     "API_KEY=<redacted> rest", 1},
    {"em space and next-line around =", "DB_PASSWORD" + em_space + "=" + next_line + "hunter2;x=1",
     "DB_PASSWORD=<redacted>;x=1", 1},
    {"secret word inside a longer word", "MONKEY=banana TOKENIZER=bpe", "MONKEY=banana TOKENIZER=bpe", 0},
    {"secret word in the middle", "aws_secret_access_key=AKIA1234", "aws_secret_access_key=<redacted>", 1},
    {"word boundary is Unicode-aware", "\xC3\xA9KEY=x", "\xC3\xA9KEY=x", 0},
    {"native path lease in JSON", R"({"nativePathLease": "eyJ2IjoxfQ.c2ln_-x"})",
     R"({"nativePathLease": "<redacted native path lease>"})", 1},
    {"native path lease assignment", "native_path_lease=abc-DEF.sig_1",
     "native_path_lease=<redacted native path lease>", 1},
    {"backend home and a path below it", "home=/home/alice/.morvane/lumora logs=/home/alice/.morvane/lumora/logs/a.log",
     "home=<lumora_home> logs=<lumora_home>/logs/a.log", 2},
    {"backend home with backslashes", R"(\home\alice\.morvane\lumora\run)", R"(<lumora_home>\run)", 1},
    {"this user's home", "open /home/alice/Documents/notes.txt", "open $HOME/Documents/notes.txt", 1},
    {"another account's backend home and home", "/home/carol/.morvane/lumora/x and /Users/Dave/Downloads",
     "<lumora_home>/x and $HOME/Downloads", 2},
    {"Windows profile and backend home", R"(C:\Users\Bob\.morvane\lumora\logs and d:/users/eve/Desktop)",
     R"(<lumora_home>\logs and %USERPROFILE%/Desktop)", 2},
    {"e-mail address", "write to bob.smith+x@example.org now", "write to <redacted email> now", 1},
    {"dollar signs in the text stay", "costs $1 or $HOME", "costs $1 or $HOME", 0},
    {"ill-formed UTF-8 becomes U+FFFD", "a\xff" "b", "a\xEF\xBF\xBD" "b", 0},
};

// Runs first, so the patterns are compiled by racing threads.
TEST(Redaction, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t count = 0;
            results[t] = redact_text("Authorization: Bearer abc user@example.com", count, alice);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "Authorization: <redacted> <redacted email>");
}

TEST(Redaction, PipelineTable) {
    for (const auto& c : cases) {
        std::uint64_t count = 0;
        EXPECT_EQ(redact_text(c.input, count, alice), c.expected) << c.name;
        EXPECT_EQ(count, c.replacements) << c.name;
    }
}

TEST(Redaction, CountOnlyGrows) {
    std::uint64_t count = 7;
    redact_text("nothing here", count, alice);
    EXPECT_EQ(count, 7u);
    redact_text("mail a@b.io and c@d.io", count, alice);
    EXPECT_EQ(count, 9u);
}

TEST(Redaction, HomeThatNamesNoDirectoryIsNotReplaced) {
    // A home of "/" would otherwise turn every slash into "$HOME".
    const RedactionPaths root{"/.morvane/lumora", std::filesystem::path("/")};
    std::uint64_t count = 0;
    EXPECT_EQ(redact_text("see /etc/hosts", count, root), "see /etc/hosts");
    EXPECT_EQ(count, 0u);
    // A trailing slash does not swallow the separator after the home.
    const RedactionPaths trailing{"/srv/u/.morvane/lumora", std::filesystem::path("/srv/u/")};
    EXPECT_EQ(redact_text("/srv/u/file and /srv/u", count, trailing), "$HOME/file and $HOME");
    EXPECT_EQ(count, 2u);
    // Without a home only the backend home, in whatever form it has, goes.
    const RedactionPaths unknown{"./.morvane/lumora", std::nullopt};
    count = 0;
    EXPECT_EQ(redact_text("at ./.morvane/lumora/run", count, unknown), "at <lumora_home>/run");
    EXPECT_EQ(count, 1u);
}

TEST(Redaction, ReplaceRegexExpandsOnlyTheFirstGroup) {
    std::uint64_t count = 0;
    EXPECT_EQ(replace_regex("x?a=1&b=2", url_query_value_re(), "[$1|$HOME|$2]", count),
              "x[?a|$HOME|$2][&b|$HOME|$2]");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(replace_regex("none", url_query_value_re(), "$1", count), "none");
    EXPECT_EQ(count, 2u);
}

TEST(Redaction, ReplacePathLiteralTriesEverySlashForm) {
    std::uint64_t count = 0;
    EXPECT_EQ(replace_path_literal(R"(a/b/c and a\b\c and a/b/c)", "a/b/c", "<p>", count), "<p> and <p> and <p>");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(replace_path_literal("abc", "", "<p>", count), "abc");
    EXPECT_EQ(count, 3u);
}

TEST(Redaction, LongInputsFinish) {
    // Long runs that the group repetitions walk one by one.
    std::string underscores;
    for (int i = 0; i < 200'000; ++i) underscores += "A_";
    std::uint64_t count = 0;
    const std::string out = redact_text(underscores + "TOKEN=x", count, alice);
    EXPECT_EQ(out, underscores + "TOKEN=<redacted>");
    EXPECT_EQ(count, 1u);
    const std::string unterminated = "-----BEGIN PRIVATE KEY-----\n" + std::string(1'000'000, 'Q');
    count = 0;
    EXPECT_EQ(redact_text(unterminated, count, alice), unterminated);
    EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace quon_lumora::diagnostics
