/*
 * Sends HTTP requests through libcurl and returns either the answer or a failure sorted by kind.
 * `perform` opens the library, then runs one exchange per hop with `perform_once`, following
 * redirects itself so that the caller can refuse each target. During an exchange libcurl calls
 * back into the header, body and progress functions, which share one `Transfer`. A callback that
 * stops the exchange leaves its reason there, and that reason takes precedence over libcurl's
 * error code. Limits on the host are applied twice: to the URL's text before connecting, and to
 * the resolved address when a socket is opened.
 */
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace quon_lumora::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned because `tolower` is undefined for negative values, which a plain
    // char above 127 can have.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

UrlHandle parse_url(std::string_view url) {
    UrlHandle handle(curl_url());
    if (!handle) return nullptr;
    const std::string text(url);
    // No flags are given, so libcurl does not guess a scheme: "example.com/x" is refused.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    return handle;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    // Copied first, since the text belongs to libcurl and has to go back through `curl_free`.
    std::string out(value);
    curl_free(value);
    return out;
}

bool is_loopback_host(std::string host) {
    host = lower(host);
    // libcurl gives an IPv6 host in brackets, "[::1]", which `inet_pton` does not accept.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// A name can resolve anywhere, so loopback-only requests also refuse any
// socket whose address is not a loopback one.
curl_socket_t open_loopback_socket(void*, curlsocktype, curl_sockaddr* address) {
    if (!is_loopback_address(&address->addr)) return CURL_SOCKET_BAD;
    // Close-on-exec keeps the connection from being inherited by a program this process starts.
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Loopback, unspecified (0.0.0.0, ::) and IPv4-mapped forms of both all
// reach this machine.
bool is_local_address(const sockaddr* address) {
    if (is_loopback_address(address)) return true;
    if (address->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, &v6.s6_addr[12], 4);
            return is_local_address(reinterpret_cast<const sockaddr*>(&v4));
        }
    }
    return false;
}

curl_socket_t open_non_local_socket(void*, curlsocktype, curl_sockaddr* address) {
    if (is_local_address(&address->addr)) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

constexpr std::string_view unasked_upgrade_text =
    "The server switched protocols (101 Switching Protocols) without being asked.";

// State of one exchange, shared by the callbacks through their user pointer. The pointers refer to
// objects owned by `perform_once` or its caller, so they hold only while that function runs.
struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    CURL* easy = nullptr;
    // Body bytes so far, also those handed to a streaming caller and not stored.
    std::uint64_t received = 0;
    // Set by a callback just before it makes libcurl stop.
    std::optional<Failure> abort;
    // Starts when the transfer is set up, so time spent connecting counts as silence until the
    // first header line arrives.
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool timed_out_reading = false;
};

// libcurl passes one complete header line per call. Returning anything but the line's size makes
// it fail the transfer, which is how the `return 0` paths stop it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    transfer.last_byte = std::chrono::steady_clock::now();
    // A status line starts the headers of a new answer (after 100 Continue
    // or a redirect): only the last answer's headers count.
    if (line.starts_with("HTTP/")) {
        transfer.response->headers.clear();
        return line.size();
    }
    // The blank line ends an answer's headers: a streaming caller learns its
    // status before any of its body.
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        // No request of ours asks for an upgrade: after an unasked 101 libcurl
        // would hand every later byte over as body, the final answer's
        // status line included.
        if (status == 101) {
            transfer.abort = Failure{FailureKind::Other, std::string(unasked_upgrade_text)};
            return 0;
        }
        if (!transfer.request->on_response) return line.size();
        // An informational answer (100 Continue, 103 Early Hints) is not the
        // answer: the final one follows on the same connection.
        if (status >= 100 && status <= 199) return line.size();
        // A redirect's answer comes through here too, before `perform` decides whether to follow
        // it; a refusal ends the whole request.
        if (auto accepted = transfer.request->on_response(status, transfer.response->headers); !accepted) {
            transfer.abort = Failure{FailureKind::Aborted, accepted.error()};
            return 0;
        }
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    // Names are stored in lower case, which lets `Response::header` compare them directly.
    // Repeated headers stay separate entries in order of arrival.
    transfer.response->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    return line.size();
}

