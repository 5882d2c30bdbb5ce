#include "main/log_file.hpp"

#include "base/log.hpp"

#include "support/deadlines.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace quon_lumora::main {
namespace {

using testing::eventually;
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

// A pipe standing for a terminal; `fill` leaves it without room, as a
// terminal nobody reads ends up.
struct TerminalPipe {
    TerminalPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = posix::UniqueFd(fds[0]);
        write_end = posix::UniqueFd(fds[1]);
        ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    }
    void set_writer_blocking(bool blocking) const {
        const int flags = ::fcntl(write_end.get(), F_GETFL);
        ::fcntl(write_end.get(), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    }
    void fill() const {
        set_writer_blocking(false);
        const std::string chunk(4096, '#');
        while (::write(write_end.get(), chunk.data(), chunk.size()) > 0) {
        }
        const char byte = '#';
        while (::write(write_end.get(), &byte, 1) > 0) {
        }
    }
    // Everything written so far, without the filling.
    std::string drain() const {
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        std::erase(text, '#');
        return text;
    }
    posix::UniqueFd read_end;
    posix::UniqueFd write_end;
};

// Whether thread `tid` of this process is blocked in write(2).
bool blocked_in_write(pid_t tid) {
    const std::string state = read_text(fs::path("/proc/self/task") / std::to_string(tid) / "syscall");
    return state.starts_with(std::to_string(SYS_write) + " ");
}

// The signal watcher's lines never wait for a terminal nobody reads, nor
// for a writer stuck on one holding the sink: they are dropped, and the
// watcher goes on to read the next signal.
TEST(TerminalSink, ALineWithoutWaitingIsDroppedWhereTheTerminalWouldBlockIt) {
    enum class Terminal { HasRoom, Full, FullWithAWriterStuckOnIt };
    for (const auto terminal : {Terminal::HasRoom, Terminal::Full, Terminal::FullWithAWriterStuckOnIt}) {
        SCOPED_TRACE(static_cast<int>(terminal));
        TerminalPipe pipe;
        TerminalSink sink(pipe.write_end.get());
        std::thread stuck;
        if (terminal != Terminal::HasRoom) pipe.fill();
        if (terminal == Terminal::FullWithAWriterStuckOnIt) {
            pipe.set_writer_blocking(true);
            std::promise<pid_t> started;
            auto tid = started.get_future();
            stuck = std::thread([&] {
                started.set_value(static_cast<pid_t>(::gettid()));
                sink.write(log::Level::Info, "the stuck line");
            });
            const pid_t writer = tid.get();
            ASSERT_TRUE(eventually([&] { return blocked_in_write(writer); })) << "the writer never blocked";
        }
        auto watcher = std::async(std::launch::async, [&] {
            sink.write_without_waiting(log::Level::Warn, "Received SIGINT (2) while cleaning up, exiting immediately");
        });
        const bool returned = watcher.wait_for(testing::WAIT_DEADLINE) == std::future_status::ready;
        // Whatever happened, let everything blocked on the pipe go.
        std::string written;
        while (!eventually([&] {
            written += pipe.drain();
            return watcher.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) {
        }
        if (stuck.joinable()) stuck.join();
        written += pipe.drain();
        EXPECT_TRUE(returned) << "the line waited for the terminal";
        const bool watcher_line = written.contains(
            "[WARN] Received SIGINT (2) while cleaning up, exiting immediately\n");
        EXPECT_EQ(watcher_line, terminal == Terminal::HasRoom) << written;
        EXPECT_EQ(written.contains("[INFO] the stuck line\n"), terminal == Terminal::FullWithAWriterStuckOnIt);
    }
}

// A terminal that is read makes room soon: the line waits for that instead
// of being lost to the moment.
TEST(TerminalSink, ALineWithoutWaitingWaitsOutATerminalThatMakesRoomSoon) {
    TerminalPipe pipe;
    TerminalSink sink(pipe.write_end.get());
    pipe.fill();
    std::promise<pid_t> started;
    auto tid = started.get_future();
    auto watcher = std::async(std::launch::async, [&] {
        started.set_value(static_cast<pid_t>(::gettid()));
        sink.write_without_waiting(log::Level::Warn, "Received SIGINT (2) while cleaning up, exiting immediately");
    });
    const pid_t waiting = tid.get();
    const bool polled = eventually([&] {
        return read_text(fs::path("/proc/self/task") / std::to_string(waiting) / "syscall")
                   .starts_with(std::to_string(SYS_poll) + " ") ||
               watcher.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    std::string written = pipe.drain();
    ASSERT_TRUE(polled);
    ASSERT_EQ(watcher.wait_for(testing::WAIT_DEADLINE), std::future_status::ready);
    written += pipe.drain();
    EXPECT_TRUE(written.contains("[WARN] Received SIGINT (2) while cleaning up, exiting immediately\n")) << written;
}

// A descriptor left non-blocking by whoever started the shell: an ordinary
// line waits for room and goes out whole instead of being cut off.
TEST(TerminalSink, AnOrdinaryLineWaitsForRoomOnANonBlockingTerminal) {
    TerminalPipe pipe;
    TerminalSink sink(pipe.write_end.get());
    pipe.fill();
    const std::string message(10000, 'm');
    auto writer = std::async(std::launch::async, [&] { sink.write(log::Level::Info, message); });
    std::string written;
    ASSERT_TRUE(eventually([&] {
        written += pipe.drain();
        return writer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    written += pipe.drain();
    EXPECT_TRUE(written.ends_with(" [INFO] " + message + "\n")) << written.size();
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
