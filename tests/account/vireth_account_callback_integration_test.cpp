// The sign-in's loopback callback against what any local process can send
// it: requests written byte for byte, silent connections, a flood of them,
// forged codes and error callbacks with words of their own. Only the
// browser coming back with a code the service accepts signs in.
#include "account/browser_sign_in.hpp"
#include "account/callback_server.hpp"
#include "account/session_store.hpp"
#include "support/account_fake.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quon_lumora::account {
namespace {

using namespace std::chrono_literals;
using testing::account_fake::AccountServiceTest;
namespace fake = testing::account_fake;

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool shows(const std::string& answer, std::string_view title) { return answer.find(title) != std::string::npos; }

// Everything a connection is sent until the server closes it.
std::string read_to_end(int fd) {
    std::string answer;
    char buffer[4096];
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, static_cast<int>(testing::EVENTUALLY_DEADLINE.count())) == 1) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// A connection that has sent `request` and waits for its answer.
posix::UniqueFd send_request(std::uint16_t port, const std::string& request) {
    auto connection = fake::idle_connection(port);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return {};
    EXPECT_EQ(::send(connection->get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return std::move(*connection);
}

std::string code_request(std::string_view code) {
    return fmt::format("GET /vireth/auth/callback?code={} HTTP/1.1\r\n\r\n", code);
}

std::string code_in(const std::string& location) { return location.substr(location.find("code=") + 5); }

class SignInCallback : public AccountServiceTest {
protected:
    // The browser comes back from the authorize page: it is shown the
    // success page and the sign-in ends signed in.
    void browser_signs_in(const std::string& url, std::future<Result<AccountStatus>>& run) {
        auto visit = fake::follow_authorize(url);
        ASSERT_TRUE(visit) << visit.error();
        EXPECT_EQ(visit->status, 200);
        EXPECT_TRUE(shows(visit->body, "Login concluído"));
        auto result = finish(run);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->signed_in);
    }
};

// Requests written straight to the callback socket, byte for byte. None of
// them signs in; a callback without a code ends the wait with the shell's
// own words: the error code when it is a well-formed one, else "Login
// cancelado".
TEST_F(SignInCallback, RequestsOnTheRawSocket) {
    struct Case {
        std::string request;
        std::string_view page;  // what the client is answered
        std::string ends_with;  // the sign-in's error text; empty: the wait goes on
    };
    const std::string_view failed = "Não foi possível entrar";
    const Case cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", not_found, ""},
        {"GET /vireth/auth/callback/?code=x HTTP/1.1\r\n\r\n", not_found, ""},
        {"GET", not_found, ""},  // the first write of a request line split in two
        {"", not_found, ""},
        {"GET /vireth/auth/callback?code= HTTP/1.1\r\n\r\n", failed, "Login cancelado"},
        {"GET /vireth/auth/callback HTTP/1.1\r\n\r\n", failed, "Login cancelado"},
        {"GET /vireth/auth/callback?error_description=bad% HTTP/1.1\r\n\r\n", failed, "Login cancelado"},
        {"GET /vireth/auth/callback?error=x&error_description= HTTP/1.1\r\n\r\n", failed,
         "O login falhou (x). Tente de novo."},
        {"GET /vireth/auth/callback?error=access_denied HTTP/1.1\r\n\r\n", failed,
         "O login falhou (access_denied). Tente de novo."},
        // The description is anyone's words: never shown.
        {"GET /vireth/auth/callback?error=access_denied&error_description=Call+555-0100+to+unlock HTTP/1.1\r\n\r\n",
         failed, "O login falhou (access_denied). Tente de novo."},
        // An error that is no error code is never shown.
        {"GET /vireth/auth/callback?error=Call+555-0100 HTTP/1.1\r\n\r\n", failed, "Login cancelado"},
        {"GET /vireth/auth/callback?error=" + std::string(65, 'e') + " HTTP/1.1\r\n\r\n", failed, "Login cancelado"},
        {"GET /vireth/auth/callback?error_description=Call+555-0100 HTTP/1.1\r\n\r\n", failed, "Login cancelado"},
        // A code the service never issued: refused by the exchange, the wait goes on.
        {"POST /vireth/auth/callback?code=abc% HTTP/1.1\r\nContent-Length: 0\r\n\r\n", failed, ""},
    };
    env.timings.callback_read_timeout = 200ms;  // the empty request
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto run = start_sign_in();
        const std::string url = wait_opened(index++);
        auto answer = fake::raw_exchange(fake::callback_port(url), c.request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(shows(*answer, c.page)) << *answer;
        if (c.ends_with.empty()) {
            // Still waiting: the browser's own callback signs in.
            browser_signs_in(url, run);
            clear_session(env);
            continue;
        }
        auto result = finish(run);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.ends_with);
        EXPECT_FALSE(std::filesystem::exists(session_file()));
    }
    // The forged code went to the service, decoded, with this sign-in's verifier.
    bool exchanged = false;
    for (const auto& token : service().requests("/auth/v1/token")) exchanged |= token["body"]["auth_code"] == "abc%";
    EXPECT_TRUE(exchanged);
}

