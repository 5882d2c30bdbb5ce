#include "account/callback_server.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quon_lumora::account {

namespace {

constexpr std::size_t callback_read_buffer = 16'384;
constexpr std::string_view not_found_response =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string percent_decode_form(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && encoding::hex_digit_value(value[i + 1]) >= 0 &&
                   encoding::hex_digit_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(encoding::hex_digit_value(value[i + 1]) * 16 +
                                       encoding::hex_digit_value(value[i + 2]));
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
        if (name == key)
            return percent_decode_form(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (end >= query.size()) return std::nullopt;
        start = end + 1;
    }
}

namespace {

std::string page_response(std::string_view title, std::string_view message) {
    const std::string document = fmt::format(
        "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>{}</title>         "
        "<style>body{{font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:center;         "
        "height:100vh;margin:0;background:#f7f8fa;color:#111}}main{{text-align:center}}         "
        "h1{{font-size:22px;margin:0 0 8px}}p{{color:#555;margin:0}}</style></head>         "
        "<body><main><h1>{}</h1><p>{}</p></main></body></html>",
        title, title, message);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        document.size(), document);
}

}  // namespace

std::string callback_page(bool success) {
    const std::string_view title = success ? "Login concluído" : "Não foi possível entrar";
    const std::string_view message = success ? "Pode fechar esta aba e voltar para o Vireth Lumora."
                                             : "Volte para o Vireth Lumora e tente de novo.";
    return page_response(title, message);
}

std::string finished_sign_in_page() {
    return page_response(finished_sign_in_title, "Pode fechar esta aba e voltar para o Vireth Lumora.");
}

// --- what a request asks for -----------------------------------------------

namespace {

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

constexpr std::size_t max_error_code_length = 64;

}  // namespace

bool is_oauth_error_code(std::string_view text) {
    if (text.empty() || text.size() > max_error_code_length) return false;
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
    });
}

std::string refused_sign_in_text(std::string_view error_code) {
    return fmt::format("O login falhou ({}). Tente de novo.", error_code);
}

CallbackRequest read_callback_request(std::string_view received) {
    using Kind = CallbackRequest::Kind;
    const std::string request = utf8::lossy(received);
    const std::string_view target = request_target(request);
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view()
                                                                      : target.substr(question + 1);
    if (path != callback_path) return {Kind::OtherPath, {}};
    if (auto code = query_param(query, "code"); code && !code->empty()) return {Kind::Code, std::move(*code)};
    // The error's description is free text anyone could have written; only
    // a well-formed error code is passed on.
    if (auto error = query_param(query, "error"); error && is_oauth_error_code(*error)) {
        return {Kind::Error, std::move(*error)};
    }
    return {Kind::NoCode, {}};
}

// --- the callback server ---------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Connections accepted but not yet read. Past this many, the one silent
// longest is read and closed to make room: the browser sends its request as
// soon as it connects, so a connection that has said nothing for longest is
// the least likely to be the browser's.
constexpr std::size_t max_pending_connections = 128;
// Connections accepted in one go before those already open are looked at
// again, so a flood of new ones cannot keep a request waiting unread.
constexpr std::size_t accept_batch = 32;

struct PendingConnection {
    posix::UniqueFd fd;
    Clock::time_point read_until;
};

int poll_millis(Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
}

// Writes what the socket takes now; a client that does not read gets less.
void send_now(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes all of `bytes` unless the client stops reading for `limit`.
void send_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;  // a browser that went away changes nothing
        pollfd writable{fd, POLLOUT, 0};
        const int waited = ::poll(&writable, 1, poll_millis(until));
        if (waited == 0) return;
        if (waited < 0 && errno != EINTR) return;
    }
}

// The page for the callback path, then the connection is closed.
void answer_page(posix::UniqueFd connection, bool success, std::chrono::milliseconds send_limit) {
    send_all(connection.get(), callback_page(success), send_limit);
    ::shutdown(connection.get(), SHUT_WR);
}

// One read into a fresh zero-filled buffer; a failed read counts as nothing
// read. Only what this single read returns is looked at. None when there is
// nothing to read yet after all.
std::optional<std::string> read_once(int fd) {
    std::string buffer(callback_read_buffer, '\0');
    ssize_t n;
    do {
        n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
}

// The verdicts of the exchanges that run beside the listener, shared with
// their threads, which may outlive the wait.
struct ExchangeBoard {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, CodeVerdict>> done;
    posix::UniqueFd wake;  // an eventfd, readable once a verdict is in
};

// A code's connection, waiting for a free exchange or for its verdict.
struct CodeConnection {
    std::uint64_t id = 0;
    posix::UniqueFd fd;
    std::string code;
    Clock::time_point start_until;
    bool running = false;
};

// Codes waiting for a free exchange, beyond which one is turned away at once.
constexpr std::size_t max_waiting_codes = 64;

}  // namespace

