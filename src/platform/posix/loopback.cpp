/*
 * Finds which loopback ports refuse a TCP connection, trying them all at once so that the whole
 * list shares one time limit. Every connect is started without blocking; those not settled at once
 * are gathered for poll, and each outcome is written back to its attempt. Only a definite refusal
 * removes a port from the answer, so a port that stays silent is kept.
 */
#include "platform/posix/loopback.hpp"

#include "platform/posix/fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace quon_lumora::posix {

LoopbackConnect start_loopback_connect(std::uint16_t port) {
    LoopbackConnect out;
    out.socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!out.socket) {
        out.error = errno;
        return out;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket EINPROGRESS is the usual result here, not a failure: the socket is
    // returned open beside the error, and the caller must tell the two apart.
    if (::connect(out.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        out.error = errno;
    }
    return out;
}

std::vector<LoopbackCandidate> loopback_ports_not_refused(std::span<const std::uint16_t> ports,
                                                          std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    struct Attempt {
        std::uint16_t port = 0;
        UniqueFd socket;
        bool refused = false;
        bool connected = false;
    };
    std::vector<Attempt> attempts;
    attempts.reserve(ports.size());
    std::vector<pollfd> pending;
    // Runs parallel to `pending`: entry i holds the index in `attempts` of the socket polled at i,
    // as ports settled at once have no entry in either.
    std::vector<std::size_t> pending_attempt;
    for (std::uint16_t port : ports) {
        Attempt& attempt = attempts.emplace_back();
        attempt.port = port;
        auto started = start_loopback_connect(port);
        // A socket that cannot be made leaves the port to the full probe.
        if (!started.socket) continue;
        attempt.socket = std::move(started.socket);
        if (started.error == 0) {
            attempt.connected = true;
        } else if (started.error == ECONNREFUSED) {
            attempt.refused = true;
        } else if (started.error == EINPROGRESS) {
            pending.push_back({.fd = attempt.socket.get(), .events = POLLOUT, .revents = 0});
            pending_attempt.push_back(attempts.size() - 1);
        }
    }
    const auto deadline = Clock::now() + bound;
    std::size_t unresolved = pending.size();
    while (unresolved > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // Time running out or a poll failure ends the wait; attempts still open then count as
        // neither refused nor connected.
        if (ready <= 0) break;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].fd < 0 || pending[i].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // Readiness only says that the connect has ended; SO_ERROR tells how, with 0 for
            // success.
            if (::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
                attempts[pending_attempt[i]].refused = error == ECONNREFUSED;
                attempts[pending_attempt[i]].connected = error == 0;
            }
            // A negative descriptor is skipped by poll from now on.
            pending[i].fd = -1;
            --unresolved;
        }
    }
    std::vector<LoopbackCandidate> out;
    for (Attempt& attempt : attempts) {
        if (attempt.refused) continue;
        // Input order is kept. If 8000 refuses, 8001 connects and 8002 stays silent, the result is
        // 8001 with its open socket, then 8002 with an empty one, whose unfinished socket closes
        // along with `attempts`.
        out.push_back({.port = attempt.port, .connected = attempt.connected ? std::move(attempt.socket) : UniqueFd()});
    }
    return out;
}

}  // namespace quon_lumora::posix
