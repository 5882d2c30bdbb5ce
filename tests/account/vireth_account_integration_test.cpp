// The account module against the fake account service and picture host on
// loopback, with real session files in a temporary configuration folder.
#include "account/browser_sign_in.hpp"
#include "account/callback_server.hpp"
#include "account/session_store.hpp"
#include "account/token_grants.hpp"
#include "account/vireth_account.hpp"

#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "support/account_fake.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netdb.h>
#include <unistd.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quon_lumora::account {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::account_fake::AccountFake;
namespace fake = testing::account_fake;

// Fixed time in seconds since 1970 that env.clock returns, so expiry boundaries can be tested to
// the second.
constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::uint64_t DAY = 86'400;

// Fixture that runs the account module against a local fake service. The real calls to the browser
// and the main window are replaced by lambdas that record into opened and focused under the mutex,
// because sign_in runs on another thread. Tests change env before they start a sign-in, since the
// worker reads it without a lock.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set here; the folder does not exist yet, so tests that write into it
        // directly create it first.
        env.config_dir = dir.path() / "config" / "ai.quon.lumora";
        env.service = {service.base_url(), std::string(fake::TEST_CLIENT_KEY)};
        // The clock stands still, yet the sign-in limit still runs out in the tests below, so that
        // limit is not measured with this clock.
        env.clock = [] { return NOW; };
        // A test that fails half-way still ends its sign-in soon.
        env.timings.sign_in_limit = 20s;
        // Stands in for the browser: it reports success and stores the address, and the test then
        // plays the browser itself with that address.
        env.open_url = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
            changed.notify_all();
            return Status{};
        };
        env.focus_main_window = [this] {
            std::lock_guard lock(mutex);
            ++focused;
        };
    }

    std::filesystem::path session_file() const { return *env.config_dir / "vireth-account.json"; }

    // Builds a complete session whose tokens and name differ from what a grant returns, so tests
    // can tell stored data from renewed data. By default it was verified just now, which puts it
    // well within the offline allowance.
    StoredSession stored(std::string refresh, std::uint64_t expires_at, std::uint64_t verified_at = NOW) {
        StoredSession s;
        s.access_token = "at-stored";
        s.refresh_token = std::move(refresh);
        s.expires_at = expires_at;
        s.user_id = "user-1";
        s.email = "ana.souza@example.com";
        s.name = "Ana Souza";
        s.verified_at = verified_at;
        return s;
    }

    // Saves through the module's own save_session, so the folder and the file mode come from the
    // code under test.
    void write_session(const StoredSession& s) { ASSERT_TRUE(save_session(env, s)); }

    // The URL the n-th sign-in handed to the browser.
    std::string wait_opened(std::size_t index) {
        std::unique_lock lock(mutex);
        // The predicate looks at the list and not at the notification, so an address that arrived
        // before this call is found too. After 20 seconds without one the result is an empty
        // string.
        if (!changed.wait_for(lock, 20s, [&] { return opened.size() > index; })) return {};
        return opened[index];
    }

    // sign_in blocks until the browser comes back, so it runs on its own thread. The launch policy
    // matters: a deferred task would not start until the test asked for its result, and
    // wait_opened would wait in vain.
    std::future<Result<AccountStatus>> start_sign_in() {
        return std::async(std::launch::async, [this] { return sign_in(state, env); });
    }

    // Waits 30 seconds, longer than the default sign-in limit of 20, so a forgotten sign-in shows
    // up as its own expiry error and not as this one. A result can be taken once per started run.
    static Result<AccountStatus> finish(std::future<Result<AccountStatus>>& run) {
        if (run.wait_for(30s) != std::future_status::ready) return fail("the sign-in did not end");
        return run.get();
    }

    TempDir dir{"ql-account"};
    AccountFake service;
    AccountEnv env;
    VirethAccountState state;
    std::mutex mutex;
    std::condition_variable changed;
    // Grows by one address for each browser opening and is not cleared within a test, so the
    // second sign-in of a test is found at index 1.
    std::vector<std::string> opened;
    int focused = 0;
};

// --- token grants ----------------------------------------------------------------

