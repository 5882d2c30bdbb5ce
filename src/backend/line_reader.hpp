// Reading a child's output pipe line by line on a thread of its own, as the
// installer and the backend update do: lines as `LineAssembler` cuts them,
// trailing line feeds and carriage returns removed, ill-formed UTF-8
// replaced; and a bounded wait for a set of such readers, since a process
// the child left behind may keep a pipe open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quon_lumora::backend {

// The longest line a reader keeps. Longer lines are cut (with
// line_truncated_mark); progress frames separated by carriage returns are
// collapsed while the line grows, so a child that redraws one line forever
// costs bounded memory and still shows its latest frame.
inline constexpr std::size_t max_backend_line_bytes = 1024 * 1024;
inline constexpr std::string_view line_truncated_mark = " [line truncated]";
// Of a line with carriage returns, the last frame that is not blank (or the
// last frame when all are blank).
std::string collapse_progress_frames(std::string_view line);

// Splits a byte stream into lines (up to and including a line feed, or the
// rest at the end), keeping each line within `max_line_bytes`.
class LineAssembler {
public:
    explicit LineAssembler(std::size_t max_line_bytes = max_backend_line_bytes) : max_(max_line_bytes) {}
    // Appends bytes; `on_line` gets each completed line, its line feed
    // removed.
    void feed(std::string_view bytes, const std::function<void(std::string&&)>& on_line);
    // The rest before end of stream, if any.
    std::optional<std::string> finish();
    std::size_t buffered() const { return line_.size(); }

private:
    void keep_bounded();

    std::size_t max_;
    std::string line_;
    bool truncated_ = false;
};

// Every trailing line feed and carriage return removed, ill-formed UTF-8
// replaced.
std::string decoded_line(std::string&& raw);

// Reads `fd` until end of file, a read error or `abandon`; `on_line` gets
// each decoded line, the rest before the end included. The system's text of
// a read error, none otherwise. Polls, so that `abandon` is seen while a
// process outside our control keeps the pipe open.
std::optional<std::string> read_decoded_lines(int fd, const std::atomic<bool>& abandon,
                                              const std::function<void(std::string&&)>& on_line,
                                              std::size_t buffer_bytes = 8192);

// Reader threads whose end can be awaited with a time limit.
class ReaderThreads {
public:
    ReaderThreads() = default;
    ReaderThreads(const ReaderThreads&) = delete;
    ReaderThreads& operator=(const ReaderThreads&) = delete;
    ~ReaderThreads() { join(); }

    // Throws std::system_error when no thread can be started.
    void start(std::function<void()> body);
    // Whether all started readers ended within `limit`.
    bool wait(std::chrono::milliseconds limit);
    const std::atomic<bool>& abandon_flag() const { return abandon_; }
    void abandon() { abandon_.store(true); }
    void join();

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> abandon_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t done_ = 0;
};

}  // namespace quon_lumora::backend
