#include "diagnostics/redaction.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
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
    {"URL user only, other scheme", "postgres+ssl://admin@db.local:5432/app",
     "postgres+ssl://<redacted>@db.local:5432/app", 1},
    {"query values", "GET /api/items?q=abc&page=2 HTTP/1.1", "GET /api/items?q=<redacted>&page=<redacted> HTTP/1.1", 2},
    // The query step and the assignment step both see a secret parameter.
    {"secret query parameter", "/cb?token=abc", "/cb?token=<redacted>", 2},
    {"query value stops at a backtick", "`?a=1`", "`?a=<redacted>`", 1},
    {"URL fragment", "see https://example.com/cb#access_token=xyz for details",
     "see https://example.com/cb#<redacted> for details", 1},
    {"authorization header", "Authorization: Bearer abc.DEF-123_~+/=", "Authorization: <redacted>", 1},
    {"proxy authorization, any case", "PROXY-AUTHORIZATION=basic dXNlcjpwYXNz", "PROXY-AUTHORIZATION: <redacted>", 1},
    {"cookie header to the end of the line", "Cookie: session=abc; other=def\nnext line",
     "Cookie: <redacted>\nnext line", 1},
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
    {"non-ASCII then ASCII blank after =", "DB_PASSWORD=" + nbsp + " hunter2 rest", "DB_PASSWORD=<redacted> rest", 1},
    {"blanks of both kinds, twice over", "MY_TOKEN =\t" + em_space + " " + nbsp + "\tvalue;x", "MY_TOKEN=<redacted>;x",
     1},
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
    {"ill-formed UTF-8 becomes U+FFFD",
     "a\xff"
     "b",
     "a\xEF\xBF\xBD"
     "b",
     0},
    // A path that only begins like the home names another account.
    {"longer sibling of this user's home", "/home/alicea/x and /home/alice-old", "$HOME/x and $HOME", 2},
    {"longer sibling of the backend home", "/home/alice/.morvane/lumora-old/x", "$HOME/.morvane/lumora-old/x", 1},
    {"home at the end, before a colon and a quote", "PATH=/home/alice:/bin \"/home/alice\" /home/alice",
     "PATH=$HOME:/bin \"$HOME\" $HOME", 3},
    {"caseless forms with non-ASCII letters",
     "Set-Coo\xE2\x84\xAAie: a=1\n\xC5\xBF"
     "et-cookie: b\nAPI_\xE2\x84\xAA"
     "EY=v",
     "Set-Coo\xE2\x84\xAAie: <redacted>\n\xC5\xBF"
     "et-cookie: <redacted>\nAPI_\xE2\x84\xAA"
     "EY=<redacted>",
     3},
    {"header and assignment across line breaks", "Authorization\n:\n Bearer abc\nMY_TOKEN\n=\nxyz",
     "Authorization: <redacted>\nMY_TOKEN=<redacted>", 2},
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
    EXPECT_EQ(replace_regex("x?a=1&b=2", url_query_value_re(), "[$1|$HOME|$2]", count), "x[?a|$HOME|$2][&b|$HOME|$2]");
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

// The home redaction never cuts a longer sibling, whether the home was given
// with a trailing slash or not.
TEST(Redaction, HomeNeverCutsALongerSibling) {
    for (const char* home : {"/home/al", "/home/al/", "/home/al//"}) {
        const RedactionPaths al{"/home/al/.morvane/lumora", std::filesystem::path(home)};
        std::uint64_t count = 0;
        // The siblings are other accounts' homes: the pattern step takes them whole.
        EXPECT_EQ(redact_text("/home/alice/notes /home/al.bak /home/al /home/al/x", count, al),
                  "$HOME/notes $HOME $HOME $HOME/x")
            << home;
        EXPECT_EQ(count, 4u) << home;
        count = 0;
        EXPECT_EQ(replace_path_literal("/home/alice, /home/al_2 and /home/al", home, "$HOME", count),
                  "/home/alice, /home/al_2 and $HOME")
            << home;
        EXPECT_EQ(count, 1u) << home;
    }
    // Outside /home only the literal step knows the home.
    const RedactionPaths srv{"/srv/al/.morvane/lumora", std::filesystem::path("/srv/al/")};
    std::uint64_t count = 0;
    EXPECT_EQ(redact_text("/srv/alice /srv/al /srv/al/.morvane/lumora2", count, srv),
              "/srv/alice $HOME $HOME/.morvane/lumora2");
    EXPECT_EQ(count, 2u);
}