TEST_F(AccountTest, GrantFailuresAreRejectedOrTransientWithTheirTexts) {
    // One scripted failure with the kind and the exact text that token_grant has to make of it.
    struct Case {
        const char* failure;
        GrantErrorKind kind;
        const char* text;
    };
    // Rejected means that the service refused the credentials and Transient that a later try may
    // work. A 429 is therefore Transient although it is a 4xx status like 400 and 401.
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
        const std::string token = "seed-" + std::to_string(n++);
        service.set_scenario({{"refresh_tokens", {token}}, {"token", {{"failure", c.failure}}}});
        auto result = token_grant(env, "refresh_token", Json{{"refresh_token", token}});
        // The failure name is printed because the loop would otherwise not say which case went
        // wrong.
        ASSERT_FALSE(result) << c.failure;
        EXPECT_EQ(result.error().kind, c.kind) << c.failure;
        EXPECT_EQ(result.error().text, c.text);
    }
}

TEST_F(AccountTest, GrantSendsKeyAndJsonAndReadsTheExpiry) {
    // Both tokens are registered, but only "a" is spent here; the second scenario registers "b"
    // again for its own grant.
    service.set_scenario({{"refresh_tokens", {"a", "b"}}, {"token", {{"failure", "fractional_expires_at"}}}});
    auto fractional = token_grant(env, "refresh_token", Json{{"refresh_token", "a"}});
    ASSERT_TRUE(fractional) << fractional.error().text;
    EXPECT_EQ(fractional->expires_at, static_cast<std::uint64_t>(NOW) + 1800);

    service.set_scenario({{"refresh_tokens", {"b"}}, {"token", {{"failure", "no_expiry"}}}});
    auto none = token_grant(env, "refresh_token", Json{{"refresh_token", "b"}});
    ASSERT_TRUE(none) << none.error().text;
    // 3600 seconds is the default lifetime when the reply names none.
    EXPECT_EQ(none->expires_at, static_cast<std::uint64_t>(NOW) + 3600);
    EXPECT_EQ(none->email, "ana.souza@example.com");
    EXPECT_EQ(none->verified_at, static_cast<std::uint64_t>(NOW));

    auto requests = service.requests("/auth/v1/token");
    // Both grants are still in the log, as setting a new scenario does not empty it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["query"]["grant_type"], "refresh_token");
    EXPECT_EQ(requests[0]["headers"]["apikey"], fake::TEST_CLIENT_KEY);
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["body"], Json({{"refresh_token", "a"}}));
}

