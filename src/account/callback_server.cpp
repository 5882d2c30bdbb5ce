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
#include <ranges>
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
        if (posix::wait_ready(fd, POLLOUT, until) != 0) return;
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

// One wait for the browser's callback. Every connection is served side by
// side with its own read limit, so a client that connects and says nothing
// delays no one else: the browser's callback is answered as soon as its
// request arrives, however many other local connections are open.
//
// Each step returns what ended the wait, or none while it goes on.
class CallbackWait {
public:
    using Step = std::optional<CallbackOutcome>;

    CallbackWait(int listen_fd, int cancel_fd, Clock::time_point deadline, std::chrono::milliseconds read_timeout,
                 const CodeHandler& on_code)
        : listen_fd_(listen_fd),
          cancel_fd_(cancel_fd),
          deadline_(deadline),
          read_timeout_(read_timeout),
          on_code_(on_code),
          board_(std::make_shared<ExchangeBoard>()) {}

    CallbackOutcome run() {
        board_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!board_->wake) return {Kind::Failed, posix::errno_text(errno)};
        CallbackOutcome outcome = [&] {
            for (;;) {
                if (auto ended = look_once()) return std::move(*ended);
            }
        }();
        answer_the_rest();
        return outcome;
    }

private:
    using Kind = CallbackOutcome::Kind;
    using Asked = CallbackRequest::Kind;

    // --- deciding: one look at everything the wait holds ---------------------

    Step look_once() {
        const auto now = Clock::now();
        if (now >= deadline_) return CallbackOutcome{Kind::Expired, std::string(expired_text)};
        Clock::time_point wake = deadline_;
        if (auto ended = end_what_is_past_its_limit(now, wake)) return ended;

        fds_.clear();
        fds_.push_back({cancel_fd_, POLLIN, 0});
        fds_.push_back({listen_fd_, POLLIN, 0});
        fds_.push_back({board_->wake.get(), POLLIN, 0});
        for (const auto& connection : pending_) fds_.push_back({connection.fd.get(), POLLIN, 0});
        const int ready = ::poll(fds_.data(), fds_.size(), poll_millis(wake));
        if (ready < 0) {
            if (errno == EINTR) return std::nullopt;
            return CallbackOutcome{Kind::Failed, posix::errno_text(errno)};
        }
        if (ready == 0) return std::nullopt;
        if (fds_[0].revents != 0) return CallbackOutcome{Kind::Cancelled, std::string(cancelled_text)};
        if (fds_[2].revents != 0) {
            if (auto ended = take_verdicts()) return ended;
        }
        if (auto ended = read_what_arrived()) return ended;
        if (fds_[1].revents == 0) return std::nullopt;
        return accept_new();
    }

    // Silence until a connection's own limit counts as an empty request, and
    // a code still without an exchange at its limit is answered all the
    // same. `wake` becomes the nearest limit still ahead.
    Step end_what_is_past_its_limit(Clock::time_point now, Clock::time_point& wake) {
        for (auto& connection : pending_) {
            if (connection.read_until <= now) {
                if (auto ended = retire(connection)) return ended;
            } else {
                wake = std::min(wake, connection.read_until);
            }
        }
        drop_closed();
        for (auto& code : codes_) {
            if (code.running || !code.fd) continue;
            if (code.start_until <= now) {
                turn_away(code, "no exchange was free for its code in time");
            } else {
                wake = std::min(wake, code.start_until);
            }
        }
        drop_answered();
        return std::nullopt;
    }

    // --- listening: new connections, in the order accepted -----------------

    Step accept_new() {
        const auto now = Clock::now();
        for (std::size_t accepted = 0; accepted < accept_batch;) {
            posix::UniqueFd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return CallbackOutcome{Kind::Failed, posix::errno_text(errno)};
            }
            ++accepted;
            while (pending_.size() >= max_pending_connections) {
                if (auto ended = retire(pending_.front())) return ended;
                pending_.pop_front();
            }
            pending_.push_back({std::move(connection), std::min(deadline_, now + read_timeout_)});
        }
        return std::nullopt;
    }

    // --- reading: what the connections the poll found readable sent --------

    Step read_what_arrived() {
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (fds_[i + 3].revents == 0) continue;
            const auto received = read_once(pending_[i].fd.get());
            if (!received) continue;  // it keeps its own limit
            if (auto ended = serve(std::move(pending_[i].fd), *received)) return ended;
        }
        drop_closed();
        return std::nullopt;
    }

    // A connection closed before it spoke is read one last time: its request
    // may have arrived since the last look.
    Step retire(PendingConnection& connection) {
        const auto received = read_once(connection.fd.get());
        return serve(std::move(connection.fd), received.value_or(std::string()));
    }

    // --- answering: what one read of a connection brought -------------------

    // Answers it and closes the connection, or keeps it for its code's
    // verdict.
    Step serve(posix::UniqueFd connection, std::string_view received) {
        auto request = read_callback_request(received);
        switch (request.kind) {
            case Asked::OtherPath: send_now(connection.get(), not_found_response); return std::nullopt;
            case Asked::Code: take_code(std::move(connection), std::move(request.value)); return std::nullopt;
            case Asked::Error:
                answer_page(std::move(connection), false, read_timeout_);
                return CallbackOutcome{Kind::Failed, refused_sign_in_text(request.value)};
            case Asked::NoCode:
                // Whatever else it says is anyone's words: the shell's own.
                answer_page(std::move(connection), false, read_timeout_);
                return CallbackOutcome{Kind::Failed, std::string(cancelled_login_text)};
        }
        return std::nullopt;
    }

    void take_code(posix::UniqueFd connection, std::string value) {
        CodeConnection code{next_code_id_++, std::move(connection), std::move(value), Clock::now() + read_timeout_,
                            false};
        if (started_ >= max_exchanges_per_wait) {
            turn_away(code, "this sign-in has made all the exchanges it may");
            return;
        }
        // The newest arrival is kept: the one waiting longest makes way.
        if (codes_.size() - running() >= max_waiting_codes) {
            auto oldest = std::ranges::find_if(codes_, [](const CodeConnection& c) { return !c.running && c.fd; });
            if (oldest != codes_.end()) {
                turn_away(*oldest, "too many codes wait to be exchanged");
                codes_.erase(oldest);
            }
        }
        codes_.push_back(std::move(code));
        start_exchanges();
        drop_answered();
    }

    void turn_away(CodeConnection& code, std::string_view why) {
        log::warn("Sign-in callback ignored: {}", why);
        answer_page(std::move(code.fd), false, read_timeout_);
    }

    // Whatever ended the wait, each connection still open is told so: the
    // code being exchanged or waiting, and the one not read yet (a browser's
    // request may be on its way). Written without waiting, so that no client
    // that does not read holds up the end.
    void answer_the_rest() {
        // Those the listener holds but has not taken yet as well.
        for (std::size_t taken = 0; taken < max_pending_connections; ++taken) {
            posix::UniqueFd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            pending_.push_back({std::move(connection), Clock::now()});
        }
        for (auto& code : codes_) {
            if (!code.fd) continue;
            send_now(code.fd.get(), finished_sign_in_page());
            ::shutdown(code.fd.get(), SHUT_WR);
        }
        for (auto& connection : pending_) {
            if (!connection.fd) continue;
            const auto received = read_once(connection.fd.get()).value_or(std::string());
            const bool other_path = !received.empty() && read_callback_request(received).kind == Asked::OtherPath;
            send_now(connection.fd.get(), other_path ? not_found_response : finished_sign_in_page());
            ::shutdown(connection.fd.get(), SHUT_WR);
        }
    }

    // --- exchanging: codes beside the listener ------------------------------

    std::size_t running() const {
        return static_cast<std::size_t>(std::ranges::count_if(codes_, &CodeConnection::running));
    }

    // Starts the exchanges that have room, newest code first: the browser
    // comes back once, after whatever flood came before it.
    void start_exchanges() {
        for (auto& code : std::views::reverse(codes_)) {
            if (running() >= max_parallel_exchanges || started_ >= max_exchanges_per_wait) return;
            if (code.running || !code.fd) continue;
            try {
                std::thread([board = board_, on_code = on_code_, id = code.id, value = code.code] {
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
            ++started_;
        }
    }

    // The verdicts that came in: each code's connection gets its page.
    Step take_verdicts() {
        std::uint64_t count = 0;
        (void)!::read(board_->wake.get(), &count, sizeof count);  // nothing to read changes nothing
        std::vector<std::pair<std::uint64_t, CodeVerdict>> done;
        {
            std::lock_guard lock(board_->mutex);
            done.swap(board_->done);
        }
        for (const auto& [id, verdict] : done) {
            auto it = std::ranges::find(codes_, id, &CodeConnection::id);
            if (it == codes_.end()) continue;
            const bool accepted = verdict == CodeVerdict::Accepted;
            answer_page(std::move(it->fd), accepted, read_timeout_);
            codes_.erase(it);
            if (accepted) return CallbackOutcome{Kind::Accepted, {}};
        }
        start_exchanges();
        auto ended = spent();
        drop_answered();
        return ended;
    }

    // Once every exchange is spent, the codes still waiting can only be
    // turned away, and with none running the wait is over.
    Step spent() {
        if (started_ < max_exchanges_per_wait) return std::nullopt;
        for (auto& code : codes_) {
            if (!code.running && code.fd) turn_away(code, "this sign-in has made all the exchanges it may");
        }
        if (running() > 0) return std::nullopt;
        log::warn("Sign-in ended: {} codes came back and none was accepted", max_exchanges_per_wait);
        return CallbackOutcome{Kind::Failed, std::string(too_many_codes_text)};
    }

    void drop_answered() {
        std::erase_if(codes_, [](const CodeConnection& c) { return !c.fd; });
    }
    void drop_closed() {
        std::erase_if(pending_, [](const PendingConnection& c) { return !c.fd; });
    }

    const int listen_fd_;
    const int cancel_fd_;
    const Clock::time_point deadline_;
    const std::chrono::milliseconds read_timeout_;
    const CodeHandler& on_code_;
    // Shared with the exchanges' threads, which may outlive the wait.
    std::shared_ptr<ExchangeBoard> board_;
    std::deque<CodeConnection> codes_;
    std::uint64_t next_code_id_ = 0;
    std::size_t started_ = 0;
    // In the order accepted: the front has been silent longest.
    std::deque<PendingConnection> pending_;
    // The last poll's: the cancel, the listener, the verdicts, then one for
    // each of `pending_` in its order.
    std::vector<pollfd> fds_;
};

}  // namespace

CallbackOutcome wait_for_callback(int listen_fd, int cancel_fd, Clock::time_point deadline,
                                  std::chrono::milliseconds read_timeout, const CodeHandler& on_code) {
    return CallbackWait(listen_fd, cancel_fd, deadline, read_timeout, on_code).run();
}

}  // namespace quon_lumora::account
