// The one HTTP(S) client of the shell for requests it does not write byte for
// byte itself: the account service, the release channel, URL downloads, the
// log archive and the report's health probe. Built on libcurl, which is
// opened at run time (curl_library.cpp); every request has time-outs, never
// uses a proxy and never follows a redirect unless the caller lets it (and
// then only where `allow_redirect` says). What a URL points at is decided by
// base/url.hpp, which needs no library.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;

    std::chrono::milliseconds connect_timeout{10'000};
    // The whole exchange, zero for none (then `read_timeout` bounds it).
    std::chrono::milliseconds total_timeout{20'000};
    // Fails once no byte has arrived for this long; zero for none.
    std::chrono::milliseconds read_timeout{0};
    // Fails once fewer than this many bytes a second arrived on average over
    // `low_speed_time` (libcurl's low-speed limit); zero for none.
    std::uint32_t low_speed_bytes_per_second = 0;
    std::chrono::seconds low_speed_time{0};

    // Only 127.0.0.0/8, ::1 and "localhost", checked on the URL as libcurl
    // itself parses it, so the checked host is the host connected to.
    bool loopback_only = false;
    // The opposite, for URLs that come from outside and must not reach this
    // machine: loopback and unspecified hosts, and any socket to such an
    // address (a name may resolve to one), are refused.
    bool refuse_local = false;

    // Redirects are answers (status and `location`) unless this is set; a
    // followed redirect must pass it, or the request fails.
    std::function<bool(std::string_view url)> allow_redirect;
    long max_redirects = 5;

    // Body cap when collected into `Response::body` (the request fails past it).
    std::size_t max_body_bytes = 1 << 20;

    // When set, the body is streamed here instead of collected; returning
    // an error aborts the request with that text.
    std::function<Status(std::string_view chunk)> on_body;
    // Received bytes and the total when the answer announced one.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
    // Called with each answer's status and headers once they are in, before
    // its first body byte (also for a redirect that is then followed), so a
    // streaming caller knows what the bytes that follow belong to; an error
    // aborts the request with that text. Informational (1xx) answers are
    // not answers and are never passed here; an unasked 101 fails the
    // request.
    std::function<Status(long status, const Headers& headers)> on_response;
};

struct Response {
    long status = 0;
    Headers headers;   // names in lower case, in the order received
    std::string body;  // empty when streamed
    std::string effective_url;
    // A redirect answer's location, made absolute; empty for any other answer.
    std::string redirect_url;

    // The first value of a header, by its lower-case name.
    std::optional<std::string> header(std::string_view lower_name) const;
};

// What kind of failure ended a request, for callers whose texts differ.
// `LibraryMissing`: libcurl cannot be used; its message is the one text
// every command that needs HTTP answers then, unchanged.
enum class FailureKind { InvalidUrl, RefusedHost, Connect, Timeout, TooLarge, Aborted, LibraryMissing, Other };

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::string text;  // never quotes the body
};

using Outcome = Result<Response, Failure>;

Outcome perform(const Request& request);

// The same, with the failure's text as the error.
Result<Response> fetch(const Request& request);

// The URL with its host, port and path replaced and its query and fragment
// removed, built by libcurl's URL API; none when it does not parse or
// refuses a part, or the library cannot be used (`open_library` says why).
std::optional<std::string> rebase_url(std::string_view url, std::string_view host, std::uint16_t port,
                                      std::string_view path);

// libcurl is opened once, by whoever needs it first. `open_library` opens it
// now, or waits for the open already under way, and answers why it cannot
// be used: one text that names the library (also logged, once).
Status open_library();
// Starts that open on a thread of its own, once, so that no request pays
// for it.
void open_library_in_background();

}  // namespace quon_lumora::http
