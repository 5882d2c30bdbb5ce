// Token grants, the status command and sign-out against the fake account
// service on loopback, with real session files in a temporary
// configuration folder.
#include "account/session_store.hpp"
#include "account/token_grants.hpp"
#include "account/vireth_account.hpp"
#include "support/account_fake.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quon_lumora::account {
namespace {

using namespace std::chrono_literals;
using testing::account_fake::AccountServiceTest;
namespace fake = testing::account_fake;

// Seconds in a day. Session times are in seconds, so the thirty-day tests can build their ages
// from this by plain multiplication.
constexpr std::uint64_t DAY = 86'400;

// The empty subclass only gives these tests their own suite name; env, state, dir, service() and
// the session helpers are inherited from the shared fixture.
class AccountGrants : public AccountServiceTest {};

// Pins the split that account_status acts on: a Rejected grant makes it delete the session file,
// while a Transient one lets it go on with the saved session. Here 400 and 401 are Rejected; 429,
// 503 and an unusable token reply are Transient.
TEST_F(AccountGrants, GrantFailuresAreRejectedOrTransientWithTheirTexts) {
    struct Case {
        const char* failure;
        GrantErrorKind kind;
        const char* text;
    };
    // The 400 and 503 cases that share the text "Sign-in rejected" have different kinds, so the
    // kind cannot be derived from the text.
    const Case cases[] = {
        {"invalid_refresh", GrantErrorKind::Rejected, "400 Bad Request: Invalid Refresh Token: Already Used"},
        {"description_null", GrantErrorKind::Rejected, "400 Bad Request: Sign-in rejected"},
        {"message", GrantErrorKind::Rejected, "400 Bad Request: Bad code verifier"},
        {"unauthorized", GrantErrorKind::Rejected, "401 Unauthorized: Invalid JWT"},
        {"rate_limited", GrantErrorKind::Transient, "429 Too Many Requests: Request rate limit reached"},
        {"unavailable_html", GrantErrorKind::Transient, "503 Service Unavailable: Sign-in rejected"},
        {"no_user", GrantErrorKind::Transient, "Malformed token response"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The fake accepts a refresh token once, so each case gets its own (seed-0, seed-1 and so
        // on) and cannot fail merely because an earlier case used it up.
        const std::string token = "seed-" + std::to_string(n++);
        service().set_scenario({{"refresh_tokens", {token}}, {"token", {{"failure", c.failure}}}});
        auto result = token_grant(env, "refresh_token", Json{{"refresh_token", token}});
        ASSERT_FALSE(result) << c.failure;
        EXPECT_EQ(result.error().kind, c.kind) << c.failure;
        EXPECT_EQ(result.error().text, c.text);
    }
}

TEST_F(AccountGrants, GrantSendsKeyAndJsonAndReadsTheExpiry) {
    service().set_scenario({{"refresh_tokens", {"a", "b"}}, {"token", {{"failure", "fractional_expires_at"}}}});
    auto fractional = token_grant(env, "refresh_token", Json{{"refresh_token", "a"}});
    ASSERT_TRUE(fractional) << fractional.error().text;
    // The expiry is kept as whole seconds: the result must equal NOW + 1800 exactly, with no
    // fraction left over.
    EXPECT_EQ(fractional->expires_at, static_cast<std::uint64_t>(NOW) + 1800);

    // Replacing the scenario changes the next answers but keeps the request log, which is why two
    // requests are counted below.
    service().set_scenario({{"refresh_tokens", {"b"}}, {"token", {{"failure", "no_expiry"}}}});
    auto none = token_grant(env, "refresh_token", Json{{"refresh_token", "b"}});
    ASSERT_TRUE(none) << none.error().text;
    // Without an expiry in the reply the grant falls back to one hour, 3600 seconds from the test
    // clock.
    EXPECT_EQ(none->expires_at, static_cast<std::uint64_t>(NOW) + 3600);
    EXPECT_EQ(none->email, "ana.souza@example.com");
    // A successful grant stamps verified_at with the current clock; the thirty-day offline
    // allowance is counted from this value.
    EXPECT_EQ(none->verified_at, static_cast<std::uint64_t>(NOW));

    auto requests = service().requests("/auth/v1/token");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["query"]["grant_type"], "refresh_token");
    EXPECT_EQ(requests[0]["headers"]["apikey"], fake::TEST_CLIENT_KEY);
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    // The payload handed to token_grant is the whole body; the grant type travels in the query and
    // the client key in a header.
    EXPECT_EQ(requests[0]["body"], Json({{"refresh_token", "a"}}));
}

TEST_F(AccountGrants, RefreshTokensAreSingleUse) {
    service().set_scenario({{"refresh_tokens", {"once"}}});
    ASSERT_TRUE(token_grant(env, "refresh_token", Json{{"refresh_token", "once"}}));
    auto again = token_grant(env, "refresh_token", Json{{"refresh_token", "once"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, GrantErrorKind::Rejected);
    EXPECT_EQ(again.error().text, "400 Bad Request: Invalid Refresh Token: Already Used");
}

TEST_F(AccountGrants, AServiceSlowerThanTheTimeOutIsTransient) {
    // The limit of 300 ms is far below the 5000 ms delay, so the grant must give up by itself. The
    // wording of that error is not pinned, only that there is one.
    env.timings.request_timeout = 300ms;
    service().set_scenario({{"refresh_tokens", {"slow"}}, {"token", {{"delay_ms", 5000}}}});
    auto result = token_grant(env, "refresh_token", Json{{"refresh_token", "slow"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GrantErrorKind::Transient);
    EXPECT_FALSE(result.error().text.empty());
}

TEST_F(AccountGrants, AFreshSessionIsAnsweredWithoutARequest) {
    // One second outside the renewal window: a session with 121 seconds left is still fresh, while
    // the next test shows that 120 is already due.
    write_session(stored("rt-1", NOW + 121));
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    // Comparing the dumped text rather than the fields also pins the key order and that missing
    // pictures appear as null instead of being left out.
    EXPECT_EQ(
        status->to_json().dump(),
        R"({"signed_in":true,"email":"ana.souza@example.com","name":"Ana Souza","avatar_url":null,"avatar_data_url":null})");
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(AccountGrants, ASessionDueWithinTwoMinutesIsRenewedAndSaved) {
    // Exactly on the boundary, so the window includes 120 seconds.
    write_session(stored("rt-due", NOW + 120));
    // The name differs from the stored "Ana Souza", which shows that the status is built from the
    // renewed session and not from the old file.
    service().set_scenario({{"refresh_tokens", {"rt-due"}}, {"user_metadata", {{"full_name", "Ana S."}}}});
    auto status = account_status(state, env);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->name, "Ana S.");
    auto requests = service().requests("/auth/v1/token");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], Json({{"refresh_token", "rt-due"}}));

    auto saved = load_session(env);
    ASSERT_TRUE(saved);
    // The new refresh token must reach the file. The old one is used up, so keeping it would get
    // the next renewal rejected and sign the user out.
    EXPECT_NE(saved->refresh_token, "rt-due");
    EXPECT_NE(saved->access_token, "at-stored");
    EXPECT_EQ(saved->verified_at, static_cast<std::uint64_t>(NOW));
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // The file holds tokens, so nobody but its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountGrants, ARejectedRenewalRemovesTheSession) {
    // The log is shared by the tests in the process; without this an earlier line could satisfy
    // the check at the end.
    testing::clear_captured_log();
    // An expiry of NOW forces a renewal, and no scenario lists this token, so the service rejects
    // it.
    write_session(stored("rt-unknown", NOW));
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signed_in);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_TRUE(testing::log_holds(
        "Corvessa session no longer valid: 400 Bad Request: Invalid Refresh Token: Refresh Token Not Found"));
}

TEST_F(AccountGrants, ATransientFailureKeepsASessionVerifiedWithinThirtyDays) {
    service().set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    // The last ages that still count: 30 * DAY - 1 is 2'591'999 seconds since the last
    // verification.
    for (std::uint64_t age : {29 * DAY, 30 * DAY - 1}) {
        testing::clear_captured_log();
        write_session(stored("rt", NOW, NOW - age));
        auto status = account_status(state, env);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->signed_in) << age;
        EXPECT_TRUE(testing::log_holds(
            "Corvessa account check offline (503 Service Unavailable: Sign-in rejected); using the saved session"));
    }
    // At exactly 2'592'000 seconds the allowance is over. The user is shown as signed out, but the
    // file stays, unlike after a rejection.
    for (std::uint64_t age : {30 * DAY, 31 * DAY}) {
        testing::clear_captured_log();
        const StoredSession old = stored("rt", NOW, NOW - age);
        write_session(old);
        auto status = account_status(state, env);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->signed_in) << age;
        EXPECT_EQ(load_session(env), old);  // kept for the next try
        for (const auto& line : testing::captured_log()) EXPECT_EQ(line.find("Corvessa"), std::string::npos) << line;
    }
}

TEST_F(AccountGrants, AClockBefore1970KeepsTheSavedSessionOnATransientFailure) {
    service().set_scenario({{"token", {{"failure", "rate_limited"}}}});
    // The clock gives -5 while verified_at lies 8'640'000 seconds after 1970. Turned into an
    // unsigned number without care, -5 would become a huge time and make the session look far
    // older than thirty days.
    env.clock = [] { return std::int64_t{-5}; };
    write_session(stored("rt", 0, 100 * DAY));
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signed_in);
}