// A sibling of a home that the account-home patterns do not know ("-old",
// ".bak" beside it) shows the home in no form, as a sibling under /home
// does; a name that only begins like the home stays.
TEST(Redaction, SiblingsOfAHomeOutsideTheAccountFoldersAreReplaced) {
    for (const char* home : {"/srv/al", "/srv/al/"}) {
        const RedactionPaths srv{"/srv/al/.morvane/lumora", std::filesystem::path(home)};
        std::uint64_t count = 0;
        EXPECT_EQ(
            redact_text("cp -r /srv/al-old/notes /srv/al.bak /srv/al_2:/srv/al/x /srv/alice /srv/al9", count, srv),
            "cp -r $HOME/notes $HOME $HOME:$HOME/x /srv/alice /srv/al9")
            << home;
        EXPECT_EQ(count, 4u) << home;
        count = 0;
        EXPECT_EQ(redact_text(R"(C:\srv\al-old\x and \srv\al.bak)", count, srv), R"(C:$HOME\x and $HOME)") << home;
        EXPECT_EQ(count, 2u) << home;
    }
    std::uint64_t count = 0;
    EXPECT_EQ(replace_path_siblings("/srv/al.d/x, /srv/al and /srv/alice", "/srv/al", "$HOME", count),
              "$HOME/x, /srv/al and /srv/alice");
    EXPECT_EQ(count, 1u);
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

// The pipeline as written down, step by step over the whole text, each step
// with a fresh copy: what the fast pipeline must give byte for byte.
std::string reference_redact(std::string_view input, std::uint64_t& count, const RedactionPaths& paths) {
    std::string text = utf8::is_valid(input) ? std::string(input) : utf8::lossy(input);
    std::uint64_t colour = 0;
    text = replace_regex(text, ansi_re(), "", colour);
    if (colour > 0) count += 1;
    text = replace_regex(text, private_key_re(), "<redacted private key>", count);
    text = replace_regex(text, url_credentials_re(), "$1<redacted>@", count);
    text = replace_regex(text, url_query_value_re(), "$1=<redacted>", count);
    text = replace_regex(text, url_fragment_re(), "$1#<redacted>", count);
    text = replace_regex(text, auth_header_re(), "$1: <redacted>", count);
    text = replace_regex(text, cookie_re(), "$1: <redacted>", count);
    text = replace_regex(text, token_re(), "<redacted token>", count);
    text = replace_regex(text, env_secret_re(), "$1=<redacted>", count);
    text = replace_regex(text, native_path_lease_re(), "$1<redacted native path lease>", count);
    text = replace_path_literal(text, paths.lumora_home, "<lumora_home>", count);
    if (paths.home) {
        text = replace_path_literal(text, *paths.home, "$HOME", count);
        text = replace_path_siblings(text, *paths.home, "$HOME", count);
    }
    text = replace_regex(text, windows_lumora_re(), "<lumora_home>", count);
    text = replace_regex(text, windows_home_re(), "%USERPROFILE%", count);
    text = replace_regex(text, unix_lumora_re(), "<lumora_home>", count);
    text = replace_regex(text, unix_home_re(), "$HOME", count);
    text = replace_regex(text, email_re(), "<redacted email>", count);
    text = replace_regex(text, bearer_re(), "$1 <redacted>", count);
    text = replace_regex(text, standalone_token_re(), "<redacted token>", count);
    text = replace_regex(text, api_key_header_re(), "$1: <redacted>", count);
    text = replace_regex(text, secret_key_value_re(), "$1<redacted>", count);
    return text;
}

// Segment sizes that put a segment's end at (almost) every line end of a
// small text, then at a few, then nowhere.
constexpr std::size_t segment_sizes[] = {1, 3, 64, 4096, std::size_t(-1)};

void expect_same_as_reference(const std::string& text, const RedactionPaths& paths, const std::string& what) {
    std::uint64_t reference_count = 0;
    const std::string reference = reference_redact(text, reference_count, paths);
    for (const std::size_t segment : segment_sizes) {
        std::uint64_t fast_count = 0;
        const std::string fast = redact_text(text, fast_count, paths, segment);
        if (fast != reference) {
            std::size_t at = 0;
            while (at < fast.size() && at < reference.size() && fast[at] == reference[at]) ++at;
            const std::size_t from = at > 80 ? at - 80 : 0;
            ADD_FAILURE() << what << " in segments of " << segment << ": outputs differ at byte " << at
                          << "\n fast:      " << text::debug_quoted(fast.substr(from, 200))
                          << "\n reference: " << text::debug_quoted(reference.substr(from, 200))
                          << "\n input:     " << text::debug_quoted(text.substr(0, 2000));
            return;
        }
        EXPECT_EQ(fast_count, reference_count) << what << " in segments of " << segment;
    }
}

// Log lines as the shell, the installer and the backend write them, with
// the secrets and paths the pipeline is there for.
std::string realistic_log(std::mt19937& random, std::size_t lines) {
    const std::vector<std::string> shapes = {
        "[{}][stdout] Collecting torch==2.5.{} (from -r /home/alice/.morvane/lumora/requirements.txt (line 3))",
        "[{}][stderr] \x1b[33mWARNING\x1b[0m: retrying https://user:s3cret@pypi.example.org/simple/pkg-{}/",
        "[{}][meta] GET /api/models?page={}&limit=50&sort=recent#frag HTTP/1.1 200",
        "{} INFO loaded https://hub.example.com/org/model-{}/resolve/main/config.json#L10",
        "{} DEBUG request headers: Authorization: Bearer eyJhbGciOi{}.payload.sig; Cookie: sid=abc; theme=dark",
        "{} DEBUG Proxy-Authorization = Basic dXNlcjpwYXNz{} set-cookie: id={}; Path=/",
        "{} WARN token hf_AbCdEfGhIjKlMnOpQrSt{} rejected; retry with ghp_0123456789abcdefghij{}",
        "{} INFO github_pat_11ABCDEFG0_abcdefghijklmnopqrstuv{} and sk-AbCdEfGhIjKlMnOpQrStUvWx{} loaded",
        "{} INFO export HF_TOKEN = abcdef{} ; MODEL_DIR=/tmp/models OPENAI_API_KEY={}&x=1",
        "{} INFO {{\"nativePathLease\": \"eyJ2IjoxfQ.c2ln_-x{}\", \"native_path_lease\":'abc.def{}'}}",
        "{} INFO user bob.smith{}@example.org signed in from C:\\Users\\Bob\\Desktop and d:/users/eve/.morvane/lumora",
        "{} INFO step {} loss=0.4321 lr=0.0002 tokens/s=1830 on /home/carol/data and /Users/dave/.morvane/lumora/x",
        "{} INFO plain progress line number {} with nothing secret in it at all, 100% done",
        "{} ERROR Traceback: File \"/home/alice/.morvane/lumora/.venv/lib/python3.12/site-packages/x{}.py\"",
        "{} INFO caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 {} \xE2\x9C\x93 \xF0\x9F\x9A\x80 API_KEY\xC2\xA0=\xE3\x80\x80value{}",
        "{} INFO Set-Coo\xE2\x84\xAAie: a=1 and \xC5\xBF"
        "k-AbCdEfGhIjKlMnOpQrStUvWx{} and /home/alice2/x",
        "{} INFO \xC5\xBF"
        "et-cookie: id={} and x\xC5\xBF"
        "et-cookie",
        "{} INFO key s\xE2\x84\xAA-AbCdEfGhIjKlMnOpQrStUvWx{} sent",
        "{} INFO DB_PASSWORD=\xC2\xA0 hunter{} MY_TOKEN \xE2\x80\x83= \xC2\xA0\t\xE3\x80\x80x{};y=1",
        "{} INFO copied /srv/al-old/{} to /srv/al.bak and /srv/al/x{} beside /srv/alice",
        "-----BEGIN RSA PRIVATE KEY-----",
        "MIIEpAIBAAKCAQEA7{}abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
        "-----END RSA PRIVATE KEY-----",
        "{} INFO Authorization\r",
        ": Bearer split{}",
        "{} INFO mail: a{}@b.io, c.d@e-f.example.co.uk> <x@y> end\t\ttab",
    };
    std::string log;
    std::uniform_int_distribution<std::size_t> pick(0, shapes.size() - 1);
    for (std::size_t i = 0; i < lines; ++i) {
        log += fmt::format(fmt::runtime(shapes[pick(random)]), 1'700'000'000'000 + i, i, i * 7);
        log += random() % 5 == 0 ? "\r\n" : "\n";
    }
    return log;
}

// Texts made of the pieces every step looks for, in random order: where the
// shortcuts of the fast pipeline would go wrong if they could.
std::string fragment_soup(std::mt19937& random, std::size_t pieces) {
    static const std::vector<std::string> fragments = {
        "://",
        "@",
        "=",
        "?",
        "&",
        "#",
        "`",
        ":",
        ";",
        "/",
        "\\",
        "\n",
        "\r\n",
        " ",
        "\t",
        "\xC2\xA0",
        "\xC2\x85",
        "\xE3\x80\x80",
        "_",
        "-",
        ".",
        "%",
        "+",
        "'",
        "\"",
        "a",
        "Z",
        "0",
        "9",
        "x",
        "\xC3\xA9",
        "\xE2\x84\xAA",
        "\xC5\xBF",
        "\xFF",
        "\x1b[",
        "\x1b[1;32m",
        "m",
        "Authorization",
        "authorization",
        "PROXY-",
        "proxy-",
        "Bearer ",
        "basic",
        "Cookie",
        "coo",
        "set-",
        "SET-",
        "et-",
        "kie",
        "hf_",
        "ghp_",
        "github_pat_",
        "sk-",
        "Bearer",
        "eyJ",
        "eyJhbGciOiJub25lIn0.",
        "x-api-key",
        "X-Auth-Token",
        "password",
        "passwd",
        "\"access_token\"",
        "'",
        "AKIA",
        "AKIAIOSFODNN7EXAMPLE",
        "SK-",
        "abcdefghijklmnopqrstuvwxyz",
        "ABCDEFGHIJKLMNOPQRST0123",
        "TOKEN",
        "token",
        "SECRET",
        "PASSWORD",
        "KEY",
        "API_KEY",
        "ACCESS_KEY",
        "MONKEY",
        "native_path_lease",
        "nativePathLease",
        "native",
        "lease",
        "http",
        "https",
        "HTTPS",
        "ftp",
        "C:",
        "c:\\",
        "D:/",
        "Users",
        "users",
        "\\Users\\",
        "/Users/",
        "/home/",
        "/HOME/",
        "home",
        ".morvane",
        "lumora",
        "/home/alice",
        "/home/alice/.morvane/lumora",
        "\\home\\alice",
        "alice",
        "example.org",
        "-----",
        "-----BEGIN PRIVATE KEY-----",
        "-----BEGIN RSA PRIVATE KEY-----",
        "-----END PRIVATE KEY-----",
        "PRIVATE KEY",
        "bob@example.com",
        "x@y.io",
        "= \xC2\xA0 ",
        "=\xC2\xA0 ",
        "\xC2\xA0 \xE2\x80\x83\t",
        "/srv/al",
        "/srv/al/",
        "\\srv\\al",
        "-old",
        ".bak",
        "_2",
    };
    std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i) text += fragments[pick(random)];
    return text;
}

