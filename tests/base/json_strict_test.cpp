/*
 * Parses JSON texts under strict rules and then reads typed fields out of the resulting object.
 * The parser tests move from accepted texts to repeated keys, broken syntax and the depth and size
 * limits, which a caller can change through Limits, and end with what an error message may reveal.
 * The reader tests parse one object and ask it for many keys. Failures come back as values with a
 * string error, so success is checked before a parsed value is used.
 */
#include "base/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon_lumora::json {
namespace {

TEST(ParseStrict, AcceptsValidTextsAndKeepsKeyOrder) {
    // The keys are out of alphabetical order on purpose: an object type that sorts would give a,
    // b, c. The inner object uses b and a again, which is no repeat because it is a different
    // object.
    const auto parsed = parse_strict(R"({"b":1,"a":{"b":2,"a":[{"a":1},{"a":2}]},"c":"\u00e9"})");
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    // Index 1 picks the second array element, {"a":2}.
    EXPECT_EQ((*parsed)["a"]["a"][1]["a"], 2);
    EXPECT_EQ((*parsed)["c"], "\xC3\xA9");
    EXPECT_TRUE(parse_strict(" [1, 2, 3]\n "));
    EXPECT_TRUE(parse_strict("null"));
}

TEST(ParseStrict, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        std::string text;
        std::string error;
    };
    // In the second case y stands between the two x keys, so comparing a key with just the one
    // before it would miss the repeat. The empty string counts as a key like others and is shown
    // as an empty pair of backticks.
    const std::vector<Case> cases = {
        {R"({"port":1,"port":2})", "duplicate key `port`"},
        {R"({"a":{"x":1,"y":2,"x":3}})", "duplicate key `x`"},
        {R"([{"ok":1},{"k":1,"k":1}])", "duplicate key `k`"},
        // The same key written with an escape is still the same key.
        {R"({"a":1,"\u0061":2})", "duplicate key `a`"},
        {R"({"":1,"":2})", "duplicate key ``"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_strict(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// Keys are compared within one object only: k occurs in two siblings and in their parent, and the
// text is still accepted.
TEST(ParseStrict, SameKeyInSiblingObjectsIsFine) { EXPECT_TRUE(parse_strict(R"({"a":{"k":1},"b":{"k":2},"k":3})")); }

TEST(ParseStrict, RefusesBrokenTexts) {
    // Among these are text after a complete value, a second document, a trailing comma, single
    // quotes, a byte that is not UTF-8, a comment and a number with a leading zero. The wording of
    // the error is left open; it just may not be empty.
    for (const std::string text :
         {"", "{", R"({"a":1} x)", R"({"a":1}{"b":2})", "[1,]", "{'a':1}", "\"\xff\"", "// comment\n1", "01"}) {
        const auto parsed = parse_strict(text);
        EXPECT_FALSE(parsed) << text;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(ParseStrict, RefusesNestingBeyondTheDepthLimit) {
    // Builds balanced empty nesting, so depth 3 with brackets gives [[[]]]. The texts are valid
    // JSON at any depth above zero, which leaves the limit as the sole reason to refuse them.
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // The limit is inclusive: 256 levels pass and 257 do not.
    EXPECT_TRUE(parse_strict(nested(256, '[', ']')));
    // 48,000 levels (a 96 KB line) used to end the process in the first copy.
    for (std::size_t depth : {257u, 48'000u, 100'000u}) {
        const auto arrays = parse_strict(nested(depth, '[', ']'));
        ASSERT_FALSE(arrays) << depth;
        EXPECT_EQ(arrays.error(), "nesting deeper than 256 levels");
    }
    // The same depth built from objects, with the number 1 in the innermost one, so that the limit
    // is not tied to arrays.
    std::string objects;
    for (int i = 0; i < 48'000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(48'000, '}');
    EXPECT_FALSE(parse_strict(objects));
    // Mixed nesting counts both kinds.
    std::string mixed;
    // Each round opens one array and one object, so 200 rounds make 400 levels. Neither kind alone
    // passes 256, but together they do, and a limit of exactly 400 lets the same text through.
    for (int i = 0; i < 200; ++i) mixed += R"([{"a":)";
    mixed += "1";
    for (int i = 0; i < 200; ++i) mixed += "}]";
    EXPECT_FALSE(parse_strict(mixed));
    EXPECT_TRUE(parse_strict(mixed, Limits{.max_depth = 400}));
}

TEST(ParseStrict, RefusesTextsBeyondTheSizeLimit) {
    // A thousand letters and two quotes make 1002 bytes. A limit of 1002 accepts the text and 1001
    // refuses it, so the quotes count and the limit itself is allowed.
    const std::string text = "\"" + std::string(1000, 'x') + "\"";
    EXPECT_TRUE(parse_strict(text, Limits{.max_bytes = 1002}));
    const auto parsed = parse_strict(text, Limits{.max_bytes = 1001});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "JSON text larger than 1001 bytes");
    EXPECT_FALSE(parse_strict(std::string(16 * 1024 * 1024 + 1, ' ')));
}

TEST(ParseStrict, ErrorsNeverQuoteTheInput) {
    const std::string secret = "tok_Zq93SECRETfragment";
    // The marker is put where a parser's message would tend to quote the token it stopped at: an
    // unfinished string, a bare word, a bad key, a number with a tail, and a string with a raw
    // control byte. The number too large for a double carries no marker, which is why 99999 is
    // searched for as well.
    for (const std::string& text : std::vector<std::string>{
             R"({"access_token":")" + secret,       // cut short
             R"({"access_token":)" + secret + "}",  // bare word
             R"({"a":1, )" + secret + R"(:2})",     // bad key
             "[1e99999" + secret + "]",
             std::string(R"({"n":1e99999})"),
             "\"" + secret + "\x01\"",
         }) {
        const auto parsed = parse_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error().find("99999"), std::string::npos) << parsed.error();
    }
    // A plain key such as port is named in the error, but this one, with a space and a slash, is
    // left out and the message stops after "duplicate key".
    const auto odd_key = parse_strict(R"({"a b/c":1,"a b/c":2})");
    ASSERT_FALSE(odd_key);
    EXPECT_EQ(odd_key.error(), "duplicate key");
}

TEST(RequiredReaders, AbsentNullOtherTypesAndOutOfRangeAreErrorsNamingTheKey) {
    // Each unsigned width has its largest value here, and the same values serve again as
    // out-of-range input for a narrower reader: 4294967295 fits u32 but fails as u16.
    const auto object = parse_strict(
                            R"({"s":"","n":null,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
                            R"("big":256,"neg":-1,"real":1.0,"text":"1"})")
                            .value();
    // An empty string is a present value, not a missing field. In these comparisons an error is
    // unequal to the expected value, so they also check that the read succeeded.
    EXPECT_EQ(required_string(object, "s"), "");
    EXPECT_EQ(required_u8(object, "u8"), 255);
    EXPECT_EQ(required_u16(object, "u16"), 65535);
    EXPECT_EQ(required_u32(object, "u32"), 4294967295u);
    EXPECT_EQ(required_u64(object, "u64"), 18446744073709551615ull);
    EXPECT_EQ(required_u16(object, "big"), 256);

    struct Case {
        Result<std::uint64_t> read;
        std::string error;
    };
    // The readers return different integer widths. This brings them all to 64 bits, passing the
    // error on untouched, so one table can hold every case; required_u64 already has that type.
    auto widened = [](auto read) -> Result<std::uint64_t> {
        if (!read) return fail(read.error());
        return *read;
    };
    // The integer readers give one message for a number out of range, a negative, 1.0, a string
    // and null; only an absent key gets a different one. The bound in the message belongs to the
    // reader called, not to the key's name. required_string, below, reports a wrong type instead.
    const Case cases[] = {
        {widened(required_u8(object, "big")), "invalid value for `big`: expected an unsigned integer up to 255"},
        {widened(required_u16(object, "u32")), "invalid value for `u32`: expected an unsigned integer up to 65535"},
        {widened(required_u32(object, "u64")),
         "invalid value for `u64`: expected an unsigned integer up to 4294967295"},
        {required_u64(object, "neg"),
         "invalid value for `neg`: expected an unsigned integer up to 18446744073709551615"},
        {widened(required_u8(object, "real")), "invalid value for `real`: expected an unsigned integer up to 255"},
        {widened(required_u8(object, "text")), "invalid value for `text`: expected an unsigned integer up to 255"},
        {widened(required_u8(object, "n")), "invalid value for `n`: expected an unsigned integer up to 255"},
        {widened(required_u8(object, "gone")), "missing field `gone`"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.read) << c.error;
        EXPECT_EQ(c.read.error(), c.error);
    }
    EXPECT_EQ(required_string(object, "n").error(), "invalid type for `n`: expected a string");
    EXPECT_EQ(required_string(object, "u8").error(), "invalid type for `u8`: expected a string");
    EXPECT_EQ(required_string(object, "gone").error(), "missing field `gone`");
}

}  // namespace
}  // namespace quon_lumora::json
