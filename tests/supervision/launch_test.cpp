// The launch's texts: the start line and the start-deadline message.
#include "supervision/launch.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::supervision {
namespace {

using namespace std::chrono_literals;

// The program is put in quotes, while the arguments follow bare, with one space before each.
TEST(StartLine, QuotesTheProgramAndJoinsTheArguments) {
    EXPECT_EQ(render_start_line("/home/u/.morvane/lumora/morvane_lumora/bin/morvane",
                                {"lumora", "--api-only", "-H", "127.0.0.1", "-p", "8888"}),
              "Starting backend: \"/home/u/.morvane/lumora/morvane_lumora/bin/morvane\" lumora --api-only -H "
              "127.0.0.1 -p 8888");
    // A quote, a backslash and a newline in the program's path each come out as a backslash
    // escape, so the text stays on one line.
    EXPECT_EQ(render_start_line("/a \"b\"\\c\n", {"x"}), "Starting backend: \"/a \\\"b\\\"\\\\c\\n\" x");
    // The byte ff can't occur in UTF-8, so it is expected as ef bf bd, the encoding of the
    // replacement character U+FFFD.
    EXPECT_EQ(render_start_line("/p", {"a\xff"}), "Starting backend: \"/p\" a\xef\xbf\xbd");
}

TEST(StartTimeoutMessage, NamesTheOutputOrItsAbsence) {
    const std::string silent =
        "The Vireth Lumora backend did not start within 300 seconds and produced no output at all. It is still "
        "running but is not responding.";
    EXPECT_EQ(start_timeout_message("", 300s), silent);
    // Output made of nothing but whitespace counts as no output, so the message must not announce
    // last lines that would look blank.
    EXPECT_EQ(start_timeout_message(" \n\t\n", 300s), silent);
    EXPECT_EQ(start_timeout_message("a\n[stderr] b", 300s),
              "The Vireth Lumora backend did not start within 300 seconds. Its last output was:\na\n[stderr] b");
}

TEST(LaunchTimings, DefaultsAreTheProducts) {
    // A default-constructed value is checked, so a changed default has to be changed here too.
    LaunchTimings timings;
    EXPECT_EQ(timings.start_deadline, 300s);
    EXPECT_EQ(timings.start_watchdog_tick, 1s);
    EXPECT_EQ(timings.validation.first_delay, 250ms);
    EXPECT_EQ(timings.validation.max_delay, 5s);
    EXPECT_EQ(timings.validation.probe_timeout, 2s);
    EXPECT_EQ(timings.exit_poll.checks, 30);
}

}  // namespace
}  // namespace quon_lumora::supervision
