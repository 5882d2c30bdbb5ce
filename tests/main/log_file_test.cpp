#include "main/log_file.hpp"

#include "base/log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace quon_lumora::main {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

class RotatingLogFileTest : public ::testing::Test {
protected:
    fs::path log() const { return dir.path() / "tauri.log"; }
    fs::path backup() const { return dir.path() / "tauri.log.1"; }
    RotatingLogFile open_file(std::uint64_t max = log_rotation_bytes) {
        RotatingLogFile file(log(), backup(), max);
        EXPECT_TRUE(file.reopen());
        return file;
    }
    TempDir dir;
};

TEST_F(RotatingLogFileTest, OversizedFileFromAnEarlierRunRotatesOnTheFirstPiece) {
    write_text(log(), std::string(6'000'000, 'x'));
    write_text(backup(), "older backup");
    auto file = open_file();
    EXPECT_EQ(file.written(), 6'000'000u);
    ASSERT_TRUE(file.write_all("12:00:00"));
    EXPECT_EQ(fs::file_size(backup()), 6'000'000u);  // the old backup is gone
    EXPECT_EQ(read_text(log()), "12:00:00");
    EXPECT_EQ(file.written(), 8u);
}

TEST_F(RotatingLogFileTest, PieceStartingJustBelowTheThresholdIsWrittenWholeAndTheNextRotates) {
    write_text(log(), std::string(log_rotation_bytes - 1, 'x'));
    auto file = open_file();
    ASSERT_TRUE(file.write_all("0123456789"));
    EXPECT_EQ(fs::file_size(log()), log_rotation_bytes + 9);
    EXPECT_FALSE(fs::exists(backup()));
    ASSERT_TRUE(file.write_all("next"));
    EXPECT_EQ(fs::file_size(backup()), log_rotation_bytes + 9);
    EXPECT_EQ(read_text(log()), "next");
}

TEST_F(RotatingLogFileTest, OneRecordCanStraddleARotation) {
    auto file = open_file(10);
    FileSink sink(std::move(file));
    sink.write(log::Level::Info, "first record");  // 8+1+7+13 bytes: rotates inside
    const std::string old_part = read_text(backup());
    const std::string new_part = read_text(log());
    EXPECT_EQ(old_part.size(), 16u);  // "HH:MM:SS" " " "[INFO] "
    EXPECT_EQ(old_part.substr(8), " [INFO] ");
    EXPECT_EQ(new_part, "first record\n");
}

TEST_F(RotatingLogFileTest, RemovedLogIsCreatedAgainAtRotation) {
    auto file = open_file(4);
    ASSERT_TRUE(file.write_all("abcd"));
    fs::remove(log());
    ASSERT_TRUE(file.write_all("efgh"));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(read_text(log()), "efgh");
}

TEST_F(RotatingLogFileTest, FailedReopenLeavesTheSinkWithoutAFileForTheRestOfTheRun) {
    const fs::path sub = dir.path() / "lumora";
    fs::create_directory(sub);
    RotatingLogFile file(sub / "tauri.log", sub / "tauri.log.1", 4);
    ASSERT_TRUE(file.reopen());
    ASSERT_TRUE(file.write_all("abcd"));
    fs::remove_all(sub);  // nothing can be renamed or created any more
    EXPECT_TRUE(file.write_all("dropped"));
    EXPECT_FALSE(file.has_file());
    EXPECT_EQ(file.written(), 0u);
    fs::create_directory(sub);  // even once it could, nothing retries
    EXPECT_TRUE(file.write_all("still dropped"));
    EXPECT_FALSE(file.has_file());
    EXPECT_FALSE(fs::exists(sub / "tauri.log"));
}

TEST_F(RotatingLogFileTest, LineFormatIsTimeLevelMessage) {
    const std::string line = log::format_line(log::Level::Warn, "Legacy staged update cleanup deferred: busy");
    for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[5], ':');
    EXPECT_EQ(line.substr(8), " [WARN] Legacy staged update cleanup deferred: busy\n");
}

// A child's or a page's bytes reach the log as they come: no raw NUL, no
// control byte and no ill-formed UTF-8 may land in the file.
TEST(LogLine, ControlBytesAndIllFormedUtf8AreEscaped) {
    struct Case {
        std::string message;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"plain \xC3\xA9 text\twith tab", "plain \xC3\xA9 text\twith tab"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"bell\x07 esc\x1b[31m cr\r del\x7f", "bell\\x07 esc\\x1b[31m cr\\x0d del\\x7f"},
        {"bad \xFF\xFE end", "bad \\xff\\xfe end"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
        {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::printable_message(c.message), c.logged);
        EXPECT_EQ(log::format_line(log::Level::Info, c.message).substr(8), " [INFO] " + c.logged + "\n");
    }
}

// A FIFO (or any other non-file) where the log belongs is passed over at
// once: the shell logs to standard error only and never waits for a reader.
TEST_F(RotatingLogFileTest, LogThatIsNoRegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [this] { return open_log_file(dir.path()).has_value(); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the waiting open go so that the test can end.
        const int reader = ::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        opening.wait();
        if (reader >= 0) ::close(reader);
        FAIL() << "opening the log waited on a FIFO";
    }
    EXPECT_FALSE(opening.get());
    struct stat info {};
    ASSERT_EQ(::lstat(log().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));  // left as it was
}

TEST(LogSetup, NoLogFileWithoutAHomeDirectory) {
    EXPECT_FALSE(open_log_file("/proc/no-such-dir/.morvane/lumora").has_value());
}

// A caller may keep pointing at the sinks it hands over: a second logger
// ends the program instead of being dropped.
TEST(LogSetup, ASecondLoggerAbortsInsteadOfDroppingItsSinks) {
    EXPECT_DEATH(
        {
            setup_logging(std::nullopt);
            setup_logging(std::nullopt);
        },
        "log::install: a logger is already installed");
}

}  // namespace
}  // namespace quon_lumora::main
