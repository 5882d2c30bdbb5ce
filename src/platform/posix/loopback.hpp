// Connections to loopback TCP ports, and which ports have nothing listening,
// asked of all at once.
#pragma once

#include "platform/posix/fd.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace quon_lumora::posix {

// A non-blocking connection to 127.0.0.1:`port`, begun: `error` is 0 when it
// connected at once, EINPROGRESS while pending, else why it failed (with no
// socket when none could be made).
struct LoopbackConnect {
    UniqueFd socket;
    int error = 0;
};
LoopbackConnect start_loopback_connect(std::uint16_t port);

// A port whose connection to 127.0.0.1 was not refused, with that
// connection where it was made, so that the request that follows goes over
// it instead of connecting a second time (a listener then sees one
// connection, not an empty one first). None where the attempt was still
// pending at the bound or failed otherwise.
struct LoopbackCandidate {
    std::uint16_t port = 0;
    UniqueFd connected;  // non-blocking
};

// The ports of `ports` (in their order) whose connection to 127.0.0.1 was
// not refused within `bound`: those that accepted, those still pending at the
// bound and those whose attempt failed otherwise. One non-blocking connect a
// port, all waited for together on this thread, so that a sweep spends a
// thread and a request only on ports where something may answer.
std::vector<LoopbackCandidate> loopback_ports_not_refused(std::span<const std::uint16_t> ports,
                                                          std::chrono::milliseconds bound);

}  // namespace quon_lumora::posix
