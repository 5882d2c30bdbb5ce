/*
 * Feeds well-formed and broken byte strings to the UTF-8 helpers: one describes the first error,
 * one answers yes or no, one repairs the text, and two find a cut that does not split a character.
 * The first two must agree, so a text is valid exactly when no error is described.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::utf8 {
namespace {

struct ErrorCase {
    std::string text;
    std::optional<std::string> error;
};

TEST(Utf8, FirstErrorIsDescribedAsTheReaderDescribesIt) {
    // Incomplete means the text ends inside a character that could still have been finished. The
    // length counts the bytes that were acceptable so far: E2 82 before x gives 2, but after ED a
    // second byte of A0 is already out of range, which gives 1.
    const ErrorCase cases[] = {
        {"plain caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // a surrogate
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_error(c.text), c.error) << c.text;
        EXPECT_EQ(is_valid(c.text), !c.error.has_value()) << c.text;
    }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \x82 escape. The two bytes E2 82 become one replacement character, while FF FE below become
    // two.
    EXPECT_EQ(lossy("a\xe2\x82"
                    "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
    EXPECT_EQ(lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Utf8, PrefixCutsOnACharacterBoundary) {
    const std::string text =
        "ab\xc3\xa9"
        "c";
    // Byte 3 lies between C3 and A9, so the cut moves back to 2; at 4 the character is complete.
    EXPECT_EQ(prefix(text, 3), "ab");
    EXPECT_EQ(prefix(text, 4), "ab\xc3\xa9");
    EXPECT_EQ(prefix(text, 100), text);
    EXPECT_EQ(floor_char_boundary(text, 3), 2u);
}

}  // namespace
}  // namespace quon_lumora::utf8