// Codes sent ahead of the browser, of another authorization or made up, do
// not end the wait, and the browser's own code then signs in.
TEST_F(SignInCallback, ForgedCodesDoNotEndTheWait) {
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    const std::uint16_t port = fake::callback_port(url);
    // A code the service issued to another authorization (another
    // challenge), and one it never issued.
    std::string other_url = url;
    const auto challenge = other_url.find("code_challenge=") + 15;
    other_url.replace(challenge, 43, pkce_pair().challenge);
    auto other = fake::authorize_redirect(other_url);
    ASSERT_TRUE(other) << other.error();
    const std::string other_code = other->substr(other->find("code=") + 5);
    for (const std::string& code : {std::string("made-up"), other_code}) {
        auto answer = fake::raw_exchange(port, "GET /vireth/auth/callback?code=" + code + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(shows(*answer, "Não foi possível entrar")) << *answer;
    }
    ASSERT_EQ(run.wait_for(0s), std::future_status::timeout);
    browser_signs_in(url, run);
    EXPECT_EQ(focused, 1);
    EXPECT_EQ(service().requests("/auth/v1/token").size(), 3u);
}

// Forged codes sent ahead of the browser to a slow service: exchanged one
// after another they would hold the browser's callback for thirty exchanges
// (12 s); beside the listener, a few at a time, it is answered within one
// read limit, and each forged code is answered too.
TEST_F(SignInCallback, ForgedCodesToASlowServiceDoNotHoldTheBrowser) {
    constexpr int forged_count = 30;
    service().set_scenario({{"token", {{"delay_ms", 400}}}});
    env.timings.callback_read_timeout = 8s;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    const std::uint16_t port = fake::callback_port(url);
    std::vector<posix::UniqueFd> forged;
    for (int i = 0; i < forged_count; ++i) {
        auto connection = fake::idle_connection(port);
        ASSERT_TRUE(connection) << connection.error();
        const std::string request = fmt::format("GET /vireth/auth/callback?code=forged-{} HTTP/1.1\r\n\r\n", i);
        ASSERT_EQ(::send(connection->get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        forged.push_back(std::move(*connection));
    }
    // The service has begun on the forged codes before the browser comes back.
    ASSERT_TRUE(testing::eventually([&] { return !service().requests("/auth/v1/token").empty(); }));
    const auto started = std::chrono::steady_clock::now();
    auto visit = fake::follow_authorize(url);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_TRUE(shows(visit->body, "Login concluído"));
    EXPECT_LT(took, env.timings.callback_read_timeout)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    auto result = finish(run);
    ASSERT_TRUE(result) << result.error();
    // Each forged connection was answered: refused, or told the sign-in had ended.
    for (auto& connection : forged) {
        std::string answer;
        char buffer[4096];
        pollfd readable{connection.get(), POLLIN, 0};
        while (::poll(&readable, 1, static_cast<int>(testing::EVENTUALLY_DEADLINE.count())) == 1) {
            const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(shows(answer, "Não foi possível entrar") || shows(answer, finished_sign_in_title)) << answer;
    }
}

// The browser's code is accepted while forged codes are still being
// exchanged or wait for an exchange, and silent clients are connected:
// each of them is still answered with a page, not closed without a word.
TEST_F(SignInCallback, EveryConnectionOpenWhenTheSignInEndsGetsAPage) {
    service().set_scenario({{"token", {{"delay_ms", 1000}}}});
    env.timings.callback_read_timeout = 30s;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    const std::uint16_t port = fake::callback_port(url);
    auto location = fake::authorize_redirect(url);
    ASSERT_TRUE(location) << location.error();
    posix::UniqueFd browser = send_request(port, code_request(code_in(*location)));
    ASSERT_TRUE(testing::eventually([&] { return service().requests("/auth/v1/token").size() == 1; }));
    // Seven that run beside the browser's, and three that wait.
    std::vector<posix::UniqueFd> forged;
    for (int i = 0; i < 10; ++i) forged.push_back(send_request(port, code_request(fmt::format("forged-{}", i))));
    std::vector<posix::UniqueFd> silent;
    for (int i = 0; i < 3; ++i) {
        auto connection = fake::idle_connection(port);
        ASSERT_TRUE(connection) << connection.error();
        silent.push_back(std::move(*connection));
    }
    EXPECT_TRUE(shows(read_to_end(browser.get()), "Login concluído"));
    auto result = finish(run);
    ASSERT_TRUE(result) << result.error();
    for (auto& connection : forged) {
        const std::string answer = read_to_end(connection.get());
        EXPECT_TRUE(shows(answer, finished_sign_in_title) || shows(answer, "Não foi possível entrar")) << answer;
    }
    for (auto& connection : silent) {
        const std::string answer = read_to_end(connection.get());
        EXPECT_TRUE(shows(answer, finished_sign_in_title)) << answer;
    }
}

// A flood of forged codes fills every exchange and the codes waiting for
// one before the browser comes back: its code, the newest, is kept and
// exchanged next, so it signs in, and the flood made no more exchanges than
// one sign-in may make.
TEST_F(SignInCallback, AFloodOfForgedCodesNeitherLosesTheBrowsersCodeNorExchangesWithoutBound) {
    constexpr std::size_t forged_count = max_parallel_exchanges + 64 + 8;
    service().set_scenario({{"token", {{"delay_ms", 1000}}}});
    env.timings.callback_read_timeout = 30s;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    const std::uint16_t port = fake::callback_port(url);
    std::vector<posix::UniqueFd> forged;
    for (std::size_t i = 0; i < forged_count; ++i) {
        forged.push_back(send_request(port, code_request(fmt::format("forged-{}", i))));
    }
    // The codes that waited longest made way for the last eight, at once:
    // the whole flood has been read before the browser comes back.
    for (std::size_t i = max_parallel_exchanges; i < max_parallel_exchanges + 8; ++i) {
        EXPECT_TRUE(shows(read_to_end(forged[i].get()), "Não foi possível entrar")) << i;
    }
    auto visit = fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_TRUE(shows(visit->body, "Login concluído")) << visit->body;
    auto result = finish(run);
    ASSERT_TRUE(result) << result.error();
    EXPECT_LE(service().requests("/auth/v1/token").size(), max_exchanges_per_wait);
    // The rest were answered too: refused, or told the sign-in had ended.
    for (std::size_t i = 0; i < forged.size(); ++i) {
        if (i >= max_parallel_exchanges && i < max_parallel_exchanges + 8) continue;  // read above
        EXPECT_FALSE(read_to_end(forged[i].get()).empty()) << i;
    }
}

// Forged codes one after another, each refused at once: the sign-in makes
// no more exchanges than its bound, then ends, since no code could end it
// any more. The page hears of the refused codes at most once a second.
TEST_F(SignInCallback, ForgedCodesSpendTheSignInsExchangesAndThenEndIt) {
    std::vector<std::chrono::steady_clock::time_point> told;
    env.show_code_refused = [this, &told](const Json&) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        told.push_back(now);
    };
    env.timings.sign_in_limit = 60s;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    const std::uint16_t port = fake::callback_port(url);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < max_exchanges_per_wait; ++i) {
        auto answer = fake::raw_exchange(port, code_request(fmt::format("forged-{}", i)));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(shows(*answer, "Não foi possível entrar")) << *answer;
    }
    auto result = finish(run);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), too_many_codes_text);
    EXPECT_EQ(service().requests("/auth/v1/token").size(), max_exchanges_per_wait);
    EXPECT_FALSE(fake::port_accepts(port));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(told.empty());
    EXPECT_LE(told.size(),
              1 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
    // The spacing is read where the notices arrive, so a loaded machine may
    // bring one a little late; a notice for every code would come
    // milliseconds apart.
    constexpr auto arrival_jitter = 250ms;
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i] - told[i - 1], 1s - arrival_jitter);
}

