// The browser sign-in against the fake account service: the authorize
// address, the callback, cancelling, the time limit, and a browser that
// cannot be opened.
#include "account/browser_sign_in.hpp"
#include "account/session_store.hpp"
#include "support/account_fake.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::account {
namespace {

using namespace std::chrono_literals;
using testing::account_fake::AccountServiceTest;
namespace fake = testing::account_fake;

// start_sign_in runs the sign-in in the background and hands back a future, so the test itself
// plays the browser. wait_opened(n) takes a zero-based index over the addresses opened within one
// test: a test's second sign-in is read with 1, its third with 2.
class BrowserSignIn : public AccountServiceTest {};

TEST_F(BrowserSignIn, SignInThroughTheBrowserSavesTheSession) {
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    // The listener's port is only known at run time, so the expected prefix stops at the encoded
    // colon in front of it.
    ASSERT_TRUE(url.starts_with(service().base_url() +
                                "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A"))
        << url;
    // The visit goes from the authorize address on to the callback, and its status and body are
    // those of the page the local listener served.
    auto visit = fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_EQ(visit->status, 200);
    EXPECT_NE(visit->body.find("Login concluído"), std::string::npos);
    auto status = finish(run);
    ASSERT_TRUE(status) << status.error();
    // Comparing the dumped text also pins the key order, and that missing avatars appear as null
    // rather than being left out.
    EXPECT_EQ(
        status->to_json().dump(),
        R"({"signed_in":true,"email":"ana.souza@example.com","name":"Ana Souza","avatar_url":null,"avatar_data_url":null})");
    // The window is brought forward once per completed sign-in; the error and refused-code test
    // expects 0.
    EXPECT_EQ(focused, 1);

    // The code went back with the verifier whose challenge the browser carried.
    auto authorize = service().requests("/auth/v1/authorize");
    auto token = service().requests("/auth/v1/token");
    ASSERT_EQ(authorize.size(), 1u);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["query"]["grant_type"], "pkce");
    // Hashing the verifier from the token request must give the challenge from the authorize
    // request. A verifier from any other pair would fail here, as it would at a real PKCE service.
    EXPECT_EQ(pkce_challenge(token[0]["body"]["code_verifier"].get<std::string>()),
              authorize[0]["query"]["code_challenge"]);
    EXPECT_NE(visit->callback_url.find("code=" + token[0]["body"]["auth_code"].get<std::string>()), std::string::npos);

    // Loading through the same env shows that the session reached storage, not just the returned
    // status.
    auto saved = load_session(env);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->user_id, "user-1");
    // Once the result is in, the one-time listener must be gone and its port closed.
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(url)));
}

TEST_F(BrowserSignIn, CancelEndsAWaitingSignInAndIsNotRemembered) {
    state.cancel_waiting_sign_ins();  // nobody waits: no effect now or later
    auto first = start_sign_in();
    const std::string url = wait_opened(0);
    // The address has to exist before the cancel, so that the cancel meets a sign-in that is
    // already waiting.
    ASSERT_FALSE(url.empty());
    state.cancel_waiting_sign_ins();
    auto result = finish(first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(url)));
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    // A cancel that stayed pending would end this run too; instead it completes normally.
    auto second = start_sign_in();
    ASSERT_TRUE(fake::follow_authorize(wait_opened(1)));
    EXPECT_TRUE(finish(second));
}

TEST_F(BrowserSignIn, ASecondSignInCancelsTheFirst) {
    auto first = start_sign_in();
    const std::string first_url = wait_opened(0);
    ASSERT_FALSE(first_url.empty());
    auto second = start_sign_in();
    // Nothing cancels explicitly here: starting the second run is enough to end the first with the
    // same "cancelled" error.
    auto first_result = finish(first);
    ASSERT_FALSE(first_result);
    EXPECT_EQ(first_result.error(), "cancelled");
    const std::string second_url = wait_opened(1);
    // With separate ports, a tab left over from the first sign-in cannot deliver its code to the
    // second.
    EXPECT_NE(fake::callback_port(first_url), fake::callback_port(second_url));
    ASSERT_TRUE(fake::follow_authorize(second_url));
    EXPECT_TRUE(finish(second));
}

TEST_F(BrowserSignIn, NoCallbackWithinTheLimitExpires) {
    // Shortened before the start, and no callback is ever sent, so only the limit can end this
    // run.
    env.timings.sign_in_limit = 300ms;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    auto result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "O login expirou. Tente de novo.");
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(url)));
}