TEST_F(AccountTest, RefreshTokensAreSingleUse) {
    service.set_scenario({{"refresh_tokens", {"once"}}});
    ASSERT_TRUE(token_grant(env, "refresh_token", Json{{"refresh_token", "once"}}));
    auto again = token_grant(env, "refresh_token", Json{{"refresh_token", "once"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, GrantErrorKind::Rejected);
    // The second try gets the text for a used token, which differs from the "Not Found" text for a
    // token the service never knew.
    EXPECT_EQ(again.error().text, "400 Bad Request: Invalid Refresh Token: Already Used");
}

TEST_F(AccountTest, AServiceSlowerThanTheTimeOutIsTransient) {
    // Shortened so that the test ends after about 300 ms instead of waiting out the 5-second
    // delay.
    env.timings.request_timeout = 300ms;
    service.set_scenario({{"refresh_tokens", {"slow"}}, {"token", {{"delay_ms", 5000}}}});
    auto result = token_grant(env, "refresh_token", Json{{"refresh_token", "slow"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GrantErrorKind::Transient);
    EXPECT_FALSE(result.error().text.empty());
}

// --- status ------------------------------------------------------------------

TEST_F(AccountTest, AFreshSessionIsAnsweredWithoutARequest) {
    // 121 seconds left is the smallest whole number that needs no renewal.
    write_session(stored("rt-1", NOW + 121));
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_json().dump(),
              R"({"signed_in":true,"email":"ana.souza@example.com","name":"Ana Souza","avatar_url":null,"avatar_data_url":null})");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountTest, ASessionDueWithinTwoMinutesIsRenewedAndSaved) {
    // With 120 seconds left the session is already due, so the status call has to renew it before
    // answering.
    write_session(stored("rt-due", NOW + 120));
    service.set_scenario({{"refresh_tokens", {"rt-due"}}, {"user_metadata", {{"full_name", "Ana S."}}}});
    auto status = account_status(state, env);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->name, "Ana S.");
    auto requests = service.requests("/auth/v1/token");
    ASSERT_EQ(requests.size(), 1u);
    // The renewal sends the token from the file and nothing else in the body.
    EXPECT_EQ(requests[0]["body"], Json({{"refresh_token", "rt-due"}}));

    auto saved = load_session(env);
    ASSERT_TRUE(saved);
    // Both tokens are replaced in the file. The service takes each refresh token once, so a status
    // answered from the new session without saving it would lose the sign-in at the next renewal.
    EXPECT_NE(saved->refresh_token, "rt-due");
    EXPECT_NE(saved->access_token, "at-stored");
    EXPECT_EQ(saved->verified_at, static_cast<std::uint64_t>(NOW));
    struct stat st{};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountTest, ARejectedRenewalRemovesTheSession) {
    testing::clear_captured_log();
    // The session is due now and its token is unknown to the service, which leads to a rejection
    // rather than a transient error.
    write_session(stored("rt-unknown", NOW));
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signed_in);
    // A rejected token cannot work later, so the file goes; after a transient failure it stays.
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    bool logged = false;
    for (const auto& line : testing::captured_log()) {
        logged |= line.find("Corvessa session no longer valid: 400 Bad Request: Invalid Refresh Token: Refresh Token "
                            "Not Found") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(AccountTest, ATransientFailureKeepsASessionVerifiedWithinThirtyDays) {
    service.set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    // Both ages are inside the allowance, the second by a single second.
    for (std::uint64_t age : {29 * DAY, 30 * DAY - 1}) {
        testing::clear_captured_log();
        write_session(stored("rt", NOW, NOW - age));
        auto status = account_status(state, env);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->signed_in) << age;
        bool logged = false;
        for (const auto& line : testing::captured_log()) {
            logged |= line.find("Corvessa account check offline (503 Service Unavailable: Sign-in rejected); using the "
                                "saved session") != std::string::npos;
        }
        EXPECT_TRUE(logged);
    }
    // From 30 * DAY on, the saved session no longer counts as signed in. It is not deleted,
    // because the service has not refused it and a later renewal may succeed.
    for (std::uint64_t age : {30 * DAY, 31 * DAY}) {
        testing::clear_captured_log();
        const StoredSession old = stored("rt", NOW, NOW - age);
        write_session(old);
        auto status = account_status(state, env);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->signed_in) << age;
        EXPECT_EQ(load_session(env), old);  // kept for the next try
        // Nothing naming the service may be logged here; in particular the line about using the
        // saved session would be untrue.
        for (const auto& line : testing::captured_log()) EXPECT_EQ(line.find("Corvessa"), std::string::npos) << line;
    }
}

TEST_F(AccountTest, AClockBefore1970KeepsTheSavedSessionOnATransientFailure) {
    service.set_scenario({{"token", {{"failure", "rate_limited"}}}});
    // A clock five seconds before 1970 makes the difference to verified_at negative; it has to
    // count as recent and must not wrap round to a huge unsigned age.
    env.clock = [] { return std::int64_t{-5}; };
    write_session(stored("rt", 0, 100 * DAY));
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signed_in);
}

TEST_F(AccountTest, ARenewalWhoseSaveFailsAnswersTheErrorAndKeepsThePreviousTokens) {
    const StoredSession old = stored("rt-save", NOW);
    // Written before the limit is lowered, so a complete earlier file exists that the failed save
    // could damage.
    write_session(old);
    service.set_scenario({{"refresh_tokens", {"rt-save"}}});
    // A file-size limit makes the write fail even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit tiny = previous;
    // 16 bytes are too few for any session file. Only the soft limit changes, which can be raised
    // again afterwards without privileges.
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // Nothing but this call runs under the tiny limit; the old limit is back before any assertion
    // can end the test.
    auto status = account_status(state, env);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ASSERT_FALSE(status);
    // Error 27 is EFBIG on Linux, so the failure really came from the size limit and not from some
    // other step.
    EXPECT_EQ(status.error(), "File too large (os error 27)");
    // The comparison covers the whole session, so neither a truncated file nor a mixture of old
    // and new fields would pass.
    EXPECT_EQ(load_session(env), old);
    EXPECT_EQ(service.requests("/auth/v1/token").size(), 1u);
}

