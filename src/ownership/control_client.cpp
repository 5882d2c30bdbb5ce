#include "ownership/control_client.hpp"

#include "base/utf8.hpp"

#include "diagnostics/backend_home.hpp"
#include "ownership/probe.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/loopback.hpp"
#include "platform/posix/process.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quon_lumora::ownership::desktop_backend_owner {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on one socket operation: within its own limit, cut
// short by the exchange's deadline when there is one. ETIMEDOUT when the
// time is up.
int wait_for(int fd, short events, std::chrono::milliseconds limit, const std::optional<Clock::time_point>& deadline) {
    auto until = Clock::now() + limit;
    if (deadline) until = std::min(until, *deadline);
    return posix::wait_ready(fd, events, until);
}

Result<posix::UniqueFd, ExchangeError> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                                                        const std::optional<Clock::time_point>& deadline) {
    auto connect_error = [port](int error) {
        return fail(error == ECONNREFUSED ? ExchangeFailure::Refused : ExchangeFailure::Other,
                    fmt::format("connect to 127.0.0.1:{}: {}", port, posix::errno_text(error)));
    };
    auto started = posix::start_loopback_connect(port);
    if (started.error != 0 && started.error != EINPROGRESS) return connect_error(started.error);
    posix::UniqueFd fd = std::move(started.socket);
    if (started.error == EINPROGRESS) {
        if (const int error = wait_for(fd.get(), POLLOUT, timeout, deadline); error != 0) return connect_error(error);
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return connect_error(errno);
        if (error != 0) return connect_error(error);
    }
    return fd;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

namespace http = boost::beast::http;

// Reads an answer in chunked transfer coding as its bytes arrive, within a
// size cap: a streaming server stack frames its answers so, and its chunk
// sizes are no part of the body. The error texts are the library's fixed
// words, never the answer's bytes.
class ChunkedReader {
public:
    explicit ChunkedReader(std::size_t max_bytes) : max_bytes_(max_bytes) {
        // Not eager until the header is checked: with the header and more
        // bytes in one buffer the library goes on to reserve the announced
        // Content-Length even after refusing it over the body limit.
        parser_.eager(false);
        parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_bytes, 64 * 1024)));
        parser_.body_limit(max_bytes);
    }

    // True once the whole answer is read.
    Result<bool> feed(std::string_view bytes) {
        pending_.append(bytes);
        complete_status_line();
        while (!pending_.empty() && !parser_.is_done()) {
            boost::beast::error_code ec;
            const std::size_t used = parser_.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
            pending_.erase(0, used);
            if (ec == http::error::need_more) break;
            if (ec) return fail(error_text(ec));
            QL_TRY(check_header());
            if (parser_.is_header_done()) parser_.eager(true);
            if (used == 0) break;
        }
        if (pending_.size() > max_bytes_) return fail(fmt::format("HTTP response exceeds {} bytes", max_bytes_));
        return parser_.is_done();
    }

    // The peer closed: a body without a length ends here.
    Status finish() {
        if (parser_.is_done()) return {};
        if (!parser_.got_some() || !parser_.is_header_done()) {
            // The library takes nothing before a whole header block: with
            // its end there, the first line is what it could not read.
            if (pending_.find("\r\n\r\n") != std::string::npos) return fail("HTTP response missing status");
            return fail("HTTP response missing header terminator");
        }
        boost::beast::error_code ec;
        parser_.put_eof(ec);
        if (ec) return fail(error_text(ec));
        return {};
    }

    LoopbackHttpResponse take() {
        auto message = parser_.release();
        return LoopbackHttpResponse{static_cast<std::uint16_t>(message.result_int()), std::move(message.body())};
    }