// An error callback ends the sign-in with the shell's own words and the
// service's error code; a code whose exchange fails is refused, the page is
// told at once with the service's status, and the wait goes on. Neither
// writes a session.
TEST_F(BrowserSignIn, ABrowserErrorEndsTheSignInAndAFailedExchangeWaitsOn) {
    // The service now redirects back with an error instead of a code. Its description is left out
    // of the final message, which carries only the code access_denied.
    service().set_scenario({{"authorize", {{"error", "access_denied"}, {"error_description", "User denied access"}}}});
    auto run = start_sign_in();
    auto visit = fake::follow_authorize(wait_opened(0));
    ASSERT_TRUE(visit);
    EXPECT_NE(visit->body.find("Não foi possível entrar"), std::string::npos);
    auto result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "O login falhou (access_denied). Tente de novo.");
    EXPECT_EQ(focused, 0);

    // Lines from the first half are dropped, so the search below can only match the failed
    // exchange.
    testing::clear_captured_log();
    std::vector<Json> refused;
    // The handler may run on the sign-in's thread, so both it and refused_count take the fixture's
    // mutex.
    env.show_code_refused = [this, &refused](const Json& payload) {
        std::lock_guard lock(mutex);
        refused.push_back(payload);
    };
    auto refused_count = [&] {
        std::lock_guard lock(mutex);
        return refused.size();
    };
    // Only the token step fails now: the browser gets a code again, and exchanging it brings a
    // 503.
    service().set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    run = start_sign_in();
    visit = fake::follow_authorize(wait_opened(1));
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_NE(visit->body.find("Não foi possível entrar"), std::string::npos);
    // Polled, because the log line need not be written by the time the browser has its page.
    EXPECT_TRUE(testing::eventually([] {
        for (const auto& line : testing::captured_log()) {
            if (line.find("Sign-in callback ignored: the service did not accept its code: 503 Service Unavailable: "
                          "Sign-in rejected") != std::string::npos)
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(testing::eventually([&] { return refused_count() == 1; }));
    EXPECT_EQ(refused[0].dump(),
              Json({{"message",
                     "The account service refused the code your browser brought back (503 Service "
                     "Unavailable). This sign-in goes on waiting: sign in again in the browser, or cancel "
                     "it."},
                    {"status", 503}})
                  .dump());
    // A zero wait only polls: timeout means the sign-in is still running. It is checked after the
    // refusal has arrived, since earlier it would prove nothing.
    ASSERT_EQ(run.wait_for(0s), std::future_status::timeout);
    state.cancel_waiting_sign_ins();
    result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_EQ(focused, 0);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// With no page to show the address to, the sign-in can only end, the
// address in its error.
TEST_F(BrowserSignIn, ABrowserThatCannotOpenWithoutAPageEndsWithItsAddress) {
    std::string tried;
    // show_sign_in_address is not set in this test, which is what turns the failed opening into
    // the end of the sign-in.
    env.open_url = [&tried](const std::string& url) -> Status {
        tried = url;
        return fail("xdg-open exited with status 3");
    };
    auto run = start_sign_in();
    auto result = finish(run);
    ASSERT_FALSE(result);
    // The address is read after finish, when the background run has already written it.
    ASSERT_TRUE(tried.starts_with(service().base_url() + "/auth/v1/authorize?provider=google&redirect_to=")) << tried;
    EXPECT_EQ(result.error(),
              "Could not open the browser: xdg-open exited with status 3. Open this address to sign in: " + tried);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// The page is shown the address, and the sign-in waits for a browser opened
// by hand as for its own: listener and verifier alive, under the same time
// limit and cancel.
TEST_F(BrowserSignIn, ABrowserThatCannotOpenLeavesTheSignInWaitingForItsAddress) {
    std::vector<Json> shown;
    // This replaces the fixture's opener, so it must record the address and notify by itself;
    // otherwise wait_opened would never see it.
    env.open_url = [this](const std::string& url) -> Status {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        changed.notify_all();
        return fail("xdg-open exited with status 3");
    };
    env.show_sign_in_address = [this, &shown](const Json& payload) {
        std::lock_guard lock(mutex);
        shown.push_back(payload);
    };
    auto shown_count = [&] {
        std::lock_guard lock(mutex);
        return shown.size();
    };

    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    // The page hears of the address only after opening has failed, so the count can lag behind
    // wait_opened.
    ASSERT_TRUE(testing::eventually([&] { return shown_count() == 1; }));
    EXPECT_EQ(shown[0]["url"], url);
    EXPECT_EQ(shown[0]["message"],
              "Could not open the browser: xdg-open exited with status 3. Open this address in a browser to sign in; "
              "this sign-in waits for it.");
    // The failed opening must not have closed the listener, or an address opened by hand would
    // lead nowhere.
    ASSERT_TRUE(fake::port_accepts(fake::callback_port(url)));
    auto visit = fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_NE(visit->body.find("Login concluído"), std::string::npos);
    auto status = finish(run);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->signed_in);
    EXPECT_TRUE(std::filesystem::exists(session_file()));

    // Cancelled while the address is shown: the listener goes with it.
    run = start_sign_in();
    const std::string second = wait_opened(1);
    // The count is 2 because the list is never cleared. Waiting for it makes the cancel land after
    // the failed opening, not during it.
    ASSERT_TRUE(testing::eventually([&] { return shown_count() == 2; }));
    state.cancel_waiting_sign_ins();
    auto cancelled = finish(run);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(second)));

    // And it expires like any other.
    env.timings.sign_in_limit = 300ms;
    // The short limit applies from this run on; the two before it ran under the fixture's own
    // limit.
    run = start_sign_in();
    const std::string third = wait_opened(2);
    auto expired = finish(run);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "O login expirou. Tente de novo.");
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(third)));
}

}  // namespace
}  // namespace quon_lumora::account