// Matches that go on past a line end, and line ends that only look as if
// one could: redacted in segments that end at every line end the pipeline
// can take, each gives what the whole text gives.
TEST(Redaction, MatchesAcrossSegmentEnds) {
    const std::vector<Case> crossing = {
        {"header name, then its value on the next line", "x Authorization\n: Bearer abc\nnext",
         "x Authorization: <redacted>\nnext", 1},
        {"header over blank lines", "Authorization:\n\n  Bearer\n abc.def\nnext", "Authorization: <redacted>\nnext", 1},
        {"header name, separator and scheme word a line each", "Authorization\n:\nBearer\nabc\n",
         "Authorization: <redacted>\n", 1},
        {"cookie", "Cookie\n= sid=1; theme=dark\nnext", "Cookie: <redacted>\nnext", 1},
        {"assignment", "export MY_TOKEN\n  =\n s3cret\nnext", "export MY_TOKEN=<redacted>\nnext", 1},
        {"lease", "{\"nativePathLease\"\n:\n\"abc.def\"}\n",
         "{\"nativePathLease\"\n:\n\"<redacted native path lease>\"}\n", 1},
        {"private key block over lines", "a\n-----BEGIN PRIVATE KEY-----\nAAAA\nBBBB\n-----END PRIVATE KEY-----\nb",
         "a\n<redacted private key>\nb", 1},
        {"colour code after the header name", "Authorization\x1b[0m\n: Bearer abc\n", "Authorization: <redacted>\n", 2},
        {"Unicode blank before the line end", "MY_TOKEN" + nbsp + "\n=x\n", "MY_TOKEN=<redacted>\n", 1},
        {"ill-formed bytes around a line end", "caf\xC3\n\xA9 MY_TOKEN=x\n",
         "caf\xEF\xBF\xBD\n\xEF\xBF\xBD MY_TOKEN=<redacted>\n", 1},
        {"a line end that only looks crossable", "the key\nvalue = 3\r\nAuthorization\nnone\n",
         "the key\nvalue = 3\r\nAuthorization\nnone\n", 0},
        {"colour codes in every segment count once", "\x1b[31ma\x1b[0m\n\x1b[31mb\n\x1b[1mc\n", "a\nb\nc\n", 1},
    };
    for (const auto& c : crossing) {
        // Every size puts the first segment's end at another line end.
        for (std::size_t segment = 1; segment <= c.input.size() + 1; ++segment) {
            std::uint64_t count = 0;
            EXPECT_EQ(redact_text(c.input, count, alice, segment), c.expected)
                << c.name << " in segments of " << segment;
            EXPECT_EQ(count, c.replacements) << c.name << " in segments of " << segment;
        }
        expect_same_as_reference(c.input, alice, c.name);
    }
}