std::optional<std::uint64_t> announced_length(CURL* easy) {
    curl_off_t length = -1;
    // libcurl reports -1 when the size is unknown, as with a chunked answer.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view chunk(data, bytes);
    transfer.last_byte = std::chrono::steady_clock::now();
    transfer.received += bytes;
    const Request& request = *transfer.request;
    // With a streaming callback the body is not stored and `max_body_bytes` does not apply; the
    // callback can stop the transfer by returning an error.
    if (request.on_body) {
        if (auto accepted = request.on_body(chunk); !accepted) {
            transfer.abort = Failure{FailureKind::Aborted, accepted.error()};
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        // Checked before appending, so the stored body never exceeds the limit: with a limit of 10
        // and 8 bytes stored, a chunk of 3 is refused whole.
        if (transfer.response->body.size() + bytes > request.max_body_bytes) {
            transfer.abort = Failure{FailureKind::TooLarge,
                                     fmt::format("The answer is larger than {} bytes.", request.max_body_bytes)};
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.response->body.append(chunk);
    }
    if (request.on_progress) request.on_progress(transfer.received, announced_length(transfer.easy));
    return bytes;
}

// libcurl calls this regularly even when no data moves, which lets it notice a silent server. A
// non-zero return aborts the transfer, and the flag tells `perform_once` why. A limit of zero
// turns the check off.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto limit = transfer.request->read_timeout;
    if (limit.count() > 0 && std::chrono::steady_clock::now() - transfer.last_byte > limit) {
        transfer.timed_out_reading = true;
        return 1;
    }
    return 0;
}

Failure failure_of(CURLcode code, const char* detail) {
    // libcurl does not fill the error buffer for every failure; when it is empty, the general text
    // for the code is used.
    const std::string text = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return {FailureKind::InvalidUrl, text};
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST: return {FailureKind::Connect, text};
        case CURLE_OPERATION_TIMEDOUT: return {FailureKind::Timeout, text};
        default: return {FailureKind::Other, text};
    }
}