TEST_F(AccountTest, UnreadableFilesAreSignedOutAndLeftAlone) {
    std::filesystem::create_directories(*env.config_dir);
    // The user fields and verified_at are missing, so this does not load as a session although it
    // is valid JSON.
    testing::write_text(session_file(), R"({"access_token":"a","refresh_token":"r","expires_at":1})");
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signed_in);
    // The file is left in place: only a rejection by the service or a sign-out removes a session.
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    EXPECT_TRUE(service.requests().empty());

    // An empty config_dir stands for a system without a configuration folder.
    env.config_dir.reset();
    EXPECT_FALSE(load_session(env));
    auto saved = save_session(env, stored("x", 1));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Config dir unavailable: "));
}

TEST_F(AccountTest, TheSaveNeverUsesAPlantedTemporaryFile) {
    std::filesystem::create_directories(*env.config_dir);
    // What an older build's fixed temporary name would have written through.
    const auto decoy = dir.path() / "decoy";
    testing::write_text(decoy, "untouched");
    // A save that opened this fixed name would follow the link and overwrite the decoy with the
    // tokens.
    std::filesystem::create_symlink(decoy, *env.config_dir / "vireth-account.json.tmp");
    write_session(stored("rt-secret", NOW));
    EXPECT_EQ(testing::read_text(decoy), "untouched");
    // Any other name would be a temporary file that the save left behind.
    for (const auto& entry : std::filesystem::directory_iterator(*env.config_dir)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "vireth-account.json" || name == "vireth-account.json.tmp") << name;
    }
    struct stat st{};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // The mode must also be right on a newly created file, not just on one that replaces an
    // earlier session.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_session(env)->refresh_token, "rt-secret");
}

// --- the picture -------------------------------------------------------------

class AvatarTest : public AccountTest {
protected:
    // The base set-up has to run first, as it fills env; afterwards loopback pictures are allowed,
    // because the fake picture host runs on this machine.
    void SetUp() override {
        AccountTest::SetUp();
        env.avatars_from_loopback = true;
    }
    std::string picture(const std::string& path) const { return pictures.base_url() + path; }
    // A second fake with its own request log, so tests can tell picture downloads from calls to
    // the account service.
    AccountFake pictures{AccountFake::Role::Avatar};
};

TEST_F(AvatarTest, ContentTypeAndSizeRules) {
    // Each path breaks one rule or sits on its edge, and the paths that should work are asked for
    // separately below.
    pictures.set_scenario({{"pictures",
                            {{"/png", {{"content_type", "image/png ; charset=binary"}, {"body_b64", "AAEC"}}},
                             {"/upper", {{"content_type", "IMAGE/PNG"}}},
                             {"/text", {{"content_type", "text/plain"}}},
                             {"/none", {{"content_type", nullptr}}},
                             {"/empty", {{"size", 0}}},
                             {"/at-cap", {{"content_type", "image/jpeg"}, {"size", avatar_max_bytes}}},
                             {"/past-cap", {{"size", avatar_max_bytes + 1}}},
                             {"/missing", {{"status", 404}}}}}});
    // The parameter and the space before the semicolon are dropped from the type; the body goes
    // into the data URL unchanged.
    EXPECT_EQ(fetch_avatar_data_url(env, picture("/png")), "data:image/png;base64,AAEC");
    // The type check is case-sensitive, so IMAGE/PNG fails like text/plain or no type. An empty
    // body, one byte past the cap and an error status fail too; /absent is not in the scenario at
    // all.
    for (const char* path : {"/upper", "/text", "/none", "/empty", "/past-cap", "/missing", "/absent"}) {
        EXPECT_FALSE(fetch_avatar_data_url(env, picture(path))) << path;
    }
    auto at_cap = fetch_avatar_data_url(env, picture("/at-cap"));
    ASSERT_TRUE(at_cap);
    EXPECT_TRUE(at_cap->starts_with("data:image/jpeg;base64,"));
    // Skips the prefix "data:image/jpeg;base64,", which has 23 characters: 5 for "data:", 10 for
    // the type and 8 for the rest.
    auto decoded = encoding::base64_decode(std::string_view(*at_cap).substr(23));
    ASSERT_TRUE(decoded);
    // A picture of exactly the maximum size is accepted, and whole; the limit is inclusive.
    EXPECT_EQ(decoded->size(), avatar_max_bytes);
}