// The secret forms backends commonly log, beyond the first seventeen steps:
// each is redacted wherever it stands, with the pipeline's placeholders,
// and the words alone, in prose, are left alone.
TEST(Redaction, CommonSecretFormsTable) {
    const std::vector<Case> forms = {
        {"bare bearer JWT", "sent Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc_DEF-123 upstream",
         "sent Bearer <redacted> upstream", 1},
        {"bearer in any case", "BEARER abc123def456", "BEARER <redacted>", 1},
        {"basic credential", "retry with basic dXNlcjpwYXNz now", "retry with basic <redacted> now", 1},
        {"basic and bearer in prose", "basic setup done; the bearer token expired",
         "basic setup done; the bearer token expired", 0},
        {"short bearer value", "Bearer abc", "Bearer abc", 0},
        {"JWT alone", "claims eyJhbGciOiJub25lIn0.eyJ1c2VyIjoiYSJ9. ok", "claims <redacted token> ok", 1},
        {"JWT with a signature", "t=x eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x", "t=x <redacted token>", 1},
        {"two-part lease-like text is no JWT", "id eyJ2IjoxfQ.c2ln_-x", "id eyJ2IjoxfQ.c2ln_-x", 0},
        {"JSON password", R"({"user": "bob", "password": "hunter2 with blanks"})",
         R"({"user": "bob", "password": "<redacted>"})", 1},
        {"JSON access token", R"({"access_token":"abc123","expires_in":3600})",
         R"({"access_token":"<redacted>","expires_in":3600})", 1},
        {"YAML api_key", "api_key: abcdef123456", "api_key: <redacted>", 1},
        {"YAML key in any case, single quotes", "Client_Secret: 's3cr3t'", "Client_Secret: '<redacted>'", 1},
        {"joined key", "db_password: hunter2, next", "db_password: <redacted>, next", 1},
        {"pwd and passwd", "PWD: hunter2 passwd=hunter3 pwd = x", "PWD: <redacted> passwd=<redacted> pwd = <redacted>",
         3},
        {"id and refresh tokens", "refresh_token = xyz; id_token: 'abc'",
         "refresh_token=<redacted>; id_token: '<redacted>'", 2},
        {"keys that only begin like a secret", "max_tokens: 512, tokens: 9 passwords: 3 tokenizer: bpe",
         "max_tokens: 512, tokens: 9 passwords: 3 tokenizer: bpe", 0},
        {"key and value on separate lines", "password:\nhunter2", "password:\nhunter2", 0},
        {"a value already redacted stays", R"({"token": "hf_AbCdEfGhIjKlMnOpQrSt"})",
         R"({"token": "<redacted token>"})", 1},
        {"API key headers", "X-Api-Key: abcdef123456\napi-key=k1\nX-Auth-Token:\tzz9",
         "X-Api-Key: <redacted>\napi-key=<redacted>\nX-Auth-Token: <redacted>", 3},
        {"AWS access key id", "aws AKIAIOSFODNN7EXAMPLE in use", "aws <redacted token> in use", 1},
        {"AWS-like but too short or lower case", "AKIAIOSFODNN7EXAMPL akiaiosfodnn7example",
         "AKIAIOSFODNN7EXAMPL akiaiosfodnn7example", 0},
        {"forms earlier steps already take", "Authorization: Bearer abc123def MY_PASSWORD=x",
         "Authorization: <redacted> MY_PASSWORD=<redacted>", 2},
    };
    for (const auto& c : forms) {
        std::uint64_t count = 0;
        EXPECT_EQ(redact_text(c.input, count, alice), c.expected) << c.name;
        EXPECT_EQ(count, c.replacements) << c.name;
        expect_same_as_reference(c.input, alice, c.name);
    }
}

