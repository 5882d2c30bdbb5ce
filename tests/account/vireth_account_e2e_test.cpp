// The four account commands through the headless program, against the fake
// account service, with the test "browser" following the URL the shell
// hands to the system's opener.
#include "support/account_fake.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

namespace quon_lumora::testing {
namespace {

using account_fake::AccountFake;

// Seconds, the unit of now() and of the session's expires_at and verified_at, so the three can be
// added and subtracted directly.
constexpr std::int64_t DAY = 86'400;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Each test gets a fresh home directory and a fake service of its own. The program under test is a
// local of the test body, so it is gone before the directory and the service are. A test may write
// the session file before or after it starts the program, but has to do so before the command that
// is meant to read it.
class AccountE2e : public ::testing::Test {
protected:
    // The environment points the program at the given service, and the home keeps its files out of
    // the real user's. The address is a parameter so that a test can name one where no service
    // answers.
    HeadlessOptions options(const std::string& service_url) {
        HeadlessOptions o;
        o.home = home.path();
        o.env["QUON_LUMORA_ACCOUNT_SERVICE_URL"] = service_url;
        o.env["QUON_LUMORA_ACCOUNT_CLIENT_KEY"] = std::string(account_fake::TEST_CLIENT_KEY);
        return o;
    }
    // Both ways through the same path: write_session plants a session here for the program to
    // find, and tests read what the program saved. If the program stored it elsewhere, the planted
    // sessions would go unseen.
    std::filesystem::path session_file() const {
        return home.path() / ".config" / "ai.quon.lumora" / "vireth-account.json";
    }
    // Puts a session in place without a sign-in. Both times are absolute, so callers pass offsets
    // from now(): expires_at decides whether a renewal is tried, verified_at how long the session
    // outlives a service that cannot be reached.
    void write_session(const std::string& refresh, std::int64_t expires_at, std::int64_t verified_at) {
        Json session = {{"access_token", "at-old"}, {"refresh_token", refresh},         {"expires_at", expires_at},
                        {"user_id", "user-1"},      {"email", "ana.souza@example.com"}, {"name", "Ana Souza"},
                        {"avatar_url", nullptr},    {"avatar_data_url", nullptr},       {"verified_at", verified_at}};
        write_text(session_file(), session.dump());
    }
    // The URL of the next browser the shell opens.
    static std::string opened_url(HeadlessApp& app) {
        // Lines without a notice read as "" and are passed over. If no browser is opened in time
        // the result is an empty string, so callers check it before they take a port from it.
        auto line = app.wait_line([](const Json& j) { return j.value("notice", "") == "open_url"; });
        return line ? (*line)["url"].get<std::string>() : std::string();
    }

    TempDir home{"ql-account-home"};
    AccountFake service;
};

// The nulls are part of the answer: a key left out would not compare equal to one that is null.
const Json signed_out = Json::parse(
    R"({"signed_in":false,"email":null,"name":null,"avatar_url":null,"avatar_data_url":null})");

TEST_F(AccountE2e, SignInStatusAndSignOut) {
    service.set_scenario({{"user_metadata", {{"avatar_url", "http://127.0.0.1:1/avatar=s96-c"}}}});
    HeadlessApp app(options(service.base_url()));
    EXPECT_EQ(app.call("vireth_account_status")["ok"], signed_out);

    // Sent without waiting, since the answer comes only after the browser has been back: the test
    // has to read the URL and play the browser in between.
    const int id = app.send("vireth_account_sign_in");
    const std::string url = opened_url(app);
    ASSERT_FALSE(url.empty());
    auto visit = account_fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_NE(visit->body.find("Login concluído"), std::string::npos);
    const Json answer = app.wait_answer(id);
    // A plain-http picture address is never fetched.
    const Json expected = Json::parse(R"({"signed_in":true,"email":"ana.souza@example.com","name":"Ana Souza",)"
                                      R"("avatar_url":"http://127.0.0.1:1/avatar=s96-c","avatar_data_url":null})");
    ASSERT_EQ(answer["ok"], expected) << answer.dump();
    EXPECT_TRUE(app.wait_stderr("Signed in to Corvessa as ana.souza@example.com"));

    // The file is private, compact and holds the tokens; the page never sees them.
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_text(session_file());
    EXPECT_TRUE(text.starts_with(R"({"access_token":"at-)")) << text;
    EXPECT_EQ(Json::parse(text).dump(), text);  // compact, no trailing newline
    // Searches the whole answer, so a key such as "access_token" fails it as well as a value.
    EXPECT_EQ(answer.dump().find("token"), std::string::npos);
    const Json saved = Json::parse(text);
    std::vector<std::string> keys;
    // Collected in the order they are iterated, so the comparison below pins the order of the keys
    // in the file and not just which ones there are.
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "expires_at", "user_id", "email", "name",
                                              "avatar_url", "avatar_data_url", "verified_at"}));

