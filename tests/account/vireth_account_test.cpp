/*
 * Feeds literal values straight into the building blocks of the sign-in and checks exactly what
 * comes out. The tests follow the data on its way: a PKCE pair goes into the authorize address,
 * the callback request gives a code or an error, the token answer becomes a StoredSession, and
 * that is written to the session file or reduced to the status JSON. Rules with many edge cases
 * are held in tables, whose loops print the failing input. The current time is passed in as a
 * number, so expiry results are exact. Lowercasing, avatar addresses and service settings are
 * checked at the end.
 */
#include "account/browser_sign_in.hpp"
#include "account/callback_server.hpp"
#include "account/session_store.hpp"
#include "account/token_grants.hpp"
#include "account/vireth_account.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace quon_lumora::account {
namespace {

// A known pair pins the whole transformation: SHA-256 over the verifier's characters as they
// stand, then URL-safe base64 without padding. A consistent mistake would slip past the
// self-comparison in the next test, but not past this one.
TEST(Pkce, Rfc7636AppendixBVector) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, PairIsFreshUrlSafeAndConsistent) {
    const PkcePair a = pkce_pair();
    const PkcePair b = pkce_pair();
    EXPECT_EQ(a.verifier.size(), 64u);
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per character that takes 43 characters
    // once the padding is dropped.
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);
    // The cast matters because isalnum is undefined for negative char values. Plus, slash and
    // equals are refused, as they have meanings of their own inside an address.
    auto url_safe = [](const std::string& s) {
        return std::ranges::all_of(
            s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
    };
    EXPECT_TRUE(url_safe(a.verifier));
    EXPECT_TRUE(url_safe(a.challenge));
}

TEST(AuthorizeUrl, CarriesTheEncodedRedirectAndTheChallenge) {
    EXPECT_EQ(percent_encode("http://127.0.0.1:4321/vireth/auth/callback"),
              "http%3A%2F%2F127.0.0.1%3A4321%2Fvireth%2Fauth%2Fcallback");
    // Letters, digits and - . _ ~ stay as they are. A space becomes %20, not a plus, and é is
    // escaped byte by byte: its UTF-8 bytes C3 A9 give %C3%A9.
    EXPECT_EQ(percent_encode("a-b.c_d~e f\xC3\xA9"), "a-b.c_d~e%20f%C3%A9");
    // The redirect is encoded as a whole, so its colons and slashes stay inside one query value.
    // The port is the one passed in, here 4321.
    EXPECT_EQ(authorize_url("https://auth.example", 4321, "CHALLENGE"),
              "https://auth.example/auth/v1/authorize?provider=google&redirect_to="
              "http%3A%2F%2F127.0.0.1%3A4321%2Fvireth%2Fauth%2Fcallback&code_challenge=CHALLENGE"
              "&code_challenge_method=s256");
}

