/*
 * Turns the bytes of a pipe into decoded text lines and tracks the threads doing such work. Bytes
 * pass from poll and read through a LineAssembler to the caller's callback, on the reading thread.
 * ReaderThreads counts finished bodies under its mutex, so wait can give up while join cannot.
 */
#include "supervision/line_reader.hpp"

#include "base/utf8.hpp"
#include "platform/posix/process.hpp"
#include "supervision/output_readers.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quon_lumora::supervision {

// Strips every trailing CR and LF, so "ok\r\n" gives "ok" and a bare "\n" gives an empty line.
std::string decoded_line(std::string&& raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    if (utf8::is_valid(raw)) return std::move(raw);
    return utf8::lossy(raw);
}

std::optional<std::string> read_decoded_lines(int fd, const std::atomic<bool>& abandon,
                                              const std::function<void(std::string&&)>& on_line,
                                              std::size_t buffer_bytes) {
    auto deliver = [&](std::string&& raw) { on_line(decoded_line(std::move(raw))); };
    LineAssembler assembler;
    std::string buffer(buffer_bytes, '\0');
    std::optional<std::string> error;
    while (!abandon.load()) {
        pollfd ready{fd, POLLIN, 0};
        // The 100 ms limit bounds how long a silent pipe delays noticing abandon.
        const int polled = ::poll(&ready, 1, 100);
        if (polled < 0) {
            if (errno == EINTR) continue;
            error = posix::errno_text(errno);
            break;
        }
        if (polled == 0) continue;
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = posix::errno_text(errno);
            break;
        }
        if (got == 0) break;
        assembler.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), deliver);
    }
    // Reached after end of input, an error or abandon alike, so an unterminated last line is still
    // delivered.
    if (auto rest = assembler.finish()) deliver(std::move(*rest));
    return error;
}

void ReaderThreads::start(std::function<void()> body) {
    threads_.emplace_back([this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        ++done_;
        changed_.notify_all();
    });
}

bool ReaderThreads::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // False means the limit passed with a body still running; join would then block.
    return changed_.wait_for(lock, limit, [&] { return done_ >= threads_.size(); });
}

void ReaderThreads::join() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace quon_lumora::supervision