TEST_F(AvatarTest, TheLargerPictureIsTriedFirstThenTheStoredOne) {
    // An address ending in =s96-c is first asked for as =s256-c. The host has only the small size
    // for /a and only the large one for /b, so /a needs the second try and /b must stop after the
    // first.
    pictures.set_scenario({{"pictures", {{"/a=s96-c", {{"size", 4}}}, {"/b=s256-c", {{"size", 5}}}}}});
    StoredSession s = stored("rt", NOW + 9999);
    s.avatar_url = picture("/a=s96-c");
    EXPECT_TRUE(with_avatar(env, s, std::nullopt).avatar_data_url);
    s.avatar_url = picture("/b=s96-c");
    EXPECT_TRUE(with_avatar(env, s, std::nullopt).avatar_data_url);
    s.avatar_url = picture("/plain");
    EXPECT_FALSE(with_avatar(env, s, std::nullopt).avatar_data_url);
    std::vector<std::string> paths;
    for (const auto& r : pictures.requests()) paths.push_back(r["path"]);
    // /plain appears twice because it has no size suffix to replace: both tries use the same
    // address, and both fail.
    EXPECT_EQ(paths, (std::vector<std::string>{"/a=s256-c", "/a=s96-c", "/b=s256-c", "/plain", "/plain"}));
}

TEST_F(AvatarTest, AnUnchangedPictureIsNotDownloadedAgain) {
    StoredSession previous = stored("rt", NOW);
    previous.avatar_url = picture("/p");
    previous.avatar_data_url = "data:image/png;base64,AAAA";
    StoredSession next = previous;
    // With the picture removed from the new session, the result can only get it from the previous
    // one, whose address is the same.
    next.avatar_data_url.reset();
    EXPECT_EQ(with_avatar(env, next, previous).avatar_data_url, previous.avatar_data_url);
    EXPECT_TRUE(pictures.requests().empty());
}

TEST_F(AvatarTest, OnlyHttpsPicturesOfOtherHostsAreFetched) {
    // Turns off the exception that the fixture's set-up makes for the local picture host.
    env.avatars_from_loopback = false;
    // The picture does exist, so the plain http address would deliver it if it were fetched.
    pictures.set_scenario({{"pictures", {{"/p", {{"size", 4}}}}}});
    StoredSession s = stored("rt", NOW + 9999);
    // The first address fails for its scheme; the other two use https but name this machine, once
    // by number and once by name.
    for (const std::string& url : {picture("/p"), "https://127.0.0.1:" + std::to_string(pictures.port()) + "/p",
                                   "https://localhost:" + std::to_string(pictures.port()) + "/p"}) {
        s.avatar_url = url;
        EXPECT_FALSE(with_avatar(env, s, std::nullopt).avatar_data_url) << url;
    }
    EXPECT_TRUE(pictures.requests().empty());
}

