// The sign-in's loopback callback against what any local process can send
// it: requests written byte for byte and silent connections.
#include "account/browser_sign_in.hpp"
#include "account/session_store.hpp"
#include "support/account_fake.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::account {
namespace {

using namespace std::chrono_literals;
using testing::account_fake::AccountServiceTest;
namespace fake = testing::account_fake;

class SignInCallback : public AccountServiceTest {};

// Requests written straight to the callback socket, byte for byte.
TEST_F(SignInCallback, RequestsOnTheRawSocket) {
    struct Case {
        std::string request;
        bool ends_wait;        // false: 404 and the wait goes on
        std::string ends_with; // the sign-in's error text when it ends
    };
    const Case cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, ""},
        {"GET /vireth/auth/callback/?code=x HTTP/1.1\r\n\r\n", false, ""},
        {"GET", false, ""},  // the first write of a request line split in two
        {"", false, ""},
        {"GET /vireth/auth/callback?code= HTTP/1.1\r\n\r\n", true, "Login cancelado"},
        {"GET /vireth/auth/callback HTTP/1.1\r\n\r\n", true, "Login cancelado"},
        {"GET /vireth/auth/callback?error=access_denied&error_description=User+denied%20access HTTP/1.1\r\n\r\n", true,
         "User denied access"},
        {"GET /vireth/auth/callback?error=access_denied HTTP/1.1\r\n\r\n", true, "access_denied"},
        {"GET /vireth/auth/callback?error=x&error_description= HTTP/1.1\r\n\r\n", true, ""},
        {"GET /vireth/auth/callback?error_description=bad% HTTP/1.1\r\n\r\n", true, "bad%"},
        // A code that the service never issued: the exchange sees it decoded.
        {"POST /vireth/auth/callback?code=abc% HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true,
         "404 Not Found: invalid flow state, no valid flow state found"},
    };
    env.timings.callback_read_timeout = 200ms;  // the empty request
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto run = start_sign_in();
        const std::string url = wait_opened(index++);
        auto answer = fake::raw_exchange(fake::callback_port(url), c.request);
        ASSERT_TRUE(answer) << answer.error();
        if (!c.ends_wait) {
            EXPECT_EQ(*answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            state.cancel_waiting_sign_ins();
            auto result = finish(run);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "cancelled");
            continue;
        }
        const bool with_code = c.request.find("code=abc") != std::string::npos;
        EXPECT_NE(answer->find(with_code ? "Login concluído" : "Não foi possível entrar"), std::string::npos);
        auto result = finish(run);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.ends_with);
    }
    auto token = service().requests("/auth/v1/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["body"]["auth_code"], "abc%");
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
        EXPECT_NE(visit->body.find("Login concluído"), std::string::npos);
        EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(finish(run));
    }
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
        EXPECT_NE(answer->find("Login concluído"), std::string::npos);
        EXPECT_TRUE(finish(run));
    }
}

}  // namespace
}  // namespace quon_lumora::account
