// An owned file descriptor. Every descriptor this program opens is O_CLOEXEC,
// so a child only ever sees the descriptors that its spawn hands over.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

namespace quon_lumora::posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Waits until `fd` is ready for one of `events` (poll's POLLIN, POLLOUT), or
// has an error or a hang-up, which the next read or write then reports;
// signals do not end the wait. 0 when it is, ETIMEDOUT once `deadline` has
// passed (never without one), or poll's own error.
int wait_ready(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace quon_lumora::posix