// A name that resolves to this machine passes the URL check; the socket
// check still refuses it.
TEST_F(AvatarTest, ANameForThisMachineIsRefusedAtTheSocket) {
    // Zero-filled, and gethostname gets one byte less than the size, so the name is terminated
    // even when it is cut off.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    // Restricts the answer to IPv4, which the cast to sockaddr_in below relies on.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) GTEST_SKIP() << "the host name does not resolve";
    const bool loopback =
        (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    ::freeaddrinfo(found);
    // The test needs a name that looks foreign but leads to loopback; "localhost" is already
    // refused by its name.
    if (!loopback || std::string_view(name) == "localhost") GTEST_SKIP() << "the host name is not a loopback alias";

    pictures.set_scenario({{"pictures", {{"/p", {{"size", 4}}}}}});
    // Calls the HTTP client directly, because with_avatar would turn the plain http address away
    // before any socket is opened.
    http::Request request;
    request.url = "http://" + std::string(name) + ":" + std::to_string(pictures.port()) + "/p";
    request.refuse_local = true;
    auto refused = http::perform(request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(pictures.requests().empty());
    // The same request without the flag succeeds, which proves that the refusal came from the flag
    // and not from an unreachable host.
    request.refuse_local = false;
    auto allowed = http::perform(request);
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_EQ(allowed->status, 200);
}

TEST_F(AvatarTest, AFreshSessionGetsItsMissingPictureOnce) {
    pictures.set_scenario({{"pictures", {{"/p", {{"size", 4}}}}}});
    StoredSession without = stored("rt", NOW + 9999);
    // This path is not in the scenario, so the download fails. The status is still answered, just
    // without a picture, and the file stays as it was.
    without.avatar_url = picture("/missing");
    write_session(without);
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->avatar_data_url);
    EXPECT_EQ(load_session(env), without);

    without.avatar_url = picture("/p");
    write_session(without);
    status = account_status(state, env);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->avatar_data_url);
    // The downloaded picture is saved along with the session, so the next status call can take it
    // from the file.
    EXPECT_EQ(load_session(env)->avatar_data_url, status->avatar_data_url);
    // The count is taken after the successful download; one more status call must not add to it.
    const auto before = pictures.requests().size();
    ASSERT_TRUE(account_status(state, env));
    EXPECT_EQ(pictures.requests().size(), before);
    // The session has 9999 seconds left, so fetching a picture does not lead to a token renewal.
    EXPECT_TRUE(service.requests().empty());
}

// --- sign-out ------------------------------------------------------------------

TEST_F(AccountTest, SignOutTellsTheServiceAndRemovesTheFile) {
    // The session is fresh, and the stored access token is what the service receives for the
    // logout.
    write_session(stored("rt", NOW + 9999));
    sign_out(state, env);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    auto requests = service.requests("/auth/v1/logout");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer at-stored");
    EXPECT_EQ(requests[0]["headers"]["apikey"], fake::TEST_CLIENT_KEY);

    sign_out(state, env);  // nothing to sign out: no request
    EXPECT_EQ(service.requests("/auth/v1/logout").size(), 1u);
}

TEST_F(AccountTest, SignOutWithoutTheServiceStillRemovesTheFile) {
    write_session(stored("rt", NOW + 9999));
    // Port 1 normally has no listener, so the call fails quickly and the file must go all the
    // same.
    env.service.base_url = "http://127.0.0.1:1";
    sign_out(state, env);
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    write_session(stored("rt", NOW + 9999));
    // Points back to the running fake, this time to test a service that is reached but stays
    // silent past the time-out.
    env.service.base_url = service.base_url();
    env.timings.request_timeout = 300ms;
    service.set_scenario({{"logout", {{"delay_ms", 5000}, {"status", 500}}}});
    sign_out(state, env);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// --- browser sign-in ------------------------------------------------------------

TEST_F(AccountTest, SignInThroughTheBrowserSavesTheSession) {
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    // The redirect target is the percent-encoded loopback address; its port is left out of the
    // comparison because it changes from one sign-in to the next.
    ASSERT_TRUE(url.starts_with(service.base_url() + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A"))
        << url;
    // Plays the browser: it follows the redirect to the callback server and returns the page shown
    // there.
    auto visit = fake::follow_authorize(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_EQ(visit->status, 200);
    EXPECT_NE(visit->body.find("Login concluído"), std::string::npos);
    auto status = finish(run);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->to_json().dump(),
              R"({"signed_in":true,"email":"ana.souza@example.com","name":"Ana Souza","avatar_url":null,"avatar_data_url":null})");
    // Read without the lock, which is fine after finish: the worker has ended and its result has
    // been taken.
    EXPECT_EQ(focused, 1);

    // The code went back with the verifier whose challenge the browser carried.
    auto authorize = service.requests("/auth/v1/authorize");
    auto token = service.requests("/auth/v1/token");
    ASSERT_EQ(authorize.size(), 1u);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["query"]["grant_type"], "pkce");
    // Deriving the challenge from the verifier in the exchange must give the value sent at the
    // start. That is the PKCE check, which ties the code to the sign-in that asked for it.
    EXPECT_EQ(pkce_challenge(token[0]["body"]["code_verifier"].get<std::string>()), authorize[0]["query"]["code_challenge"]);
    EXPECT_NE(visit->callback_url.find("code=" + token[0]["body"]["auth_code"].get<std::string>()), std::string::npos);

    auto saved = load_session(env);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->user_id, "user-1");
    // The callback port is closed once the sign-in is over, so a later connection finds no
    // listener.
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(url)));
}