TEST_F(AccountGrants, ARenewalWhoseSaveFailsAnswersTheErrorAndKeepsThePreviousTokens) {
    const StoredSession old = stored("rt-save", NOW);
    write_session(old);
    service().set_scenario({{"refresh_tokens", {"rt-save"}}});
    // A file-size limit makes the write fail even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit applies to the whole process, so the old value is kept and put back before the
    // first assertion, which could otherwise leave the test early with the limit still in force.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit is lowered; the hard one stays, so an unprivileged process may raise the
    // soft limit again.
    rlimit tiny = previous;
    // A session takes more than 16 bytes, so the save fails part-way. With SIGXFSZ ignored the
    // write returns an error instead of ending the process.
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    auto status = account_status(state, env);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "File too large (os error 27)");
    // The failed write must not have touched the existing file, although the service was asked
    // once and the renewal itself went through.
    EXPECT_EQ(load_session(env), old);
    EXPECT_EQ(service().requests("/auth/v1/token").size(), 1u);
}

TEST_F(AccountGrants, UnreadableFilesAreSignedOutAndLeftAlone) {
    std::filesystem::create_directories(*env.config_dir);
    // Valid JSON, but without the user and verification fields of a session. Its long-past expiry
    // must not cause a renewal either.
    testing::write_text(session_file(), R"({"access_token":"a","refresh_token":"r","expires_at":1})");
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signed_in);
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    EXPECT_TRUE(service().requests().empty());

    // With no configuration folder, loading finds no session, while saving reports an error to the
    // caller.
    env.config_dir.reset();
    EXPECT_FALSE(load_session(env));
    auto saved = save_session(env, stored("x", 1));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Config dir unavailable: "));
}

