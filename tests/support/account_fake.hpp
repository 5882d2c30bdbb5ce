// The fake account service and picture host (tests/fakes/account_service)
// as running processes, the test "browser" that follows the authorize page
// back to the shell's loopback callback, and a raw loopback client for the
// callback's byte-level cases.
#pragma once

#include "base/result.hpp"
#include "platform/posix/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
    // The requests received so far, optionally only those for one path.
    std::vector<Json> requests(std::string_view path = {}) const;

private:
    TempDir dir_{"ql-account-fake"};
    posix::Child child_;
    std::uint16_t port_ = 0;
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
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// A connected loopback socket that sends nothing: an idle local client.
Result<posix::UniqueFd> idle_connection(std::uint16_t port);

// Whether anything accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

}  // namespace quon_lumora::testing::account_fake