// One exchange, no redirect followed.
Outcome perform_once(const Request& request, const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(Failure{FailureKind::InvalidUrl, "The URL is not valid."});
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::unexpected(Failure{FailureKind::InvalidUrl, "Only http and https URLs are supported."});
    }
    const auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!host) return std::unexpected(Failure{FailureKind::InvalidUrl, "The URL has no host."});
    // This looks only at the text, so that an obvious mismatch gets its own failure kind without
    // connecting. What a name resolves to is judged by the socket functions set below.
    if (request.loopback_only && !is_loopback_host(*host)) {
        return std::unexpected(Failure{FailureKind::RefusedHost, "Only loopback addresses are allowed."});
    }
    if (request.refuse_local && is_loopback_host(*host)) {
        return std::unexpected(Failure{FailureKind::RefusedHost, "Addresses of this machine are not allowed."});
    }

    // Declared after `parsed`, so it is destroyed first and never refers to a URL handle that is
    // already freed.
    EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(Failure{FailureKind::Other, "Could not start an HTTP request."});
    CURL* handle = easy.get();

    Response response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;
    transfer.easy = handle;

    char error_buffer[CURL_ERROR_SIZE] = {};
    Slist headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;" is
        // its form for sending one with an empty value.
        line += value.empty() ? ";" : ": ";
        line += value;
        // On failure the old list is untouched and `headers` still frees it. On success `next` is
        // normally the same head as before, so ownership is released first: a plain `reset(next)`
        // would free the list just extended.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return std::unexpected(Failure{FailureKind::Other, "Out of memory."});
        (void)headers.release();
        headers.reset(next);
    }

    // The request goes to the URL exactly as it was checked above.
    curl_easy_setopt(handle, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
    // the process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to `perform`, which asks the caller about each target and runs the host
    // checks again.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // The asterisk matches every host, so no proxy is used, not even one set in the environment.
    // Through a proxy, the socket functions would judge the proxy's address instead of the
    // server's.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Zero means no overall limit to libcurl, whereas a connect timeout of zero selects its
    // built-in default.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    // Both values are needed: a transfer that stays below the speed for that long ends with
    // libcurl's timeout code, which `failure_of` reports as `Timeout`.
    if (request.low_speed_bytes_per_second > 0 && request.low_speed_time.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes_per_second));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    // With both flags set this choice does not matter, since every host fails one of the two text
    // checks above.
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION,
                     request.loopback_only  ? open_loopback_socket
                     : request.refuse_local ? open_non_local_socket
                                            : open_socket);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line `on_xfer` would never run and the read
    // timeout would have no effect.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_xfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl that no body follows; otherwise it would wait for the length a HEAD answer
        // announces.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST") {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
        } else {
            // Replaces only the method's word. The POSTFIELDS option below makes it a request with
            // a body, also when the body is empty.
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // libcurl keeps this pointer without copying, so the request's body must stay unchanged
        // until the transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode code = curl_easy_perform(handle);
    // The callbacks' own reasons come first, because libcurl reports such stops only as a general
    // write or callback error. Whatever was received until then is dropped.
    if (transfer.abort) return std::unexpected(*transfer.abort);
    if (transfer.timed_out_reading) {
        return std::unexpected(
            Failure{FailureKind::Timeout, fmt::format("No data arrived for {} ms.", request.read_timeout.count())});
    }
    if (code != CURLE_OK) return std::unexpected(failure_of(code, error_buffer));

    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        // The text belongs to the handle and goes with it, hence the copy.
        response.effective_url = effective;
    }
    // A relative location is made absolute against the URL asked for.
    if (char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        response.redirect_url = location;
    }
    return response;
}

}  // namespace

// Names are compared exactly, so `lower_name` must be in lower case. The first of several equal
// headers is returned.
std::optional<std::string> Response::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

Outcome perform(const Request& request) {
    if (auto ready = open_library(); !ready)
        return std::unexpected(Failure{FailureKind::LibraryMissing, ready.error()});
    std::string url = request.url;
    for (long hops = 0;; ++hops) {
        auto outcome = perform_once(request, url);
        // Without `allow_redirect`, a redirect is returned to the caller like any other answer.
        if (!outcome || !request.allow_redirect) return outcome;
        const long status = outcome->status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // Other 3xx answers, such as 304, and redirects without a target are final answers too.
        if (!redirect || outcome->redirect_url.empty()) return outcome;
        // `hops` counts the redirects already followed: with a maximum of 2, those at hops 0 and 1
        // are followed and a third one fails.
        if (hops >= request.max_redirects) {
            return std::unexpected(Failure{FailureKind::Other, "Too many redirects."});
        }
        // Asked before anything is sent to the target. Consent does not lift the loopback rules,
        // which `perform_once` applies to the new URL as well.
        if (!request.allow_redirect(outcome->redirect_url)) {
            return std::unexpected(Failure{FailureKind::RefusedHost, "The redirect's target is not allowed."});
        }
        url = outcome->redirect_url;
    }
}

Result<Response> fetch(const Request& request) {
    auto outcome = perform(request);
    // Keeps the failure's text but not its kind; a caller that must tell kinds apart uses
    // `perform`.
    if (!outcome) return fail(outcome.error().text);
    return std::move(*outcome);
}

std::optional<std::string> rebase_url(std::string_view url, std::string_view host, std::uint16_t port,
                                      std::string_view path) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    const std::string host_text(host), port_text = std::to_string(port), path_text(path);
    if (curl_url_set(parsed.get(), CURLUPART_HOST, host_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_PATH, path_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // A null value removes the part from the URL.
    if (curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
    return url_part(parsed.get(), CURLUPART_URL);
}

}  // namespace quon_lumora::http