TEST(QueryParam, DecodesAsTheCallbackRequires) {
    struct Case {
        const char* query;
        const char* key;
        std::optional<std::string> expected;
    };
    // Broken escapes stay as text: "%4" at the end and "%zz" are kept unchanged. A valid escape
    // that yields invalid UTF-8, such as %FF, becomes the replacement character. A key without a
    // value gives an empty string, while an absent key gives nullopt. The first of two equal keys
    // wins, the value starts after the first equals sign, and keys are compared undecoded, so
    // co%64e does not match code.
    const Case cases[] = {
        {"code=abc", "code", "abc"},
        {"error=access_denied&error_description=User+denied%20access", "error_description", "User denied access"},
        {"code=abc%", "code", "abc%"},
        {"code=abc%4", "code", "abc%4"},
        {"code=%zz1", "code", "%zz1"},
        {"code=%4a%4A", "code", "JJ"},
        {"code=%C3%A9", "code", "\xC3\xA9"},
        {"code=%FF", "code", "\xEF\xBF\xBD"},
        {"code", "code", ""},
        {"code=", "code", ""},
        {"&&code=x", "code", "x"},
        {"code=first&code=second", "code", "first"},
        {"co%64e=x", "code", std::nullopt},
        {"", "code", std::nullopt},
        {"codes=x", "code", std::nullopt},
        {"code=a=b", "code", "a=b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_param(c.query, c.key), c.expected) << c.query;
    }
}

TEST(CallbackRequest, OnlyACodeOrAWellFormedErrorCodeCounts) {
    using Kind = CallbackRequest::Kind;
    // 64 characters is the longest error code accepted; the table also tries 65, which counts as
    // NoCode.
    const std::string long_code(64, 'e');
    struct Case {
        std::string request;
        Kind kind;
        std::string value;
    };
    // A non-empty code wins even when an error comes before it, and an empty code lets the error
    // through. Error values are judged after decoding: a+b contains a space and %22a%22 contains
    // quotes, so both are refused. The path must match exactly, so a trailing slash makes it
    // OtherPath, while the method plays no part, as the POST case shows. Truncated or empty
    // requests give OtherPath too.
    const Case cases[] = {
        {"GET /vireth/auth/callback?code=abc HTTP/1.1\r\n\r\n", Kind::Code, "abc"},
        {"POST /vireth/auth/callback?error=y&code=x HTTP/1.1", Kind::Code, "x"},
        {"GET /vireth/auth/callback?code=&error=access_denied HTTP/1.1", Kind::Error, "access_denied"},
        {"GET /vireth/auth/callback?error=access_denied&error_description=Call+us HTTP/1.1", Kind::Error,
         "access_denied"},
        {"GET /vireth/auth/callback?error=" + long_code + " HTTP/1.1", Kind::Error, long_code},
        {"GET /vireth/auth/callback?error=" + long_code + "e HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback?error=a+b HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback?error=%22a%22 HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback?error=a%5Cb HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback?error=%C3%A9 HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback?error= HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback?error_description=x HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback HTTP/1.1", Kind::NoCode, ""},
        {"GET /vireth/auth/callback/?code=x HTTP/1.1", Kind::OtherPath, ""},
        {"GET /favicon.ico HTTP/1.1", Kind::OtherPath, ""},
        {"GET", Kind::OtherPath, ""},
        {"", Kind::OtherPath, ""},
    };
    for (const auto& c : cases) {
        const auto request = read_callback_request(c.request);
        EXPECT_EQ(request.kind, c.kind) << c.request;
        // For NoCode and OtherPath the value stays empty, so a refused error text is not passed
        // on.
        EXPECT_EQ(request.value, c.value) << c.request;
    }
}

TEST(CallbackPage, IsACompleteResponseWithItsLength) {
    // Failure is also answered with status 200; only the title and the message tell the two pages
    // apart.
    for (bool success : {true, false}) {
        const std::string page = callback_page(success);
        ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
        const auto split = page.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // The 4 skips the blank line's two CRLF pairs, leaving just the body.
        const std::string body = page.substr(split + 4);
        // The length counts bytes, not characters: the í in the success title takes two. A
        // character count would be too small, and the browser would cut off the end of the page.
        EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n"),
                  std::string::npos);
        EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>"));
        const std::string title = success ? "Login concluído" : "Não foi possível entrar";
        const std::string message = success ? "Pode fechar esta aba e voltar para o Vireth Lumora."
                                            : "Volte para o Vireth Lumora e tente de novo.";
        EXPECT_NE(body.find("<title>" + title + "</title>         <style>"), std::string::npos);
        EXPECT_TRUE(body.ends_with("<body><main><h1>" + title + "</h1><p>" + message + "</p></main></body></html>"));
    }
}

// Both avatar fields stay unset, so the tests see how absent values are written. The expiry lies
// 3600 seconds after verified_at.
StoredSession sample_session() {
    StoredSession s;
    s.access_token = "at";
    s.refresh_token = "rt";
    s.expires_at = 1'700'003'600;
    s.user_id = "u1";
    s.email = "ana@example.com";
    s.name = "Ana";
    s.verified_at = 1'700'000'000;
    return s;
}

TEST(SessionFile, CompactJsonWithTheNineKeysInOrder) {
    EXPECT_EQ(session_to_json(sample_session()),
              R"({"access_token":"at","refresh_token":"rt","expires_at":1700003600,"user_id":"u1",)"
              R"("email":"ana@example.com","name":"Ana","avatar_url":null,"avatar_data_url":null,)"
              R"("verified_at":1700000000})");
    // Reading the text back must restore an equal session, with null turning into an unset field
    // again.
    EXPECT_EQ(session_from_json(session_to_json(sample_session())), sample_session());
}

