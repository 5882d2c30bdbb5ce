// The fake account service and picture host (tests/fakes/account_service)
// as running processes, the test "browser" that follows the authorize page
// back to the shell's loopback callback, and a raw loopback client for the
// callback's byte-level cases.
#pragma once

#include "account/vireth_account.hpp"
#include "base/result.hpp"
#include "platform/posix/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::testing::account_fake {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view TEST_CLIENT_KEY = "test-client-key";

class AccountFake {
public:
    enum class Role { Service, Avatar };
    // Starts the fake with an empty scenario; throws when it does not come up.
    explicit AccountFake(Role role = Role::Service);
    ~AccountFake();
    AccountFake(const AccountFake&) = delete;
    AccountFake& operator=(const AccountFake&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;
    void set_scenario(const Json& scenario);
    // An empty scenario and an empty request log, for the next test.
    void reset();
    // The requests received so far, optionally only those for one path.
    std::vector<Json> requests(std::string_view path = {}) const;

private:
    TempDir dir_{"ql-account-fake"};
    posix::Child child_;
    std::uint16_t port_ = 0;
};

// The fake service shared by the tests of a suite (one process for all of
// them: starting it is most of what a test costs), reset before each test,
// and the account environment each test signs in with: a temporary
// configuration folder, a fixed clock, an opener that records the URLs it
// is handed and a focus counter.
class AccountServiceTest : public ::testing::Test {
protected:
    static constexpr std::int64_t NOW = 1'800'000'000;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static AccountFake& service();

    std::filesystem::path session_file() const;
    account::StoredSession stored(std::string refresh, std::uint64_t expires_at, std::uint64_t verified_at = NOW) const;
    void write_session(const account::StoredSession& session);

    // The URL the n-th sign-in of this test handed to the browser; empty
    // when none came (the sign-in hands it over at once: no limit of its
    // own, so the common deadline).
    std::string wait_opened(std::size_t index);
    std::future<Result<account::AccountStatus>> start_sign_in();
    // The longest a sign-in can take on its own: its time limit, then the
    // code exchange and two picture requests, and the callback page.
    std::chrono::milliseconds sign_in_budget() const;
    Result<account::AccountStatus> finish(std::future<Result<account::AccountStatus>>& run) const;

    TempDir dir{"ql-account"};
    account::AccountEnv env;
    account::VirethAccountState state;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> opened;
    int focused = 0;

private:
    static std::unique_ptr<AccountFake> service_;
};

// What the test browser saw at the shell's callback.
struct BrowserVisit {
    std::string callback_url;
    long status = 0;
    std::string body;
};

// The redirect target the authorize page answers with, not followed.
Result<std::string> authorize_redirect(const std::string& authorize_url);

// Opens the authorize URL like a browser: takes the service's redirect and
// requests the callback URL it names.
Result<BrowserVisit> follow_authorize(const std::string& authorize_url);

// The port of the loopback redirect target named in an authorize URL.
std::uint16_t callback_port(const std::string& authorize_url);

// Connects to 127.0.0.1:port, writes `bytes` and reads the answer until the
// server closes the connection (at most `limit`).
Result<std::string> raw_exchange(std::uint16_t port, std::string_view bytes,
                                 std::chrono::milliseconds limit = EVENTUALLY_DEADLINE);

// A connected loopback socket that sends nothing: an idle local client.
Result<posix::UniqueFd> idle_connection(std::uint16_t port);

// Whether anything accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

}  // namespace quon_lumora::testing::account_fake
