/*
 * Waits on one descriptor with poll, restarting after signals and long waits until it is ready,
 * the deadline passes or poll fails.
 */
#include "platform/posix/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>

namespace quon_lumora::posix {

int wait_ready(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    pollfd ready{.fd = fd, .events = events, .revents = 0};
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            // A minute at a time at most, which poll's int always holds.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // Rounded up, 0.4 ms left waits 1 ms instead of spinning at 0; a deadline already past
            // gives 0, so readiness is still checked once.
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
        }
        const int polled = ::poll(&ready, 1, timeout_ms);
        if (polled > 0) return 0;
        if (polled == 0 && Clock::now() >= *deadline) return ETIMEDOUT;
        if (polled < 0 && errno != EINTR) return errno;
    }
}

}  // namespace quon_lumora::posix
