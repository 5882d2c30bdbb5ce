// The loopback control client: a small blocking HTTP/1.1 client over a raw
// socket to 127.0.0.1, used on the stopping thread to prove that the backend
// on an exact port is the one we adopted and to ask it to shut down. A
// backend this run did not start is never signalled by pid.
//
// Nothing is logged here and no error text ever carries the secret, a token
// or the headers that hold them.
#pragma once

#include "base/result.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quon_lumora::ownership::desktop_backend_owner {

struct LoopbackHttpResponse {
    std::uint16_t status = 0;
    std::string body;  // the message body, its transfer coding removed
};

inline constexpr std::size_t default_max_response_bytes = 1024 * 1024;

struct ControlClientOptions {
    // Per socket operation (connect, each write, each read).
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds io_timeout{2000};
    // When set, the whole exchange ends by then as well.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // An answer larger than this is refused rather than buffered.
    std::size_t max_response_bytes = default_max_response_bytes;
};

// Why an exchange failed, where a caller acts on it: `Refused` is a port
// where nothing listens (the connection was refused), which a sweep over
// candidate ports takes for no backend rather than a fault worth telling.
enum class ExchangeFailure { Other, Refused };
using ExchangeError = Error<ExchangeFailure>;
using ExchangeResult = Result<LoopbackHttpResponse, ExchangeError>;

// One request: "{method} {path} HTTP/1.1", Host, Content-Length,
// "Connection: close", at most one extra header line, the body; then reads
// one answer (Content-Length, chunked or close-delimited) and returns as soon
// as it is complete. A header line holding CR or LF is refused unsent.
ExchangeResult http_request_blocking(std::uint16_t port, std::string_view method, std::string_view path,
                                     std::optional<std::string_view> extra_header, std::string_view body);
ExchangeResult http_request_blocking(std::uint16_t port, std::string_view method, std::string_view path,
                                     std::optional<std::string_view> extra_header, std::string_view body,
                                     const ControlClientOptions& options);
// The same request over `connected`, a connection to 127.0.0.1:port already
// made (a non-blocking socket): the connect's time-out has no part in it.
ExchangeResult http_request_blocking(posix::UniqueFd connected, std::uint16_t port, std::string_view method,
                                     std::string_view path, std::optional<std::string_view> extra_header,
                                     std::string_view body, const ControlClientOptions& options);

// One whole answer as received up to the peer's close, read by an HTTP/1.1
// response parser; header values must be UTF-8.
Result<LoopbackHttpResponse> parse_http_response(std::string_view raw,
                                                 std::size_t max_bytes = default_max_response_bytes);
// The same for an answer read in pieces, as the socket hands them over:
// reading stops at the piece that completes it; the end of the last one is
// the peer's close.
Result<LoopbackHttpResponse> parse_http_response_pieces(std::span<const std::string_view> pieces,
                                                        std::size_t max_bytes = default_max_response_bytes);

// Whether the backend on `port` proves to be the one `owner` describes and
// may be controlled. Never an error: every failure answers false.
bool verifies_exact_port_blocking(const BackendOwnerState& owner, std::uint16_t port);
bool verifies_exact_port_blocking(const BackendOwnerState& owner, std::uint16_t port,
                                  const ControlClientOptions& options);

// Logs in with the desktop secret and asks the backend on `port` to shut
// down (bearer route, or the desktop-secret route in multi-login mode).
Status exact_port_http_shutdown_blocking(std::uint16_t port);
Status exact_port_http_shutdown_blocking(std::uint16_t port, const OptionalHome& home,
                                         const ControlClientOptions& options = {});

// Whether a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool loopback_port_open(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quon_lumora::ownership::desktop_backend_owner