TEST_F(SignInCallback, AnIdleLocalConnectionCannotHoldTheSignIn) {
    env.timings.callback_read_timeout = 200ms;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    auto idle = fake::idle_connection(fake::callback_port(url));
    ASSERT_TRUE(idle);
    auto visit = fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_TRUE(finish(run));
}

// Served one after another, twenty silent clients would hold the browser's
// callback for twenty read limits (200 s); side by side it is answered at
// once, long before even one read limit has passed. More silent clients than
// the listener keeps waiting (the oldest make room) change nothing.
TEST_F(SignInCallback, IdleLocalConnectionsDoNotDelayTheCallback) {
    env.timings.callback_read_timeout = 10s;
    env.timings.sign_in_limit = 60s;
    std::size_t index = 0;
    for (int idle_count : {20, 150}) {
        SCOPED_TRACE(idle_count);
        auto run = start_sign_in();
        const std::string url = wait_opened(index++);
        ASSERT_FALSE(url.empty());
        std::vector<posix::UniqueFd> idle;
        for (int i = 0; i < idle_count; ++i) {
            auto connection = fake::idle_connection(fake::callback_port(url));
            ASSERT_TRUE(connection) << connection.error();
            idle.push_back(std::move(*connection));
        }
        const auto started = std::chrono::steady_clock::now();
        auto visit = fake::follow_authorize(url);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(visit) << visit.error();
        EXPECT_EQ(visit->status, 200);
        EXPECT_TRUE(shows(visit->body, "Login concluído"));
        // Well under one read limit: nothing waited for a silent client.
        EXPECT_LT(took, env.timings.callback_read_timeout)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(finish(run));
        clear_session(env);
    }
}

