// The shell's log: standard error and a size-rotated "tauri.log" in the
// backend home with one backup, "tauri.log.1".
#pragma once

#include "base/log.hpp"
#include "base/result.hpp"
#include "platform/posix/fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace quon_lumora::main {

constexpr std::uint64_t log_rotation_bytes = 5'242'880;
// How long a line written without waiting may wait for a terminal after all.
constexpr std::chrono::milliseconds terminal_wait_bound{1000};

// A byte writer that rotates "tauri.log" into "tauri.log.1" once it has
// reached `max_bytes`. It buffers nothing: every piece is one write, and the
// size is tracked in memory instead of asked of the file system.
class RotatingLogFile {
public:
    RotatingLogFile(std::filesystem::path path, std::filesystem::path backup_path,
                    std::uint64_t max_bytes = log_rotation_bytes);

    // Opens `path` again for appending (created 0600 whatever the umask).
    Status reopen();
    // Writes all of `piece`, rotating first whenever the threshold is reached.
    Status write_all(std::string_view piece);
    Status flush() { return {}; }

    std::uint64_t written() const { return written_; }
    bool has_file() const { return static_cast<bool>(file_); }
    const std::filesystem::path& path() const { return path_; }

private:
    void rotate_if_needed(bool& dropped);

    std::filesystem::path path_;
    std::filesystem::path backup_path_;
    std::uint64_t max_bytes_;
    std::uint64_t written_ = 0;
    posix::UniqueFd file_;
};

// Writes every record to standard error (or `fd`), one line at a time,
// straight to the descriptor: not through the C library's stream, whose
// lock any other writer to stderr may hold.
class TerminalSink final : public log::Sink {
public:
    explicit TerminalSink(int fd = STDERR_FILENO) : fd_(fd) {}
    void write(log::Level level, std::string_view message) override;
    // Writes the line once the lock is free and the terminal has room for
    // the whole of it; drops it when either takes longer than
    // `terminal_wait_bound`.
    void write_without_waiting(log::Level level, std::string_view message) override;

private:
    int fd_;
    std::mutex mutex_;
};

// Writes every record to a RotatingLogFile as four pieces (the time, a blank,
// the bracketed level with its blank, the message with its line feed).
class FileSink final : public log::Sink {
public:
    explicit FileSink(RotatingLogFile file) : file_(std::move(file)) {}
    void write(log::Level level, std::string_view message) override;

private:
    std::mutex mutex_;
    RotatingLogFile file_;
};

// Opens the rotating file in `dir` ("<home>/.morvane/lumora"), creating the
// directory; none when that cannot be done.
std::optional<RotatingLogFile> open_log_file(const std::filesystem::path& dir);

// Installs the terminal sink and, when the home directory is known and the
// log file can be opened, the file sink. Never fails and reports nothing.
void setup_logging(const std::optional<std::filesystem::path>& home);

}  // namespace quon_lumora::main