private:
    std::string error_text(const boost::beast::error_code& ec) const {
        if (ec == http::error::body_limit) return fmt::format("HTTP response exceeds {} bytes", max_bytes_);
        if (ec == http::error::header_limit) return "HTTP response header block too large";
        if (ec == http::error::partial_message) return "HTTP response ended before its body was complete";
        // The first line gives no status: no status line at all, a request
        // line, or one whose status is no 16-bit number.
        if (ec == http::error::bad_version || ec == http::error::bad_status) return "HTTP response missing status";
        return fmt::format("HTTP response invalid: {}", ec.message());
    }

    // Header values become texts for the readers above: UTF-8 only.
    Status check_header() {
        if (header_checked_ || !parser_.is_header_done()) return {};
        header_checked_ = true;
        // The library's own limit does not cover a length announced in a
        // buffer that already holds the whole body.
        if (auto length = parser_.content_length(); length && *length > max_bytes_)
            return fail(fmt::format("HTTP response exceeds {} bytes", max_bytes_));
        const auto& header = parser_.get();
        if (auto bad = utf8::first_error(std::string_view(header.reason().data(), header.reason().size())))
            return fail(*bad);
        for (const auto& field : header) {
            if (auto bad = utf8::first_error(std::string_view(field.value().data(), field.value().size())))
                return fail(*bad);
        }
        return {};
    }

    // A status line of version and status alone is an answer with that
    // status; the library wants the space before a reason phrase, even an
    // empty one, so it gets one.
    void complete_status_line() {
        if (status_line_seen_) return;
        const auto end = pending_.find('\n');
        if (end == std::string::npos) return;
        status_line_seen_ = true;
        const std::size_t line_end = end > 0 && pending_[end - 1] == '\r' ? end - 1 : end;
        const std::string_view line(pending_.data(), line_end);
        const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
        const bool version = line.size() == 12 && line.starts_with("HTTP/") && is_digit(line[5]) && line[6] == '.' &&
                             is_digit(line[7]) && line[8] == ' ';
        if (version && is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11])) pending_.insert(line_end, 1, ' ');
    }

    std::size_t max_bytes_;
    http::response_parser<http::string_body> parser_;
    std::string pending_;
    bool header_checked_ = false;
    bool status_line_seen_ = false;
};