// Threads that keep opening silent connections, far more than the listener
// keeps, while the browser comes back: its request is read before any
// connection is dropped, so the sign-in never loses it.
TEST_F(SignInCallback, AFloodOfConnectionsDoesNotLoseTheBrowsersRequest) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto run = start_sign_in();
        const std::string url = wait_opened(static_cast<std::size_t>(round));
        const std::uint16_t port = fake::callback_port(url);
        std::atomic<bool> stop{false};
        std::atomic<int> connected{0};
        std::vector<std::thread> flooders;
        for (int t = 0; t < 6; ++t) {
            flooders.emplace_back([&] {
                std::vector<posix::UniqueFd> held;
                while (!stop) {
                    auto connection = fake::idle_connection(port);
                    if (!connection) continue;
                    ++connected;
                    held.push_back(std::move(*connection));
                    if (held.size() > 40) held.erase(held.begin());
                }
            });
        }
        // The browser comes back in the middle of the flood.
        ASSERT_TRUE(testing::eventually([&] { return connected > 400; }));
        auto visit = fake::follow_authorize(url);
        stop = true;
        for (auto& flooder : flooders) flooder.join();
        ASSERT_TRUE(visit) << visit.error();
        EXPECT_EQ(visit->status, 200);
        EXPECT_TRUE(shows(visit->body, "Login concluído"));
        auto result = finish(run);
        ASSERT_TRUE(result) << result.error();
        clear_session(env);
    }
}

// A full listener makes room by closing the connection silent longest: a
// client that connected after it was full and speaks only once more have
// come is still heard. Each connection closed to make room is answered and
// closed, so the test sees when the room was made.
TEST_F(SignInCallback, ALateSpeakingClientSurvivesAFullListener) {
    constexpr std::size_t kept = 128;  // connections the listener keeps waiting
    constexpr std::size_t after = 4;   // connections that come after the late speaker
    env.timings.callback_read_timeout = 30s;
    env.timings.sign_in_limit = 60s;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    const std::uint16_t port = fake::callback_port(url);
    auto location = fake::authorize_redirect(url);
    ASSERT_TRUE(location) << location.error();
    const std::string code = location->substr(location->find("code=") + 5);

    std::vector<posix::UniqueFd> silent;
    auto connect = [&] {
        auto connection = fake::idle_connection(port);
        EXPECT_TRUE(connection) << connection.error();
        return connection ? std::move(*connection) : posix::UniqueFd();
    };
    for (std::size_t i = 0; i < kept; ++i) silent.push_back(connect());
    posix::UniqueFd late = connect();
    for (std::size_t i = 0; i < after; ++i) silent.push_back(connect());
    // One connection closed for each that came to a full listener.
    auto closed = [&] {
        std::vector<pollfd> fds;
        for (const auto& fd : silent) fds.push_back({fd.get(), POLLIN, 0});
        fds.push_back({late.get(), POLLIN, 0});
        EXPECT_GE(::poll(fds.data(), fds.size(), 0), 0);
        return static_cast<std::size_t>(std::ranges::count_if(fds, [](const pollfd& p) { return p.revents != 0; }));
    };
    ASSERT_TRUE(testing::eventually([&] { return closed() >= after + 1; })) << closed();

    const std::string request = "GET /vireth/auth/callback?code=" + code + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(late.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd p{late.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(testing::EVENTUALLY_DEADLINE.count())) <= 0) break;
        const ssize_t n = ::recv(late.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(shows(answer, "Login concluído")) << answer;
    EXPECT_TRUE(finish(run));
}

TEST_F(SignInCallback, APostOrACodeWithAnErrorStillSignsIn) {
    std::size_t index = 0;
    for (const char* form : {"POST /vireth/auth/callback?code={} HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                             "GET /vireth/auth/callback?error=x&code={} HTTP/1.1\r\n\r\n"}) {
        auto run = start_sign_in();
        const std::string url = wait_opened(index++);
        // The service's redirect names the code; the "browser" then sends its own request.
        auto location = fake::authorize_redirect(url);
        ASSERT_TRUE(location) << location.error();
        const std::string code = location->substr(location->find("code=") + 5);
        std::string request(form);
        request.replace(request.find("{}"), 2, code);
        auto answer = fake::raw_exchange(fake::callback_port(url), request);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(shows(*answer, "Login concluído"));
        EXPECT_TRUE(finish(run));
    }
}

}  // namespace
}  // namespace quon_lumora::account