    // Sign-in brought the hidden window to the front.
    app.send_line(R"({"control":"describe"})");
    auto described = app.wait_line([](const Json& j) { return j.value("notice", "") == "described"; });
    ASSERT_TRUE(described);
    EXPECT_EQ((*described)["windows"][0]["visible"], true);

    EXPECT_EQ(app.call("vireth_account_status")["ok"], expected);
    // Still the one exchange of the sign-in: the status call found a fresh session and did not
    // renew it.
    EXPECT_EQ(service.requests("/auth/v1/token").size(), 1u);

    EXPECT_EQ(app.call("vireth_account_sign_out")["ok"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    auto logout = service.requests("/auth/v1/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_TRUE(logout[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer at-"));
    EXPECT_EQ(app.call("vireth_account_status")["ok"], signed_out);
    // `saved` was read before the sign-out removed the file. Checking last covers what was logged
    // by the sign-in, the status calls and the sign-out alike.
    for (const char* key : {"access_token", "refresh_token"}) {
        EXPECT_EQ(app.stderr_text().find(saved[key].get<std::string>()), std::string::npos) << key;
    }
}

TEST_F(AccountE2e, ASessionDueAtNowPlus120IsRenewed) {
    // Two minutes before it expires, the session already counts as due. Time passes before the
    // program looks, so it sees 120 seconds left or slightly fewer.
    write_session("rt-due", now() + 120, now() - 1000);
    // The fake accepts this refresh token only because it is named here; the next test names none
    // and has its renewal refused.
    service.set_scenario({{"refresh_tokens", {"rt-due"}}});
    HeadlessApp app(options(service.base_url()));
    const Json status = app.call("vireth_account_status")["ok"];
    EXPECT_EQ(status["signed_in"], true) << status.dump();
    auto token = service.requests("/auth/v1/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["query"]["grant_type"], "refresh_token");
    EXPECT_EQ(token[0]["body"]["refresh_token"], "rt-due");
    const Json saved = Json::parse(read_text(session_file()));
    EXPECT_NE(saved["refresh_token"], "rt-due");
    // now() is read again here, so the new expiry lies beyond the old one and the renewed session
    // is not due straight away.
    EXPECT_GT(saved["expires_at"].get<std::int64_t>(), now() + 120);
}

TEST_F(AccountE2e, ARejectedRenewalRemovesTheFile) {
    // Verified only 1000 seconds ago, far inside the 30 days, yet it goes: that allowance is for a
    // service that cannot answer, not for one that says no.
    write_session("rt-revoked", now() - 10, now() - 1000);
    HeadlessApp app(options(service.base_url()));
    EXPECT_EQ(app.call("vireth_account_status")["ok"], signed_out);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_TRUE(app.wait_stderr("Corvessa session no longer valid: 400 Bad Request: Invalid Refresh Token"));
}

TEST_F(AccountE2e, AnOfflineCheckKeepsTheSessionFor30Days) {
    service.set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    HeadlessApp app(options(service.base_url()));
    // Expired ten seconds ago, so a renewal is tried and meets the 503. The last verification is
    // 29 * 86,400 = 2,505,600 seconds old, a day short of the limit.
    write_session("rt", now() - 10, now() - 29 * DAY);
    EXPECT_EQ(app.call("vireth_account_status")["ok"]["signed_in"], true);
    EXPECT_TRUE(app.wait_stderr(
        "Corvessa account check offline (503 Service Unavailable: Sign-in rejected); using the saved session"));

    // Exactly 30 days, 2,592,000 seconds, is already too old, and the time until the check only
    // adds to it.
    write_session("rt", now() - 10, now() - 30 * DAY);
    const std::string kept = read_text(session_file());
    EXPECT_EQ(app.call("vireth_account_status")["ok"], signed_out);
    // Signed out for now, but the file is left byte for byte as it was, unlike after a rejected
    // renewal.
    EXPECT_EQ(read_text(session_file()), kept);
}

TEST_F(AccountE2e, SignOutAgainstADeadServiceRemovesTheFile) {
    // Expiry is far beyond the two minutes at which a renewal falls due, so the status below is
    // signed in without the service.
    write_session("rt", now() + 9999, now());
    HeadlessApp app(options("http://127.0.0.1:1"));
    EXPECT_EQ(app.call("vireth_account_status")["ok"]["signed_in"], true);
    EXPECT_EQ(app.call("vireth_account_sign_out")["ok"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(AccountE2e, CancelAndASecondSignIn) {
    HeadlessApp app(options(service.base_url()));
    EXPECT_EQ(app.call("vireth_account_cancel_sign_in")["ok"], nullptr);  // nobody waits

    const int first = app.send("vireth_account_sign_in");
    // Waiting for the URL first makes sure the cancel meets a sign-in under way, not one that has
    // yet to start.
    ASSERT_FALSE(opened_url(app).empty());
    EXPECT_EQ(app.call("vireth_account_cancel_sign_in")["ok"], nullptr);
    EXPECT_EQ(app.wait_answer(first)["err"], "cancelled");

    const int second = app.send("vireth_account_sign_in");
    const std::string second_url = opened_url(app);
    ASSERT_FALSE(second_url.empty());
    // Sent while the second still waits: the newer sign-in takes over, the older is answered
    // "cancelled" and its port no longer accepts.
    const int third = app.send("vireth_account_sign_in");
    EXPECT_EQ(app.wait_answer(second)["err"], "cancelled");
    const std::string third_url = opened_url(app);
    ASSERT_FALSE(third_url.empty());
    EXPECT_FALSE(account_fake::port_accepts(account_fake::callback_port(second_url)));
    ASSERT_TRUE(account_fake::follow_authorize(third_url));
    EXPECT_EQ(app.wait_answer(third)["ok"]["signed_in"], true);
}

// A code the service refuses: the page is told at once, in the shell's own
// words with the service's status, and the sign-in goes on waiting.
TEST_F(AccountE2e, ARefusedCodeIsToldToThePageWhileTheSignInWaits) {
    service.set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    HeadlessApp app(options(service.base_url()));
    const int id = app.send("vireth_account_sign_in");
    const std::string url = opened_url(app);
    ASSERT_FALSE(url.empty());
    auto visit = account_fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_NE(visit->body.find("Não foi possível entrar"), std::string::npos);
    auto refused = app.wait_event("vireth-account-sign-in-code-refused");
    ASSERT_TRUE(refused) << app.stderr_text();
    EXPECT_EQ((*refused)["status"], 503);
    EXPECT_TRUE((*refused)["message"].get<std::string>().starts_with(
        "The account service refused the code your browser brought back (503 Service Unavailable)."));
    // The refusal travels as an event, not as the answer to the command, which is still owed.
    EXPECT_EQ(app.answers_for(id), 0u);
    EXPECT_TRUE(account_fake::port_accepts(account_fake::callback_port(url)));
    // The "cancelled" answer below shows that the refused code had not ended the sign-in.
    EXPECT_EQ(app.call("vireth_account_cancel_sign_in")["ok"], nullptr);
    EXPECT_EQ(app.wait_answer(id)["err"], "cancelled");
}

// No browser to open: the page is sent the address with the sign-in still
// waiting, and a browser opened on it by hand signs in; a cancel while the
// address is shown ends it and closes its listener.
TEST_F(AccountE2e, ABrowserThatCannotOpenLeavesTheSignInWaitingForItsAddress) {
    HeadlessApp app(options(service.base_url()));
    // Set once and in force for both sign-ins below; the 3 comes back in the message the page is
    // shown.
    app.send_line(R"({"control":"opener","exit_status":3})");

    const int id = app.send("vireth_account_sign_in");
    auto shown = app.wait_event("vireth-account-sign-in-address");
    ASSERT_TRUE(shown) << app.stderr_text();
    const std::string url = (*shown)["url"];
    EXPECT_EQ(url, opened_url(app));
    EXPECT_EQ((*shown)["message"],
              "Could not open the browser: xdg-open exited with status 3. Open this address in a browser to sign in; "
              "this sign-in waits for it.");
    ASSERT_TRUE(account_fake::port_accepts(account_fake::callback_port(url)));
    auto visit = account_fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_EQ(app.wait_answer(id)["ok"]["signed_in"], true);

    const int again = app.send("vireth_account_sign_in");
    auto second = app.wait_event("vireth-account-sign-in-address");
    ASSERT_TRUE(second);
    EXPECT_EQ(app.call("vireth_account_cancel_sign_in")["ok"], nullptr);
    EXPECT_EQ(app.wait_answer(again)["err"], "cancelled");
    EXPECT_FALSE(account_fake::port_accepts(account_fake::callback_port((*second)["url"])));
}

}  // namespace
}  // namespace quon_lumora::testing