// The status of a header block's first line: its second piece (pieces are
// parted by runs of blanks), a decimal number of 16 bits that may carry a
// leading "+"; none when there is no such piece. The version, or whatever
// stands first, is not looked at.
std::optional<std::uint16_t> status_of_first_line(std::string_view header) {
    auto line = header.substr(0, header.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t at = 0;
    std::vector<std::string_view> pieces;
    while (at < line.size() && pieces.size() < 2) {
        while (at < line.size() && is_blank(line[at])) ++at;
        const std::size_t begin = at;
        while (at < line.size() && !is_blank(line[at])) ++at;
        if (at > begin) pieces.push_back(line.substr(begin, at - begin));
    }
    if (pieces.size() < 2) return std::nullopt;
    auto digits = pieces[1];
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Whether the last transfer coding a header line names is "chunked".
bool is_chunked(std::string_view header) {
    bool chunked = false;
    std::size_t at = header.find('\n');
    while (at != std::string_view::npos && at + 1 < header.size()) {
        const std::size_t begin = at + 1;
        at = header.find('\n', begin);
        const auto line = header.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !ascii_iequals(trimmed(line.substr(0, colon)), "transfer-encoding"))
            continue;
        auto codings = trimmed(line.substr(colon + 1));
        const auto comma = codings.rfind(',');
        if (comma != std::string_view::npos) codings = trimmed(codings.substr(comma + 1));
        chunked = ascii_iequals(codings, "chunked");
    }
    return chunked;
}

// Reads one answer as its bytes arrive, within a size cap. The header block
// ends at the first blank line and must be UTF-8; its first line gives the
// status. The body is every byte after the blank line up to the peer's
// close, whatever a Content-Length says: the backend closes every answer,
// and a length that disagrees with it must neither cut the body nor fail
// the answer. Only a chunked body is decoded, and it ends at its last chunk.
class AnswerReader {
public:
    explicit AnswerReader(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // True once the whole answer is read (a chunked one only: any other
    // ends with the peer's close).
    Result<bool> feed(std::string_view bytes) {
        if (chunked_) return chunked_->feed(bytes);
        pending_.append(bytes);
        if (header_end_) {
            if (pending_.size() - *header_end_ > max_bytes_)
                return fail(fmt::format("HTTP response exceeds {} bytes", max_bytes_));
            return false;
        }
        // Searched again from a little before the new bytes only.
        const auto end = pending_.find("\r\n\r\n", searched_ > 3 ? searched_ - 3 : 0);
        searched_ = pending_.size();
        const std::size_t header_limit = std::min<std::size_t>(max_bytes_, 64 * 1024);
        if (end == std::string::npos || end > header_limit) {
            if (pending_.size() > header_limit + 3) return fail("HTTP response header block too large");
            return false;
        }
        const std::string_view header(pending_.data(), end);
        if (auto bad = utf8::first_error(header)) return fail(*bad);
        status_ = status_of_first_line(header);
        if (!status_) return fail("HTTP response missing status");
        header_end_ = end + 4;
        if (is_chunked(header)) {
            chunked_.emplace(max_bytes_);
            auto whole = std::move(pending_);
            pending_.clear();
            return chunked_->feed(whole);
        }
        if (pending_.size() - *header_end_ > max_bytes_)
            return fail(fmt::format("HTTP response exceeds {} bytes", max_bytes_));
        return false;
    }

    // The peer closed.
    Status finish() {
        if (chunked_) return chunked_->finish();
        if (!header_end_) return fail("HTTP response missing header terminator");
        return {};
    }

    LoopbackHttpResponse take() {
        if (chunked_) return LoopbackHttpResponse{*status_, chunked_->take().body};
        return LoopbackHttpResponse{*status_, pending_.substr(*header_end_)};
    }

private:
    std::size_t max_bytes_;
    std::string pending_;
    std::size_t searched_ = 0;
    std::optional<std::size_t> header_end_;
    std::optional<std::uint16_t> status_;
    std::optional<ChunkedReader> chunked_;
};

}  // namespace

Result<LoopbackHttpResponse> parse_http_response(std::string_view raw, std::size_t max_bytes) {
    return parse_http_response_pieces(std::span(&raw, 1), max_bytes);
}

Result<LoopbackHttpResponse> parse_http_response_pieces(std::span<const std::string_view> pieces,
                                                        std::size_t max_bytes) {
    AnswerReader reader(max_bytes);
    for (auto piece : pieces) {
        QL_TRY_ASSIGN(auto done, reader.feed(piece));
        if (done) return reader.take();
    }
    QL_TRY(reader.finish());
    return reader.take();
}

ExchangeResult http_request_blocking(std::uint16_t port, std::string_view method, std::string_view path,
                                     std::optional<std::string_view> extra_header, std::string_view body) {
    return http_request_blocking(port, method, path, extra_header, body, ControlClientOptions{});
}

namespace {

// A line break would let a value (a token from the backend, the secret from
// disk) start headers of its own.
Status refuse_line_breaks(std::string_view method, std::string_view path,
                          std::optional<std::string_view> extra_header) {
    if (has_line_break(method) || has_line_break(path) || (extra_header && has_line_break(*extra_header)))
        return fail("refusing to send a request header that contains a line break");
    return {};
}

ExchangeResult exchange(const posix::UniqueFd& fd, std::uint16_t port, std::string_view method, std::string_view path,
                        std::optional<std::string_view> extra_header, std::string_view body,
                        const ControlClientOptions& options) {
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n", method, path, port,
        body.size());
    if (extra_header) {
        request.append(*extra_header);
        request.append("\r\n");
    }
    request.append("\r\n");
    request.append(body);
    const auto ready_for = [&](short events) -> Status {
        if (const int error = wait_for(fd.get(), events, options.io_timeout, options.deadline); error != 0) {
            return fail(posix::errno_text(error));
        }
        return {};
    };

    std::size_t sent = 0;
    while (sent < request.size()) {
        QL_TRY(ready_for(POLLOUT));
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(posix::errno_text(errno));
        }
        sent += static_cast<std::size_t>(n);
    }

    AnswerReader reader(options.max_response_bytes);
    char buffer[16384];
    for (;;) {
        QL_TRY(ready_for(POLLIN));
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n == 0) {
            QL_TRY(reader.finish());
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(posix::errno_text(errno));
        }
        QL_TRY_ASSIGN(auto done, reader.feed(std::string_view(buffer, static_cast<std::size_t>(n))));
        // A complete answer ends the exchange; a peer that keeps the
        // connection open despite "Connection: close" is not waited for.
        if (done) break;
    }
    return reader.take();
}

}  // namespace