// One text for each form every step's pattern takes, each alternative of
// it: the fast pipeline finds each where it stands, alone, after a long
// line, after other lines, between words and at the end, exactly as the
// step-by-step one does. A pattern form whose finder does not look for it
// (a token prefix without "_" or "k-", a header name the header finder does
// not know) fails here.
TEST(Redaction, EveryFormOfEveryStepIsFoundByItsFinder) {
    const std::vector<std::string> forms = {
        "\x1b[1;31m",
        "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----",
        "ftp://user:pw@host",
        "?a=1",
        "https://h/p#frag",
        "authorization: bearer abc",
        "proxy-authorization=basic dXNlcjpwYXNz",
        "cookie: a=b",
        "set-cookie: a=b",
        "hf_AbCdEfGhIjKlMnOpQrSt",
        "github_pat_11ABCDEFG0_abcdefghijklmnopqrstuv",
        "ghp_0123456789abcdefghijABCDEFGHIJ",
        "sk-AbCdEfGhIjKlMnOpQrStUvWx",
        "S\xE2\x84\xAA-AbCdEfGhIjKlMnOpQrStUvWx",
        "APP_SECRET=x",
        "nativePathLease: abc.def",
        "native_path_lease='abc.def'",
        "C:\\Users\\Bob\\.morvane\\lumora",
        "d:/users/eve",
        "/Users/dave/.morvane/lumora",
        "/home/carol",
        "a.b@example.org",
        "Bearer abc123def456",
        "basic dXNlcjpwYXNz",
        "eyJhbGciOiJub25lIn0.eyJ1IjoiYSJ9.sig",
        "x-api-key: v1",
        "Api-Key=v2",
        "x-auth-token: v3",
        "password: v",
        "passwd: v",
        "pwd: v",
        "secret: v",
        "token: v",
        "access_token: v",
        "refresh_token: v",
        "id_token: v",
        "API_KEY: v",
        "apikey: v",
        "client_secret: v",
        "private_key: v",
        "\"password\": \"v w\"",
        "'token':'v'",
        "AKIAIOSFODNN7EXAMPLE",
    };
    const std::string long_line(5000, 'x');
    for (const auto& form : forms) {
        std::uint64_t count = 0;
        EXPECT_NE(redact_text(form, count, alice), form) << text::debug_quoted(form) << " is not redacted";
        EXPECT_GT(count, 0u) << text::debug_quoted(form);
        for (const std::string& text : {form, long_line + " " + form, "a\nb c\n" + form + "\nd", "x " + form + " y",
                                        long_line + "\n" + long_line + " " + form}) {
            expect_same_as_reference(text, alice, text::debug_quoted(form));
        }
    }
}

