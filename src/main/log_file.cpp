#include "main/log_file.hpp"

#include "platform/posix/fd.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quon_lumora::main {

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::filesystem::path backup_path, std::uint64_t max_bytes)
    : path_(std::move(path)), backup_path_(std::move(backup_path)), max_bytes_(max_bytes) {}

Status RotatingLogFile::reopen() {
    // Never through a link: the log would append to whatever it names. The
    // log is the user's own whatever the umask.
    QL_TRY_ASSIGN(auto opened, posix::open_with_mode(path_, O_WRONLY | O_APPEND | O_CREAT, posix::private_file_mode));
    posix::UniqueFd fd = std::move(opened);
    struct stat info {};
    written_ = ::fstat(fd.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    file_ = std::move(fd);
    return {};
}

void RotatingLogFile::rotate_if_needed(bool& dropped) {
    if (written_ < max_bytes_) return;
    file_.reset();
    ::unlink(backup_path_.c_str());
    ::rename(path_.c_str(), backup_path_.c_str());
    if (!reopen()) {
        // Without a file the sink stays silent for the rest of the run;
        // `written` stays 0, so nothing retries.
        file_.reset();
        written_ = 0;
        dropped = true;
    }
}

Status RotatingLogFile::write_all(std::string_view piece) {
    while (!piece.empty()) {
        bool dropped = false;
        rotate_if_needed(dropped);
        if (dropped || !file_) return {};
        ssize_t n = ::write(file_.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(posix::errno_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        written_ += static_cast<std::uint64_t>(n);
        piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void TerminalSink::write(log::Level level, std::string_view message) {
    const std::string line = log::format_line(level, message);
    std::lock_guard lock(mutex_);
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Whoever started us may have left the descriptor non-blocking.
            if (posix::wait_ready(fd_, POLLOUT) != 0) return;
        } else {
            // A closed or failing terminal: the file sink still has the line.
            return;
        }
    }
}

void TerminalSink::write_without_waiting(log::Level level, std::string_view message) {
    const std::string line = log::format_line(level, message);
    // Up to PIPE_BUF bytes go into a pipe whole or not at all, so a
    // descriptor ready for writing takes the line without blocking.
    if (line.size() > PIPE_BUF) return;
    // Another thread's line holds the lock for a moment and a terminal that
    // is read makes room soon: only one stuck past the bound loses the line.
    const auto deadline = std::chrono::steady_clock::now() + terminal_wait_bound;
    // The holder is writing one line and says nothing when it is done: the
    // lock is asked for again every millisecond until the bound.
    std::unique_lock lock(mutex_, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)lock.try_lock();
    }
    if (posix::wait_ready(fd_, POLLOUT, deadline) != 0) return;
    // A line the terminal refuses now has the file sink still.
    [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
}

void FileSink::write(log::Level level, std::string_view message) {
    const std::string line = log::format_line(level, message);
    // format_line gives "HH:MM:SS [LEVEL] message\n": the time is 8 bytes.
    const std::string_view text(line);
    const auto level_end = text.find("] ", 9) + 2;
    std::lock_guard lock(mutex_);
    // A failed piece drops the rest of its record; the next record is tried.
    if (!file_.write_all(text.substr(0, 8))) return;
    if (!file_.write_all(text.substr(8, 1))) return;
    if (!file_.write_all(text.substr(9, level_end - 9))) return;
    may_fail(file_.write_all(text.substr(level_end)), "a log line that cannot be written has nowhere else to go");
}

std::optional<RotatingLogFile> open_log_file(const std::filesystem::path& dir) {
    if (!posix::create_directories_with_modes(dir, posix::private_dir_mode)) return std::nullopt;
    RotatingLogFile file(dir / "tauri.log", dir / "tauri.log.1");
    if (!file.reopen()) return std::nullopt;
    return file;
}

void setup_logging(const std::optional<std::filesystem::path>& home) {
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::make_unique<TerminalSink>());
    if (home) {
        if (auto file = open_log_file(*home / ".morvane" / "lumora")) {
            sinks.push_back(std::make_unique<FileSink>(std::move(*file)));
        }
    }
    log::install(std::move(sinks));
}

}  // namespace quon_lumora::main