TEST(SessionFile, ReadingRules) {
    // The braces and verified_at are left out, so that each case can append its own ending to
    // otherwise valid fields.
    const std::string base = R"("access_token":"at","refresh_token":"rt","expires_at":5,"user_id":"u","email":"e")";
    struct Case {
        std::string text;
        bool reads;
    };
    // The five base keys and verified_at are enough; name may be missing or null, but not a
    // number. verified_at must be a whole number that fits 64 unsigned bits: 18446744073709551616
    // is 2^64, one more than the maximum. Unknown keys are tolerated, whereas a repeated key or
    // text after the closing brace rejects the whole file.
    const Case cases[] = {
        {"{" + base + R"(,"verified_at":1})", true},
        {"{" + base + R"(,"verified_at":1,"name":null,"extra":[1]})", true},
        {"{" + base + "}", false},  // no verified_at
        {"{" + base + R"(,"verified_at":-1})", false},
        {"{" + base + R"(,"verified_at":1.5})", false},
        {"{" + base + R"(,"verified_at":18446744073709551616})", false},
        {"{" + base + R"(,"verified_at":1,"name":7})", false},
        {R"({"access_token":1,"refresh_token":"rt","expires_at":5,"user_id":"u","email":"e","verified_at":1})", false},
        {"{" + base + R"(,"verified_at":1,"verified_at":2})", false},  // repeated key
        {"[]", false},
        {"", false},
        {"{" + base + R"(,"verified_at":1} x)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(session_from_json(c.text).has_value(), c.reads) << c.text;
    auto with_extras = session_from_json("{" + base + R"(,"verified_at":1,"name":null,"extra":[1]})");
    ASSERT_TRUE(with_extras);
    EXPECT_FALSE(with_extras->name);
    // Unknown keys are dropped on reading, so saving the session again does not write them back.
    EXPECT_EQ(session_to_json(*with_extras).find("extra"), std::string::npos);
}

TEST(Status, JsonHasEveryKeyInOrderAndNoTokens) {
    StoredSession s = sample_session();
    // An unset name must keep its key with a null value, so both statuses below carry the same
    // five keys.
    s.name.reset();
    EXPECT_EQ(AccountStatus::from_session(s).to_json().dump(),
              R"({"signed_in":true,"email":"ana@example.com","name":null,"avatar_url":null,"avatar_data_url":null})");
    EXPECT_EQ(AccountStatus::signed_out().to_json().dump(),
              R"({"signed_in":false,"email":null,"name":null,"avatar_url":null,"avatar_data_url":null})");
}

// Builds a complete, valid token answer for the tests to bend. Entries of top are applied last, so
// they can add a field such as expires_in or replace a default, as {"access_token", 5} does.
Json answer_with(const Json& top, const Json& metadata = Json::object()) {
    Json answer = {{"access_token", "at"},
                   {"refresh_token", "rt"},
                   {"user", {{"id", "u1"}, {"email", "Ana@Example.COM"}, {"user_metadata", metadata}}}};
    for (const auto& [key, value] : top.items()) answer[key] = value;
    return answer;
}

TEST(TokenAnswer, ExpiryRules) {
    constexpr std::uint64_t now = 1'000'000;
    struct Case {
        const char* fields;
        std::uint64_t expires_at;
    };
    // A whole, non-negative expires_at wins over expires_in. Otherwise expires_in is added to now,
    // giving 1000010 here, and without a usable number the session lasts 3600 seconds, up to
    // 1003600. The string "10" is not converted, so it falls through to that default.
    const Case cases[] = {
        {R"({"expires_at":2000000,"expires_in":10})", 2'000'000},
        {R"({"expires_at":2000000.5,"expires_in":10})", now + 10},  // fractional: ignored
        {R"({"expires_at":-5,"expires_in":10})", now + 10},
        {R"({"expires_in":10})", now + 10},
        {R"({"expires_in":"10"})", now + 3600},
        {R"({})", now + 3600},
    };
    for (const auto& c : cases) {
        auto session = session_from_token_response(answer_with(Json::parse(c.fields)), now);
        ASSERT_TRUE(session) << c.fields;
        EXPECT_EQ(session->expires_at, c.expires_at) << c.fields;
        EXPECT_EQ(session->verified_at, now);
        // The answer carries at most the picture's address; the image data is not filled in at
        // this stage.
        EXPECT_FALSE(session->avatar_data_url);
    }
}

TEST(TokenAnswer, UserFields) {
    // An empty full_name counts as missing, so name is used, and picture stands in for the absent
    // avatar_url. The mixed-case email of the default answer comes out in lowercase.
    auto s = session_from_token_response(
        answer_with(Json::object(), {{"full_name", ""}, {"name", "Ana"}, {"picture", "https://p.example/a"}}), 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->email, "ana@example.com");
    EXPECT_EQ(s->user_id, "u1");
    EXPECT_EQ(s->name, "Ana");
    EXPECT_EQ(s->avatar_url, "https://p.example/a");

    // With both candidates present, full_name and avatar_url take precedence over their
    // substitutes.
    s = session_from_token_response(
        answer_with(Json::object(),
                    {{"full_name", "Ana Souza"}, {"avatar_url", "https://a"}, {"picture", "https://b"}}),
        1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "Ana Souza");
    EXPECT_EQ(s->avatar_url, "https://a");

    // The metadata is optional as a whole: without it there is still a session, just with no name
    // or avatar.
    Json no_metadata = answer_with(Json::object());
    no_metadata["user"].erase("user_metadata");
    s = session_from_token_response(no_metadata, 1);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->name);
    EXPECT_FALSE(s->avatar_url);
}

TEST(TokenAnswer, MissingRequiredItemsGiveNoSession) {
    Json without_user = answer_with(Json::object());
    without_user.erase("user");
    // A token of the wrong type is treated like a missing one, not turned into text.
    Json numeric_token = answer_with({{"access_token", 5}});
    Json no_email = answer_with(Json::object());
    no_email["user"].erase("email");
    Json null_user = answer_with({{"user", nullptr}});
    // The last two answers are not objects at all; they too must give an empty result instead of
    // throwing.
    for (const Json& answer : {without_user, numeric_token, no_email, null_user, Json(nullptr), Json::array()}) {
        EXPECT_FALSE(session_from_token_response(answer, 1)) << answer.dump();
    }
}

TEST(Lowercase, FollowsUnicodeNotJustAscii) {
    EXPECT_EQ(lowercase("Ana.Souza@Example.COM"), "ana.souza@example.com");
    EXPECT_EQ(lowercase("\xC3\x89MILE@\xC3\x96ST.DE"), "\xC3\xA9mile@\xC3\xB6st.de");  // ÉMILE@ÖST.DE
    // One letter becomes two code points here, an i and a combining dot, and the text grows from
    // two bytes to three. Lowercasing therefore cannot rely on the length staying the same.
    EXPECT_EQ(lowercase("\xC4\xB0"), "i\xCC\x87");                                     // İ
    EXPECT_EQ(lowercase("\xCE\xA9"), "\xCF\x89");                                      // Ω
}

TEST(AvatarUrl, OnlyHttpsToHostsOfOtherMachines) {
    const std::pair<const char*, bool> cases[] = {
        {"https://lh3.example.com/a/photo=s96-c", true},
        {"http://lh3.example.com/a", false},
        {"https://127.0.0.1/a", false},
        {"https://127.8.9.1:8443/a", false},
        {"https://localhost/a", false},
        {"https://LOCALHOST/a", false},
        {"https://[::1]/a", false},
        {"https://0.0.0.0/a", false},
        {"https://[::]/a", false},
        {"file:///etc/passwd", false},
        {"data:image/png;base64,AAAA", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(is_fetchable_avatar_url(url), allowed) << url;
}

TEST(Settings, BuiltInValuesAndTheirOverrides) {
    const ServiceSettings built = built_in_service();
    EXPECT_TRUE(built.base_url.starts_with("https://"));
    // Paths are appended with their own leading slash, as in authorize_url, so a trailing one here
    // would double it.
    EXPECT_FALSE(built.base_url.ends_with("/"));
    // Only the key's shape is checked, its length and its two dots, so the value need not be
    // repeated here.
    EXPECT_EQ(built.client_key.size(), 208u);
    EXPECT_EQ(std::ranges::count(built.client_key, '.'), 2);

    const ServiceSettings overridden = service_with("http://127.0.0.1:1", "k");
    EXPECT_EQ(overridden.base_url, "http://127.0.0.1:1");
    EXPECT_EQ(overridden.client_key, "k");
    EXPECT_EQ(service_with(std::nullopt, std::nullopt).base_url, built.base_url);
    // Each setting falls back separately: overriding the key alone leaves the built-in address in
    // place.
    EXPECT_EQ(service_with(std::nullopt, "k").base_url, built.base_url);
}

}  // namespace
}  // namespace quon_lumora::account