TEST_F(AccountTest, CancelEndsAWaitingSignInAndIsNotRemembered) {
    state.cancel_waiting_sign_ins();  // nobody waits: no effect now or later
    auto first = start_sign_in();
    // Waiting for the address comes before the cancel: a cancel with nobody waiting has no effect,
    // so an early one would leave the sign-in running until its limit.
    const std::string url = wait_opened(0);
    ASSERT_FALSE(url.empty());
    state.cancel_waiting_sign_ins();
    auto result = finish(first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(url)));
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    // The next sign-in must succeed normally; neither of the two cancels above may carry over to
    // it.
    auto second = start_sign_in();
    ASSERT_TRUE(fake::follow_authorize(wait_opened(1)));
    EXPECT_TRUE(finish(second));
}

TEST_F(AccountTest, ASecondSignInCancelsTheFirst) {
    auto first = start_sign_in();
    const std::string first_url = wait_opened(0);
    // The first sign-in has to be under way before the second starts, or it would not be certain
    // which one gets cancelled.
    ASSERT_FALSE(first_url.empty());
    auto second = start_sign_in();
    auto first_result = finish(first);
    ASSERT_FALSE(first_result);
    EXPECT_EQ(first_result.error(), "cancelled");
    const std::string second_url = wait_opened(1);
    // Each sign-in has its own port, so a late callback meant for the cancelled one cannot reach
    // the second.
    EXPECT_NE(fake::callback_port(first_url), fake::callback_port(second_url));
    ASSERT_TRUE(fake::follow_authorize(second_url));
    EXPECT_TRUE(finish(second));
}

TEST_F(AccountTest, NoCallbackWithinTheLimitExpires) {
    // Replaces the fixture's 20 seconds, and is set before the worker starts because the worker
    // reads env.
    env.timings.sign_in_limit = 300ms;
    auto run = start_sign_in();
    const std::string url = wait_opened(0);
    auto result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "O login expirou. Tente de novo.");
    EXPECT_FALSE(fake::port_accepts(fake::callback_port(url)));
}