// Unicode blanks standing alone between ASCII ones after "=" (or ":") are
// blanks of the pattern, not words: a segment that ends after them still
// sees the assignment that goes on past its line end.
TEST(Redaction, UnicodeBlanksAloneDoNotHideAMatchThatCrossesASegmentEnd) {
    const std::vector<Case> crossing = {
        {"assignment", "PASSWORD\n= " + nbsp + " " + ideographic_space + "\np", "PASSWORD=<redacted>", 1},
        {"header", "Authorization " + nbsp + " " + em_space + " :\n" + nbsp + " x\n", "Authorization: <redacted>\n", 1},
        // Looking for the blanks must not read ill-formed bytes as UTF-8.
        {"ill-formed bytes where blanks could be", " \xff\nT \xC3\n= \xA0 \nx",
         " \xEF\xBF\xBD\nT \xEF\xBF\xBD\n= \xEF\xBF\xBD \nx", 0},
    };
    for (const auto& c : crossing) {
        for (std::size_t segment = 1; segment <= c.input.size() + 1; ++segment) {
            std::uint64_t count = 0;
            EXPECT_EQ(redact_text(c.input, count, alice, segment), c.expected)
                << c.name << " in segments of " << segment;
            EXPECT_EQ(count, c.replacements) << c.name << " in segments of " << segment;
        }
        expect_same_as_reference(c.input, alice, c.name);
    }
}

TEST(Redaction, FastPipelineEqualsTheStepByStepOne) {
    std::mt19937 random(20260918);
    const RedactionPaths trailing{"/home/alice/.morvane/lumora/", std::filesystem::path("/home/alice/")};
    const RedactionPaths unknown{"./.morvane/lumora", std::nullopt};
    const RedactionPaths srv{"/srv/al/.morvane/lumora", std::filesystem::path("/srv/al")};
    const std::vector<const RedactionPaths*> all = {&alice, &trailing, &unknown, &srv};
    for (const auto* paths : all) {
        expect_same_as_reference(realistic_log(random, 20'000), *paths, "realistic log");
    }
    for (int round = 0; round < 4000; ++round) {
        const std::string soup = fragment_soup(random, 1 + random() % 120);
        expect_same_as_reference(soup, *all[round % all.size()], fmt::format("fragment soup {}", round));
        if (HasFailure()) break;
    }
    for (const auto& c : cases) expect_same_as_reference(c.input, alice, c.name);
}

}  // namespace
}  // namespace quon_lumora::diagnostics