TEST_F(AccountGrants, TheSaveNeverUsesAPlantedTemporaryFile) {
    std::filesystem::create_directories(*env.config_dir);
    // What an older build's fixed temporary name would have written through.
    const auto decoy = dir.path() / "decoy";
    testing::write_text(decoy, "untouched");
    std::filesystem::create_symlink(decoy, *env.config_dir / "vireth-account.json.tmp");
    write_session(stored("rt-secret", NOW));
    EXPECT_EQ(testing::read_text(decoy), "untouched");
    // Besides the session file only the planted link may remain, so a save has to clear away its
    // own temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(*env.config_dir)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "vireth-account.json" || name == "vireth-account.json.tmp") << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_session(env)->refresh_token, "rt-secret");
}

TEST_F(AccountGrants, SignOutTellsTheServiceAndRemovesTheFile) {
    write_session(stored("rt", NOW + 9999));
    sign_out(state, env);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    auto requests = service().requests("/auth/v1/logout");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // The stored access token goes along as it is, without a renewal first.
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer at-stored");
    EXPECT_EQ(requests[0]["headers"]["apikey"], fake::TEST_CLIENT_KEY);

    sign_out(state, env);  // nothing to sign out: no request
    EXPECT_EQ(service().requests("/auth/v1/logout").size(), 1u);
}

TEST_F(AccountGrants, SignOutWithoutTheServiceStillRemovesTheFile) {
    write_session(stored("rt", NOW + 9999));
    // Nothing normally listens on port 1, so the connection is refused at once; the second half
    // covers a service that accepts but answers too late.
    env.service.base_url = "http://127.0.0.1:1";
    sign_out(state, env);
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    write_session(stored("rt", NOW + 9999));
    env.service.base_url = service().base_url();
    env.timings.request_timeout = 300ms;
    // The 300 ms time-out ends the call before the 500 arrives; signing out locally must not
    // depend on the answer.
    service().set_scenario({{"logout", {{"delay_ms", 5000}, {"status", 500}}}});
    sign_out(state, env);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

}  // namespace
}  // namespace quon_lumora::account
