/*
 * Turns the bytes of a child's pipe into decoded lines and lets an owner wait for the threads
 * doing so. read_decoded_lines polls the descriptor and feeds each chunk to LineAssembler, which
 * joins chunks up to a line feed and passes the line through decoded_line to the caller. A line
 * that outgrows the cap is first reduced to its latest frame, and cut only if that is still too
 * long. ReaderThreads counts the bodies that have returned; its owner waits with a limit, then
 * joins.
 */
#include "backend/line_reader.hpp"

#include "base/utf8.hpp"
#include "platform/posix/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quon_lumora::backend {

namespace {

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

// Walks the frames from the end backwards and stops at the first that is not blank: for
// "10%\r20%\r" the empty frame after the last return is skipped and "20%" returned.
std::string collapse_progress_frames(std::string_view line) {
    if (line.find('\r') == std::string_view::npos) return std::string(line);
    std::size_t end = line.size();
    std::string_view last_piece;
    bool have_last = false;
    while (true) {
        // At end == 0 the subtraction would wrap and rfind would find the same return again, so an
        // all-blank line starting with one would loop forever.
        const std::size_t cr = end == 0 ? std::string_view::npos : line.rfind('\r', end - 1);
        const std::size_t start = cr == std::string_view::npos ? 0 : cr + 1;
        std::string_view piece = line.substr(start, end - start);
        if (!have_last) {
            last_piece = piece;
            have_last = true;
        }
        if (!is_blank(piece)) return std::string(piece);
        if (cr == std::string_view::npos) break;
        end = cr;
    }
    return std::string(last_piece);
}

void LineAssembler::feed(std::string_view bytes, const std::function<void(std::string&&)>& on_line) {
    while (!bytes.empty()) {
        if (truncated_) {
            // Discarding the rest of a frame that was cut.
            const std::size_t stop = bytes.find_first_of("\r\n");
            if (stop == std::string_view::npos) return;
            truncated_ = false;
            if (bytes[stop] == '\r') {
                // The return is kept after the cut text, so that a later frame can still replace
                // it.
                line_.push_back('\r');
                bytes.remove_prefix(stop + 1);
                continue;
            }
            on_line(std::move(line_));
            line_.clear();
            bytes.remove_prefix(stop + 1);
            continue;
        }
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        line_.append(piece);
        if (line_.size() > max_) keep_bounded();
        if (newline == std::string_view::npos) return;
        // The line ended in this chunk, so a cut just made has no rest to discard; left set, the
        // flag would swallow the next line.
        truncated_ = false;
        on_line(std::move(line_));
        line_.clear();
        bytes.remove_prefix(newline + 1);
    }
}

std::optional<std::string> LineAssembler::finish() {
    truncated_ = false;
    if (line_.empty()) return std::nullopt;
    std::string rest = std::move(line_);
    line_.clear();
    return rest;
}

// Keeps what the collapse of the whole line can still answer: the frame in
// progress, and the last non-blank frame before it only while the frame in
// progress is blank. A single frame longer than the cap is cut.
void LineAssembler::keep_bounded() {
    const std::size_t last_cr = line_.rfind('\r');
    if (last_cr != std::string::npos) {
        std::string tail = line_.substr(last_cr + 1);
        std::string kept;
        if (is_blank(tail)) {
            std::string_view head(line_.data(), last_cr);
            std::string collapsed = collapse_progress_frames(std::string(head) + "\r");
            if (!is_blank(collapsed)) kept = std::move(collapsed);
        }
        line_ = kept;
        line_.push_back('\r');
        line_.append(tail);
        if (line_.size() <= max_) return;
        // The frame in progress alone is too long.
        const std::size_t room = max_ > kept.size() + 1 ? max_ - kept.size() - 1 : 0;
        // The room is what max_ leaves after the kept frame and its return: max_ 10 and "20%"
        // leave 6 blanks. No mark is added, as only blanks are cut.
        if (is_blank(tail)) {
            line_.resize(kept.size() + 1 + std::min(room, tail.size()));
        } else {
            line_ = "\r";
            line_.append(utf8::prefix(tail, max_));
            line_.append(line_truncated_mark);
        }
        truncated_ = true;
        return;
    }
    std::string cut(utf8::prefix(line_, max_));
    cut.append(line_truncated_mark);
    line_ = std::move(cut);
    truncated_ = true;
}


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
        const int polled = ::poll(&ready, 1, 100);
        if (polled < 0) {
            if (errno == EINTR) continue;
            error = posix::errno_text(errno);
            break;
        }
        if (polled == 0) continue;
        // A hang-up or a bad descriptor wakes the poll too; read then tells them apart by 0 or
        // errno, so revents is not looked at.
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = posix::errno_text(errno);
            break;
        }
        if (got == 0) break;
        assembler.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), deliver);
    }
    if (auto rest = assembler.finish()) deliver(std::move(*rest));
    return error;
}

void ReaderThreads::start(std::function<void()> body) {
    // The body must not throw: an exception leaving a std::thread ends the process. The count is
    // raised under mutex_, so a waiter cannot miss it.
    threads_.emplace_back([this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        ++done_;
        changed_.notify_all();
    });
}

// True at once when none was started (0 >= 0). threads_ is not guarded by mutex_, so this must not
// overlap with start.
bool ReaderThreads::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_ >= threads_.size(); });
}

// Has no limit: a reader holds this up until its body returns. The joinable test lets the
// destructor call it again.
void ReaderThreads::join() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace quon_lumora::backend
