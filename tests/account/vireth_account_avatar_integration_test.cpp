// The profile picture against a fake picture host on loopback: what is
// fetched, in which order, and what counts as a picture.
#include "account/session_store.hpp"
#include "account/token_grants.hpp"
#include "account/vireth_account.hpp"
#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "support/account_fake.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

namespace quon_lumora::account {
namespace {

using testing::account_fake::AccountFake;
using testing::account_fake::AccountServiceTest;

// The service and a picture host, each shared by the suite's tests.
class AccountPicture : public AccountServiceTest {
protected:
    static void SetUpTestSuite() {
        AccountServiceTest::SetUpTestSuite();
        pictures_ = std::make_unique<AccountFake>(AccountFake::Role::Avatar);
    }
    static void TearDownTestSuite() {
        pictures_.reset();
        AccountServiceTest::TearDownTestSuite();
    }
    void SetUp() override {
        AccountServiceTest::SetUp();
        // The host outlives each test, so scenarios and recorded requests are cleared here;
        // several tests assert that no request arrived.
        pictures.reset();
        // The fake host listens on loopback, which the fetch refuses unless this is set.
        env.avatars_from_loopback = true;
    }
    std::string picture(const std::string& path) const { return pictures.base_url() + path; }

    static std::unique_ptr<AccountFake> pictures_;
    // Bound when gtest constructs the fixture for each test, which is after SetUpTestSuite has
    // filled the pointer.
    AccountFake& pictures = *pictures_;
};

std::unique_ptr<AccountFake> AccountPicture::pictures_;

TEST_F(AccountPicture, ContentTypeAndSizeRules) {
    pictures.set_scenario({{"pictures",
                            {{"/png", {{"content_type", "image/png ; charset=binary"}, {"body_b64", "AAEC"}}},
                             {"/upper", {{"content_type", "IMAGE/PNG"}}},
                             {"/text", {{"content_type", "text/plain"}}},
                             {"/none", {{"content_type", nullptr}}},
                             {"/empty", {{"size", 0}}},
                             {"/at-cap", {{"content_type", "image/jpeg"}, {"size", avatar_max_bytes}}},
                             {"/past-cap", {{"size", avatar_max_bytes + 1}}},
                             {"/missing", {{"status", 404}}}}}});
    // The parameter after the semicolon and the space before it are dropped from the type; AAEC is
    // the bytes 0, 1, 2.
    EXPECT_EQ(fetch_avatar_data_url(env, picture("/png")), "data:image/png;base64,AAEC");
    // "/upper" shows that the type is matched case-sensitively, "/past-cap" is one byte too long,
    // and "/absent" is not in the scenario at all.
    for (const char* path : {"/upper", "/text", "/none", "/empty", "/past-cap", "/missing", "/absent"}) {
        EXPECT_FALSE(fetch_avatar_data_url(env, picture(path))) << path;
    }
    auto at_cap = fetch_avatar_data_url(env, picture("/at-cap"));
    ASSERT_TRUE(at_cap);
    EXPECT_TRUE(at_cap->starts_with("data:image/jpeg;base64,"));
    // 23 is the length of "data:image/jpeg;base64,": 5 for "data:", 10 for the type and 8 for
    // ";base64,".
    auto decoded = encoding::base64_decode(std::string_view(*at_cap).substr(23));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), avatar_max_bytes);
}

TEST_F(AccountPicture, TheLargerPictureIsTriedFirstThenTheStoredOne) {
    // Of "/a" only the stored size exists, which forces the fallback; of "/b" only the larger one
    // exists, so the first try succeeds.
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
    // "/a" misses at 256 and falls back to 96, while "/b" stops at its first hit. "/plain" has no
    // size suffix to enlarge, so both tries ask for the same path.
    EXPECT_EQ(paths, (std::vector<std::string>{"/a=s256-c", "/a=s96-c", "/b=s256-c", "/plain", "/plain"}));
}

// The same URL in both sessions lets the previous picture data be carried over without a request.
TEST_F(AccountPicture, AnUnchangedPictureIsNotDownloadedAgain) {
    StoredSession previous = stored("rt", NOW);
    previous.avatar_url = picture("/p");
    previous.avatar_data_url = "data:image/png;base64,AAAA";
    StoredSession next = previous;
    next.avatar_data_url.reset();
    EXPECT_EQ(with_avatar(env, next, previous).avatar_data_url, previous.avatar_data_url);
    EXPECT_TRUE(pictures.requests().empty());
}

// With the loopback exception off, plain http is refused, and so are https URLs that name this
// machine by address or as localhost.
TEST_F(AccountPicture, OnlyHttpsPicturesOfOtherHostsAreFetched) {
    env.avatars_from_loopback = false;
    pictures.set_scenario({{"pictures", {{"/p", {{"size", 4}}}}}});
    StoredSession s = stored("rt", NOW + 9999);
    for (const std::string& url : {picture("/p"), "https://127.0.0.1:" + std::to_string(pictures.port()) + "/p",
                                   "https://localhost:" + std::to_string(pictures.port()) + "/p"}) {
        s.avatar_url = url;
        EXPECT_FALSE(with_avatar(env, s, std::nullopt).avatar_data_url) << url;
    }
    EXPECT_TRUE(pictures.requests().empty());
}

// A name that resolves to this machine passes the URL check; the socket
// check still refuses it.
TEST_F(AccountPicture, ANameForThisMachineIsRefusedAtTheSocket) {
    // Zero-filled and passed one byte short, so the name stays terminated even when it is
    // truncated.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) GTEST_SKIP() << "the host name does not resolve";
    const bool loopback = (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    ::freeaddrinfo(found);
    if (!loopback || std::string_view(name) == "localhost") GTEST_SKIP() << "the host name is not a loopback alias";

    pictures.set_scenario({{"pictures", {{"/p", {{"size", 4}}}}}});
    http::Request request;
    request.url = "http://" + std::string(name) + ":" + std::to_string(pictures.port()) + "/p";
    request.refuse_local = true;
    auto refused = http::perform(request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(pictures.requests().empty());
    // The control run: only this flag changes, so the success below shows that the refusal came
    // from the check and not from an unreachable host.
    request.refuse_local = false;
    auto allowed = http::perform(request);
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(allowed->status, 200);
}

// Covers a failed fetch, a successful one and a repeated status call, all on a session whose token
// is still far from expiry.
TEST_F(AccountPicture, AFreshSessionGetsItsMissingPictureOnce) {
    pictures.set_scenario({{"pictures", {{"/p", {{"size", 4}}}}}});
    StoredSession without = stored("rt", NOW + 9999);
    without.avatar_url = picture("/missing");
    write_session(without);
    auto status = account_status(state, env);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->avatar_data_url);
    // A failed fetch leaves the stored session as it was, and the status call still succeeds.
    EXPECT_EQ(load_session(env), without);

    without.avatar_url = picture("/p");
    write_session(without);
    status = account_status(state, env);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->avatar_data_url);
    // The fetched picture is written back to the store, which is what spares the next call a
    // download.
    EXPECT_EQ(load_session(env)->avatar_data_url, status->avatar_data_url);
    const auto before = pictures.requests().size();
    ASSERT_TRUE(account_status(state, env));
    EXPECT_EQ(pictures.requests().size(), before);
    // The account service itself was never contacted: the status came from the stored session.
    EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace quon_lumora::account
