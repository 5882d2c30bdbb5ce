/*
 * Checks a JSON parser that returns either a value or an error text and that refuses a key
 * repeated within one object, naming the key. The cases cover accepted texts, repeated keys,
 * malformed texts and very deep nesting.
 */
#include "json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon_lumora::json {
namespace {

TEST(ParseStrict, AcceptsValidTextsAndKeepsKeyOrder) {
    const auto parsed = parse_strict(R"({"b":1,"a":{"b":2,"a":[{"a":1},{"a":2}]},"c":"\u00e9"})");
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ((*parsed)["a"]["a"][1]["a"], 2);
    // The escape is decoded to UTF-8, so the one character U+00E9 becomes two bytes.
    EXPECT_EQ((*parsed)["c"], "\xC3\xA9");
    EXPECT_TRUE(parse_strict(" [1, 2, 3]\n "));
    EXPECT_TRUE(parse_strict("null"));
}

TEST(ParseStrict, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        std::string text;
        std::string error;
    };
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

TEST(ParseStrict, SameKeyInSiblingObjectsIsFine) {
    // The key k occurs three times, but in three different objects; only keys of the same object
    // are compared.
    EXPECT_TRUE(parse_strict(R"({"a":{"k":1},"b":{"k":2},"k":3})"));
}

TEST(ParseStrict, RefusesBrokenTexts) {
    for (const std::string text : {"", "{", R"({"a":1} x)", R"({"a":1}{"b":2})", "[1,]", "{'a':1}",
                                   "\"\xff\"", "// comment\n1", "01"}) {
        const auto parsed = parse_strict(text);
        EXPECT_FALSE(parsed) << text;
        // EXPECT does not leave the loop, so the error is read only when there is one.
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(ParseStrict, DeepNestingDoesNotCrash) {
    // One call per level could use up the stack at 100,000 levels, both while parsing and when the
    // value is destroyed at the end.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const auto parsed = parse_strict(deep);
    EXPECT_TRUE(parsed);
}

}  // namespace
}  // namespace quon_lumora::json