// Every connection is served side by side with its own read limit, so a
// client that connects and says nothing delays no one else: the browser's
// callback is answered as soon as its request arrives, however many other
// local connections are open.
CallbackOutcome wait_for_callback(int listen_fd, int cancel_fd, Clock::time_point deadline,
                                  std::chrono::milliseconds read_timeout, const CodeHandler& on_code) {
    using Kind = CallbackOutcome::Kind;
    using Asked = CallbackRequest::Kind;

    auto board = std::make_shared<ExchangeBoard>();
    board->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!board->wake) return {Kind::Failed, posix::errno_text(errno)};
    std::deque<CodeConnection> codes;
    std::uint64_t next_code_id = 0;
    auto running = [&] { return static_cast<std::size_t>(std::ranges::count_if(codes, &CodeConnection::running)); };
    auto turn_away = [&](CodeConnection& code, std::string_view why) {
        log::warn("Sign-in callback ignored: {}", why);
        answer_page(std::move(code.fd), false, read_timeout);
    };
    std::size_t started = 0;
    // Starts the exchanges that have room, newest code first: the browser
    // comes back once, after whatever flood came before it.
    auto start_exchanges = [&] {
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            auto& code = *it;
            if (running() >= max_parallel_exchanges || started >= max_exchanges_per_wait) return;
            if (code.running || !code.fd) continue;
            try {
                std::thread([board, on_code, id = code.id, value = code.code] {
                    CodeVerdict verdict = CodeVerdict::Refused;
                    try {
                        verdict = on_code(value);
                    } catch (...) {
                        log::warn("Sign-in callback ignored: its code could not be exchanged");
                    }
                    std::lock_guard lock(board->mutex);
                    board->done.emplace_back(id, verdict);
                    const std::uint64_t one = 1;
                    (void)!::write(board->wake.get(), &one, sizeof one);  // a full counter is still readable
                }).detach();
            } catch (const std::system_error&) {
                turn_away(code, "no thread could be started to exchange its code");
                continue;
            }
            code.running = true;
            ++started;
        }
    };
    // Once every exchange is spent, the codes still waiting can only be
    // turned away, and with none running the wait is over.
    auto spent = [&]() -> std::optional<CallbackOutcome> {
        if (started < max_exchanges_per_wait) return std::nullopt;
        for (auto& code : codes) {
            if (!code.running && code.fd) turn_away(code, "this sign-in has made all the exchanges it may");
        }
        if (running() > 0) return std::nullopt;
        log::warn("Sign-in ended: {} codes came back and none was accepted", max_exchanges_per_wait);
        return CallbackOutcome{Kind::Failed, std::string(too_many_codes_text)};
    };
    auto drop_answered = [&] { std::erase_if(codes, [](const CodeConnection& c) { return !c.fd; }); };

    // Answers what one read of a connection brought and closes it, or keeps
    // it for its code's verdict; an outcome ends the wait.
    auto serve = [&](posix::UniqueFd connection, std::string_view received) -> std::optional<CallbackOutcome> {
        auto request = read_callback_request(received);
        switch (request.kind) {
            case Asked::OtherPath: send_now(connection.get(), not_found_response); return std::nullopt;
            case Asked::Code: {
                CodeConnection code{next_code_id++, std::move(connection), std::move(request.value),
                                    Clock::now() + read_timeout, false};
                if (started >= max_exchanges_per_wait) {
                    turn_away(code, "this sign-in has made all the exchanges it may");
                    return std::nullopt;
                }
                // The newest arrival is kept: the one waiting longest makes way.
                if (codes.size() - running() >= max_waiting_codes) {
                    auto oldest = std::ranges::find_if(codes,
                                                       [](const CodeConnection& c) { return !c.running && c.fd; });
                    if (oldest != codes.end()) {
                        turn_away(*oldest, "too many codes wait to be exchanged");
                        codes.erase(oldest);
                    }
                }
                codes.push_back(std::move(code));
                start_exchanges();
                drop_answered();
                return std::nullopt;
            }
            case Asked::Error:
                answer_page(std::move(connection), false, read_timeout);
                return CallbackOutcome{Kind::Failed, refused_sign_in_text(request.value)};
            case Asked::NoCode:
                // Whatever else it says is anyone's words: the shell's own.
                answer_page(std::move(connection), false, read_timeout);
                return CallbackOutcome{Kind::Failed, std::string(cancelled_login_text)};
        }
        return std::nullopt;
    };
    // A connection closed before it spoke is read one last time: its request
    // may have arrived since the last look.
    auto retire = [&](PendingConnection& connection) -> std::optional<CallbackOutcome> {
        const auto received = read_once(connection.fd.get());
        return serve(std::move(connection.fd), received.value_or(std::string()));
    };
    // The verdicts that came in: each code's connection gets its page.
    auto take_verdicts = [&]() -> std::optional<CallbackOutcome> {
        std::uint64_t count = 0;
        (void)!::read(board->wake.get(), &count, sizeof count);  // nothing to read changes nothing
        std::vector<std::pair<std::uint64_t, CodeVerdict>> done;
        {
            std::lock_guard lock(board->mutex);
            done.swap(board->done);
        }
        for (const auto& [id, verdict] : done) {
            auto it = std::ranges::find(codes, id, &CodeConnection::id);
            if (it == codes.end()) continue;
            const bool accepted = verdict == CodeVerdict::Accepted;
            answer_page(std::move(it->fd), accepted, read_timeout);
            codes.erase(it);
            if (accepted) return CallbackOutcome{Kind::Accepted, {}};
        }
        start_exchanges();
        auto outcome = spent();
        drop_answered();
        return outcome;
    };

    // In the order accepted: the front has been silent longest.
    std::deque<PendingConnection> pending;
    std::vector<pollfd> fds;
    auto drop_closed = [&] { std::erase_if(pending, [](const PendingConnection& c) { return !c.fd; }); };
    // Whatever ended the wait, each connection still open is told so: the
    // code being exchanged or waiting, and the one not read yet (a browser's
    // request may be on its way). Written without waiting, so that no client
    // that does not read holds up the end.
    auto answer_the_rest = [&] {
        // Those the listener holds but has not taken yet as well.
        for (std::size_t taken = 0; taken < max_pending_connections; ++taken) {
            posix::UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            pending.push_back({std::move(connection), Clock::now()});
        }
        for (auto& code : codes) {
            if (!code.fd) continue;
            send_now(code.fd.get(), finished_sign_in_page());
            ::shutdown(code.fd.get(), SHUT_WR);
        }
        for (auto& connection : pending) {
            if (!connection.fd) continue;
            const auto received = read_once(connection.fd.get()).value_or(std::string());
            const bool other_path = !received.empty() && read_callback_request(received).kind == Asked::OtherPath;
            send_now(connection.fd.get(), other_path ? not_found_response : finished_sign_in_page());
            ::shutdown(connection.fd.get(), SHUT_WR);
        }
    };
    auto outcome = [&]() -> CallbackOutcome {
        for (;;) {
            auto now = Clock::now();
            if (now >= deadline) return {Kind::Expired, std::string(expired_text)};

            // Silence until a connection's own limit counts as an empty request.
            Clock::time_point wake = deadline;
            for (auto& connection : pending) {
                if (connection.read_until <= now) {
                    if (auto outcome = retire(connection)) return std::move(*outcome);
                } else {
                    wake = std::min(wake, connection.read_until);
                }
            }
            drop_closed();
            // A code still without an exchange at its limit is answered all the same.
            for (auto& code : codes) {
                if (code.running || !code.fd) continue;
                if (code.start_until <= now) {
                    turn_away(code, "no exchange was free for its code in time");
                } else {
                    wake = std::min(wake, code.start_until);
                }
            }
            drop_answered();

            fds.clear();
            fds.push_back({cancel_fd, POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            fds.push_back({board->wake.get(), POLLIN, 0});
            for (const auto& connection : pending) fds.push_back({connection.fd.get(), POLLIN, 0});
            const int ready = ::poll(fds.data(), fds.size(), poll_millis(wake));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return {Kind::Failed, posix::errno_text(errno)};
            }
            if (ready == 0) continue;
            if (fds[0].revents != 0) return {Kind::Cancelled, std::string(cancelled_text)};
            if (fds[2].revents != 0) {
                if (auto outcome = take_verdicts()) return std::move(*outcome);
            }

            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (fds[i + 3].revents == 0) continue;
                const auto received = read_once(pending[i].fd.get());
                if (!received) continue;  // it keeps its own limit
                if (auto outcome = serve(std::move(pending[i].fd), *received)) return std::move(*outcome);
            }
            drop_closed();

            if (fds[1].revents == 0) continue;
            now = Clock::now();
            for (std::size_t accepted = 0; accepted < accept_batch;) {
                posix::UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!connection) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    return {Kind::Failed, posix::errno_text(errno)};
                }
                ++accepted;
                while (pending.size() >= max_pending_connections) {
                    if (auto outcome = retire(pending.front())) return std::move(*outcome);
                    pending.pop_front();
                }
                pending.push_back({std::move(connection), std::min(deadline, now + read_timeout)});
            }
        }
    }();
    answer_the_rest();
    return outcome;
}

}  // namespace quon_lumora::account
