#include "account/callback_server.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quon_lumora::account {

namespace {

constexpr std::size_t CALLBACK_READ_BUFFER = 16'384;
constexpr std::string_view NOT_FOUND_RESPONSE = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string percent_decode_form(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && encoding::hex_digit_value(value[i + 1]) >= 0 &&
                   encoding::hex_digit_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(encoding::hex_digit_value(value[i + 1]) * 16 + encoding::hex_digit_value(value[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8::lossy(bytes);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        if (name == key) return percent_decode_form(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (end >= query.size()) return std::nullopt;
        start = end + 1;
    }
}

std::string callback_page(bool success) {
    const std::string_view title = success ? "Login concluído" : "Não foi possível entrar";
    const std::string_view message =
        success ? "Pode fechar esta aba e voltar para o Vireth Lumora." : "Volte para o Vireth Lumora e tente de novo.";
    const std::string document = fmt::format(
        "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>{}</title>         "
        "<style>body{{font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:center;         "
        "height:100vh;margin:0;background:#f7f8fa;color:#111}}main{{text-align:center}}         "
        "h1{{font-size:22px;margin:0 0 8px}}p{{color:#555;margin:0}}</style></head>         "
        "<body><main><h1>{}</h1><p>{}</p></main></body></html>",
        title, title, message);
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       document.size(), document);
}

// --- the callback server ---------------------------------------------------

namespace {

enum class Ready { First, Cancel, TimedOut, Failed };

// Waits for `fd` to become readable, for the cancel descriptor, or for the
// time to run out.
Ready wait_readable(int fd, int cancel_fd, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Ready::TimedOut;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{cancel_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (n < 0 && errno != EINTR) return Ready::Failed;
        if (n <= 0) continue;
        if (fds[0].revents != 0) return Ready::Cancel;
        if (fds[1].revents != 0) return Ready::First;
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a browser that went away changes nothing
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The request target: the second whitespace-separated word of the first line.
std::string_view request_target(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t at = 0;
    auto next_word = [&]() -> std::string_view {
        while (at < line.size() && text::is_ascii_space(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !text::is_ascii_space(line[at])) ++at;
        return line.substr(start, at - start);
    };
    (void)next_word();
    return next_word();
}

}  // namespace

CallbackOutcome wait_for_callback(int listen_fd, int cancel_fd, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds read_timeout) {
    using Kind = CallbackOutcome::Kind;
    for (;;) {
        switch (wait_readable(listen_fd, cancel_fd, deadline)) {
            case Ready::Cancel: return {Kind::Cancelled, std::string(CANCELLED_TEXT)};
            case Ready::TimedOut: return {Kind::Expired, std::string(EXPIRED_TEXT)};
            case Ready::Failed: return {Kind::Failed, posix::errno_text(errno)};
            case Ready::First: break;
        }
        posix::UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return {Kind::Failed, posix::errno_text(errno)};
        }
        const timeval send_limit{static_cast<time_t>(read_timeout.count() / 1000),
                                 static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000)};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

        // One read, within the read time-out; silence counts as an empty request.
        std::string buffer(CALLBACK_READ_BUFFER, '\0');
        std::size_t received = 0;
        const auto read_until = std::min(deadline, std::chrono::steady_clock::now() + read_timeout);
        switch (wait_readable(connection.get(), cancel_fd, read_until)) {
            case Ready::Cancel: return {Kind::Cancelled, std::string(CANCELLED_TEXT)};
            case Ready::TimedOut:
                if (std::chrono::steady_clock::now() >= deadline) return {Kind::Expired, std::string(EXPIRED_TEXT)};
                break;
            case Ready::Failed: break;  // an unreadable request, like silence
            case Ready::First: {
                ssize_t n;
                do {
                    n = ::read(connection.get(), buffer.data(), buffer.size());
                } while (n < 0 && errno == EINTR);
                if (n > 0) received = static_cast<std::size_t>(n);
                break;
            }
        }
        const std::string request = utf8::lossy(std::string_view(buffer).substr(0, received));
        const std::string_view target = request_target(request);
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

        if (path != CALLBACK_PATH) {
            send_all(connection.get(), NOT_FOUND_RESPONSE);
            continue;
        }
        auto code = query_param(query, "code");
        if (code && code->empty()) code.reset();
        send_all(connection.get(), callback_page(code.has_value()));
        ::shutdown(connection.get(), SHUT_WR);
        connection.reset();
        if (code) return {Kind::Code, std::move(*code)};
        if (auto description = query_param(query, "error_description")) return {Kind::Failed, std::move(*description)};
        if (auto error = query_param(query, "error")) return {Kind::Failed, std::move(*error)};
        return {Kind::Failed, std::string(LOGIN_CANCELLED_TEXT)};
    }
}

}  // namespace quon_lumora::account
