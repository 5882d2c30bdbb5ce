// The pure parts of the output readers: progress frames, access-log lines,
// port announcements, lossy text, and the line assembler's bound.
#include "backend/line_reader.hpp"
#include "base/utf8.hpp"
#include "supervision/output_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon_lumora::supervision {
namespace {

// Checks text handling with literal input, without starting a process or opening a port. Three
// tables drive parameterised tests: the frame a progress line collapses to, whether a line is a
// successful access-log record, and the port an announcement yields. The plain tests after them
// cover UTF-8 repair and cutting, then a line assembler fed in chunks. The bounded-line tests run
// the assembler's result through the frame collapse as well, because the two must agree on which
// frame survives when text is dropped to stay under the cap.
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

class Collapse : public ::testing::TestWithParam<TextCase> {};

TEST_P(Collapse, KeepsTheLastFrameThatIsNotBlank) {
    EXPECT_EQ(backend::collapse_progress_frames(GetParam().input), GetParam().expected);
}

// Carriage returns separate the pieces, and the chosen piece keeps its own spaces: "a\r  b  \r\t"
// gives "  b  ". When all pieces are blank the last one is returned as it is, so " \r  \r   "
// gives three spaces. The case name becomes part of the test name, so it must be unique here and
// hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Collapse,
                         ::testing::Values(TextCase{"no_cr", "plain line", "plain line"},
                                           TextCase{"frames", "step 10%\rstep 20%\r", "step 20%"},
                                           TextCase{"blank_tail", "done\r   ", "done"},
                                           TextCase{"untrimmed_piece", "a\r  b  \r\t", "  b  "},
                                           TextCase{"all_blank", " \r  \r   ", "   "}, TextCase{"only_cr", "\r", ""},
                                           TextCase{"leading_cr", "\rlast", "last"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlagCase {
    const char* name;
    std::string line;
    bool expected;
};

class AccessLog : public ::testing::TestWithParam<FlagCase> {};

TEST_P(AccessLog, OnlySuccessfulRequestCompletions) {
    EXPECT_EQ(is_backend_access_log_line(GetParam().line), GetParam().expected);
}

// A match needs one JSON object with nothing but white space around it, the exact event name, and
// a whole-number status from 200 to 299. A quoted "200" or 200.5 is refused, not converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessLog,
    ::testing::Values(FlagCase{"ok", R"({"event":"request_completed","status_code":200})", true},
                      FlagCase{"leading_and_trailing_space",
                               "  \t{\"event\":\"request_completed\",\"status_code\":299}  ", true},
                      FlagCase{"status_300", R"({"event":"request_completed","status_code":300})", false},
                      FlagCase{"status_199", R"({"event":"request_completed","status_code":199})", false},
                      FlagCase{"fractional", R"({"event":"request_completed","status_code":200.5})", false},
                      FlagCase{"negative", R"({"event":"request_completed","status_code":-200})", false},
                      FlagCase{"string_status", R"({"event":"request_completed","status_code":"200"})", false},
                      FlagCase{"missing_status", R"({"event":"request_completed"})", false},
                      FlagCase{"other_event", R"({"event":"request_started","status_code":200})", false},
                      FlagCase{"two_values", R"({"event":"request_completed","status_code":200} {})", false},
                      FlagCase{"array", R"([{"event":"request_completed","status_code":200}])", false},
                      FlagCase{"not_json", "{not json", false}, FlagCase{"plain", "INFO started", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty expected value means the line announces no usable port.
struct PortCase {
    const char* name;
    std::string line;
    std::optional<std::uint16_t> expected;
};

class Announcement : public ::testing::TestWithParam<PortCase> {};

TEST_P(Announcement, FirstNumberThatFits) { EXPECT_EQ(parse_port_announcement(GetParam().line), GetParam().expected); }

// A marker without digits after it is passed over, so the second one supplies 8890. Once digits
// are found the search is over: 99999 does not fit in 16 bits, and the valid 8890 behind it is not
// tried. Digits must be ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, Announcement,
    ::testing::Values(PortCase{"plain", "TAURI_PORT=8888", 8888}, PortCase{"inside", "ready: TAURI_PORT=9001 ok", 9001},
                      PortCase{"too_large", "TAURI_PORT=70000", std::nullopt},
                      PortCase{"max", "TAURI_PORT=65535", 65535}, PortCase{"leading_zeros", "TAURI_PORT=0008888", 8888},
                      PortCase{"no_digits_then_digits", "TAURI_PORT=x TAURI_PORT=8890", 8890},
                      PortCase{"first_wins_even_too_large", "TAURI_PORT=99999 TAURI_PORT=8890", std::nullopt},
                      PortCase{"unicode_digits", "TAURI_PORT=\xd9\xa8", std::nullopt},
                      PortCase{"absent", "PORT=8888", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LossyText, ReplacesEachInvalidSequence) {
    EXPECT_EQ(utf8::lossy("caf\xc3\xa9"), "caf\xc3\xa9");
    // The literal is split because a hex escape takes in all hex digits that follow, and "b" is
    // one.
    EXPECT_EQ(utf8::lossy("a\xff"
                          "b"),
              "a\xef\xbf\xbd"
              "b");
    // A truncated three-byte sequence is one replacement.
    EXPECT_EQ(utf8::lossy("\xe2\x82"), "\xef\xbf\xbd");
    // Surrogates and overlong forms are invalid.
    EXPECT_EQ(utf8::lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    // The byte c0 can start no valid sequence, so af is judged alone and there are two
    // replacements. Above, e2 82 is a valid beginning and counts as one.
    EXPECT_EQ(utf8::lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Prefix, EndsOnACharacterBoundary) {
    const std::string text = "ab\xc3\xa9";  // 4 bytes, é at 2..3
    // The limit of 3 bytes falls inside é, so the cut moves back to 2 and does not leave half a
    // character.
    EXPECT_EQ(utf8::prefix(text, 3), "ab");
    EXPECT_EQ(utf8::prefix(text, 4), text);
    EXPECT_EQ(utf8::prefix(text, 2), "ab");
}

// Collects the completed lines in order, then the unterminated rest from finish(), which must come
// last because it ends the input. Text that ends in a line feed adds no extra line.
std::vector<std::string> assemble(backend::LineAssembler& assembler, const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    for (const auto& chunk : chunks)
        assembler.feed(chunk, [&](std::string&& line) { lines.push_back(std::move(line)); });
    if (auto rest = assembler.finish()) lines.push_back(*rest);
    return lines;
}

TEST(LineAssembler, SplitsAtLineFeedsAcrossChunks) {
    backend::LineAssembler assembler;
    EXPECT_EQ(assemble(assembler, {"one\ntw", "o\n", "", "three"}), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LineAssembler, KeepsALongLineWholeBelowTheCap) {
    // Uses the default cap. Equality with the input also shows that no truncation mark was added.
    backend::LineAssembler assembler;
    const std::string line(20000, 'x');
    EXPECT_EQ(assemble(assembler, {line + "\n"}), std::vector<std::string>{line});
}

// A carriage return does not complete a line, so all 100000 frames belong to one line that would
// grow past a megabyte if kept whole. The size is sampled after each feed, with 64 bytes of slack
// for a frame of at most 16. The closing blank frame must not displace the last progress text.
TEST(LineAssembler, EndlessCarriageReturnFramesStayBoundedAndKeepTheLatestFrame) {
    backend::LineAssembler assembler(4096);
    std::size_t most = 0;
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
        assembler.feed("progress " + std::to_string(i) + "%\r", [&](std::string&& l) { lines.push_back(l); });
        most = std::max(most, assembler.buffered());
    }
    assembler.feed("   \r\n", [&](std::string&& l) { lines.push_back(l); });
    EXPECT_LE(most, 4096u + 64u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(backend::collapse_progress_frames(lines[0]), "progress 99999%");
}

TEST(LineAssembler, CollapseOfABoundedLineMatchesTheWholeLine) {
    // Non-blank frames, then blank ones: the answer is an early frame.
    backend::LineAssembler assembler(256);
    // The whole line is 7 + 200 * 7 = 1407 bytes against a cap of 256. Dropping the oldest frames
    // without regard to content would lose "answer", the one frame that is not blank.
    std::string whole = "answer\r";
    for (int i = 0; i < 200; ++i) whole += "      \r";
    std::vector<std::string> lines;
    // Feeding single bytes makes the buffer reach its cap at an arbitrary point within a frame.
    for (char c : whole) assembler.feed(std::string_view(&c, 1), [&](std::string&& l) { lines.push_back(l); });
    assembler.feed("\n", [&](std::string&& l) { lines.push_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), 256u + backend::line_truncated_mark.size() + 1);
    EXPECT_EQ(backend::collapse_progress_frames(lines[0]), backend::collapse_progress_frames(whole));
}

TEST(LineAssembler, ALineWithoutFramesIsCutAtTheCap) {
    backend::LineAssembler assembler(1000);
    // The cap of 1000 takes all 600 a's and 400 of the b's. The other 200 b's and the c's are
    // dropped until the line feed, after which "next" starts with a fresh allowance.
    std::vector<std::string> lines = assemble(
        assembler, {std::string(600, 'a'), std::string(600, 'b'), std::string(5000, 'c'), "\nnext\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(600, 'a') + std::string(400, 'b') + std::string(backend::line_truncated_mark));
    EXPECT_EQ(lines[1], "next");
}

TEST(LineAssembler, AFrameCutAtTheCapGivesWayToLaterFrames) {
    // The cut lasts until the next carriage return, not to the end of the line, so the frame after
    // the 500 z's is kept whole.
    backend::LineAssembler assembler(100);
    auto lines = assemble(assembler, {std::string(500, 'z') + "\rlater frame\n"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(backend::collapse_progress_frames(lines[0]), "later frame");
}

}  // namespace
}  // namespace quon_lumora::supervision