ExchangeResult http_request_blocking(std::uint16_t port, std::string_view method, std::string_view path,
                                     std::optional<std::string_view> extra_header, std::string_view body,
                                     const ControlClientOptions& options) {
    QL_TRY(refuse_line_breaks(method, path, extra_header));
    QL_TRY_ASSIGN(auto fd, connect_loopback(port, options.connect_timeout, options.deadline));
    return exchange(fd, port, method, path, extra_header, body, options);
}

ExchangeResult http_request_blocking(posix::UniqueFd connected, std::uint16_t port, std::string_view method,
                                     std::string_view path, std::optional<std::string_view> extra_header,
                                     std::string_view body, const ControlClientOptions& options) {
    QL_TRY(refuse_line_breaks(method, path, extra_header));
    return exchange(connected, port, method, path, extra_header, body, options);
}

bool verifies_exact_port_blocking(const BackendOwnerState& owner, std::uint16_t port) {
    return verifies_exact_port_blocking(owner, port, ControlClientOptions{});
}

bool verifies_exact_port_blocking(const BackendOwnerState& owner, std::uint16_t port,
                                  const ControlClientOptions& options) {
    auto answer = http_request_blocking(port, "GET", "/api/liveness", std::nullopt, "", options);
    if (answer && answer->status == 404)
        answer = http_request_blocking(port, "GET", "/api/health", std::nullopt, "", options);
    if (!answer || answer->status < 200 || answer->status > 299) return false;
    auto liveness = parse_desktop_liveness(answer->body);
    if (!liveness) return false;
    if (!liveness_verifies_metadata(*liveness, owner.metadata)) return false;
    return !lifecycle_control_block_reason(*liveness).has_value();
}

Status exact_port_http_shutdown_blocking(std::uint16_t port) {
    return exact_port_http_shutdown_blocking(port, diagnostics::home_dir());
}

Status exact_port_http_shutdown_blocking(std::uint16_t port, const OptionalHome& home,
                                         const ControlClientOptions& options) {
    QL_TRY_ASSIGN(auto secret, read_desktop_secret(home));
    if (!secret) return fail("desktop auth secret not found");

    QL_TRY_ASSIGN(auto login, without_kind(http_request_blocking(port, "POST", "/api/auth/desktop-login",
                                                                 "Content-Type: application/json",
                                                                 desktop_login_payload(*secret), options)));
    if (login.status == 401) return fail("desktop auth secret rejected");
    if (login.status < 200 || login.status > 299)
        return fail(fmt::format("desktop login returned HTTP {}", login.status));

    auto credential = probe_credential(login.body, *secret);
    std::string header;
    std::string_view route;
    switch (credential.kind) {
        case ProbeCredential::Kind::Bearer:
            route = "/api/shutdown";
            header = "Authorization: Bearer " + credential.value;
            break;
        case ProbeCredential::Kind::DesktopSecret:
            route = "/api/desktop/shutdown";
            header = "X-Desktop-Secret: " + credential.value;
            break;
        case ProbeCredential::Kind::Failed:
            return fail(fmt::format("desktop login response invalid: {}", credential.value));
    }
    QL_TRY_ASSIGN(auto shutdown, without_kind(http_request_blocking(port, "POST", route, header, "", options)));
    if (shutdown.status < 200 || shutdown.status > 299)
        return fail(fmt::format("shutdown returned HTTP {}", shutdown.status));
    return {};
}

bool loopback_port_open(std::uint16_t port, std::chrono::milliseconds timeout) {
    return connect_loopback(port, timeout, std::nullopt).has_value();
}

}  // namespace quon_lumora::ownership::desktop_backend_owner