TEST_F(AccountTest, AnIdleLocalConnectionCannotHoldTheSignIn) {
    // The connection below sends nothing, so the server gives up on it after 200 ms, well within
    // the sign-in limit.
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
TEST_F(AccountTest, IdleLocalConnectionsDoNotDelayTheCallback) {
    // The read limit is long on purpose: if the callback had to wait for even one silent client,
    // the 5-second check below would fail.
    env.timings.callback_read_timeout = 10s;
    env.timings.sign_in_limit = 60s;
    std::size_t index = 0;
    for (int idle_count : {20, 150}) {
        SCOPED_TRACE(idle_count);
        auto run = start_sign_in();
        // The index runs on across both rounds, since opened still holds the address of the first.
        const std::string url = wait_opened(index++);
        ASSERT_FALSE(url.empty());
        std::vector<posix::UniqueFd> idle;
        for (int i = 0; i < idle_count; ++i) {
            auto connection = fake::idle_connection(fake::callback_port(url));
            ASSERT_TRUE(connection) << connection.error();
            // The vector owns the sockets and keeps them open until the round ends; a closed one
            // would no longer be a silent client.
            idle.push_back(std::move(*connection));
        }
        const auto started = std::chrono::steady_clock::now();
        auto visit = fake::follow_authorize(url);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(visit) << visit.error();
        EXPECT_EQ(visit->status, 200);
        EXPECT_NE(visit->body.find("Login concluído"), std::string::npos);
        // Half of one read limit: generous for a slow machine, but too short for the callback to
        // have waited behind an idle connection.
        EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(finish(run));
    }
}

TEST_F(AccountTest, ABrowserErrorOrAFailedExchangeWritesNothing) {
    service.set_scenario({{"authorize", {{"error", "access_denied"}, {"error_description", "User denied access"}}}});
    auto run = start_sign_in();
    auto visit = fake::follow_authorize(wait_opened(0));
    ASSERT_TRUE(visit);
    EXPECT_NE(visit->body.find("Não foi possível entrar"), std::string::npos);
    auto result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "User denied access");
    // The main window is brought forward after a successful sign-in, not after a refused one.
    EXPECT_EQ(focused, 0);

    // The new scenario has no authorize error, so the browser brings back a code and the failure
    // moves to the token exchange.
    service.set_scenario({{"token", {{"failure", "unavailable_html"}}}});
    run = start_sign_in();
    ASSERT_TRUE(fake::follow_authorize(wait_opened(1)));
    result = finish(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "503 Service Unavailable: Sign-in rejected");
    // Checked after both attempts, so it covers the refused authorization as well as the failed
    // exchange.
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(AccountTest, ABrowserThatCannotOpenEndsTheSignInAtOnceWithItsAddress) {
    // Declared before the future, so it outlives the worker that writes to it through the
    // reference; it is read after finish has returned.
    std::string tried;
    // Replaces the fixture's recorder, so opened stays empty here and the address has to be taken
    // from tried.
    env.open_url = [&tried](const std::string& url) -> Status {
        tried = url;
        return fail("xdg-open exited with status 3");
    };
    auto run = start_sign_in();
    auto result = finish(run);
    ASSERT_FALSE(result);
    ASSERT_TRUE(tried.starts_with(service.base_url() + "/auth/v1/authorize?provider=google&redirect_to=")) << tried;
    // The message ends with the full address, so the user can still copy it into a browser by
    // hand.
    EXPECT_EQ(result.error(),
              "Could not open the browser: xdg-open exited with status 3. Open this address to sign in: " + tried);
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// Requests written straight to the callback socket, byte for byte.
TEST_F(AccountTest, CallbackRequestsOnTheRawSocket) {
    // One raw request together with what it must do to the waiting sign-in.
    struct Case {
        std::string request;
        bool ends_wait;        // false: 404 and the wait goes on
        std::string ends_with; // the sign-in's error text when it ends
    };
    // The path must match exactly, so a trailing slash gives 404. An empty or missing code counts
    // as cancelled. The description wins over the error code even when it is empty; plus signs and
    // %20 become spaces, and a lone percent sign stays as it is.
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
            // Compared in full, so the status line, the headers and the empty body are all fixed.
            EXPECT_EQ(*answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // The 404 does not end the sign-in, so it is cancelled here; otherwise finish would
            // wait until the limit runs out.
            state.cancel_waiting_sign_ins();
            auto result = finish(run);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "cancelled");
            continue;
        }
        const bool with_code = c.request.find("code=abc") != std::string::npos;
        // The page depends only on whether a code arrived. With code=abc% the browser sees the
        // success page although the exchange then fails with 404.
        EXPECT_NE(answer->find(with_code ? "Login concluído" : "Não foi possível entrar"), std::string::npos);
        auto result = finish(run);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.ends_with);
    }
    auto token = service.requests("/auth/v1/token");
    // Of all the cases only the one with a code may reach the token endpoint.
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["body"]["auth_code"], "abc%");
}

TEST_F(AccountTest, APostOrACodeWithAnErrorStillSignsIn) {
    std::size_t index = 0;
    // The braces mark where the code goes. The first form shows that POST is accepted like GET,
    // the second that a code counts even when an error stands beside it.
    for (const char* form : {"POST /vireth/auth/callback?code={} HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                             "GET /vireth/auth/callback?error=x&code={} HTTP/1.1\r\n\r\n"}) {
        auto run = start_sign_in();
        const std::string url = wait_opened(index++);
        // The service's redirect names the code; the "browser" then sends its own request.
        auto location = fake::authorize_redirect(url);
        ASSERT_TRUE(location) << location.error();
        // Takes everything after "code=", five characters, to the end of the address.
        const std::string code = location->substr(location->find("code=") + 5);
        std::string request(form);
        // Replaces the two characters of the placeholder with the code just issued.
        request.replace(request.find("{}"), 2, code);
        auto answer = fake::raw_exchange(fake::callback_port(url), request);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find("Login concluído"), std::string::npos);
        EXPECT_TRUE(finish(run));
    }
}

}  // namespace
}  // namespace quon_lumora::account
