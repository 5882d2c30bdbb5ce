// Sign-in to the online account: the shared state, the records, the
// service settings and the status the page sees. The session file lives in
// session_store, the grants, refresh and sign-out in token_grants, the
// browser sign-in in browser_sign_in with its one-time loopback listener in
// callback_server. Tokens never leave this folder: the page only ever gets
// `AccountStatus`.
//
// Locks: `VirethAccountState::account_lock` is held across network calls and
// every read, write and removal of the session file (a waiting sign-in takes
// it only to exchange a code that reached its callback, and keeps it from an
// accepted exchange to the save); the waiter list's own mutex is taken only
// for short list operations, never while the account lock is being waited
// for.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::account {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view session_file_name = "vireth-account.json";
inline constexpr std::string_view callback_path = "/vireth/auth/callback";

// The event that shows the page the sign-in address when no browser could
// be opened for it (payload: "url", "message").
inline constexpr std::string_view sign_in_address_event = "vireth-account-sign-in-address";
// The event that tells the page, while the sign-in waits on, that the
// account service refused a code the callback brought (payload: "message",
// the shell's own text; "status", the service's HTTP status or null when it
// gave none).
inline constexpr std::string_view sign_in_code_refused_event = "vireth-account-sign-in-code-refused";

inline constexpr std::string_view cancelled_text = "cancelled";
inline constexpr std::string_view expired_text = "O login expirou. Tente de novo.";
// A callback without a code and without a well-formed error code.
inline constexpr std::string_view cancelled_login_text = "Login cancelado";
inline constexpr std::string_view malformed_token_response = "Malformed token response";
inline constexpr std::uint64_t renewal_margin_seconds = 120;
inline constexpr std::uint64_t offline_grace_seconds = 2'592'000;  // 30 days
inline constexpr std::size_t avatar_max_bytes = 524'288;

// The shared state: one lock that serialises the exchange, status and
// sign-out, and a notifier that ends every sign-in waiting for its browser.
class VirethAccountState {
public:
    VirethAccountState() = default;
    VirethAccountState(const VirethAccountState&) = delete;
    VirethAccountState& operator=(const VirethAccountState&) = delete;

    std::mutex& account_lock() { return account_lock_; }

    // Wakes every sign-in that waits now. Nothing is remembered: a sign-in
    // that starts waiting later is not affected.
    void cancel_waiting_sign_ins();

    // A waiting sign-in's registration: its descriptor becomes readable when
    // the sign-in is cancelled.
    class Waiter {
    public:
        Waiter(Waiter&& other) noexcept;
        Waiter& operator=(Waiter&&) = delete;
        Waiter(const Waiter&) = delete;
        ~Waiter();
        int fd() const { return fd_; }

    private:
        friend class VirethAccountState;
        Waiter(VirethAccountState* state, int fd) : state_(state), fd_(fd) {}
        VirethAccountState* state_;
        int fd_;
    };
    Result<Waiter> start_waiting();

private:
    std::mutex account_lock_;
    std::mutex waiters_mutex_;
    std::vector<int> waiters_;
};

// The stored sign-in; the field order is the key order of the session file.
struct StoredSession {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
    std::string user_id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> avatar_data_url;
    std::uint64_t verified_at = 0;

    bool operator==(const StoredSession&) const = default;
};

// What the page sees of the account.
struct AccountStatus {
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> avatar_data_url;

    static AccountStatus from_session(const StoredSession& session);
    static AccountStatus signed_out() { return {}; }
    // {"signed_in","email","name","avatar_url","avatar_data_url"}, nulls kept.
    Json to_json() const;
};

// The account service: its HTTPS base URL (no trailing slash) and the public
// client key sent as "apikey".
struct ServiceSettings {
    std::string base_url;
    std::string client_key;
};
// The values the shell was built with.
ServiceSettings built_in_service();
// The built-in values, each replaced by the one given: a test build points
// the shell at a fake service; a product build gives neither.
ServiceSettings service_with(const std::optional<std::string>& base_url, const std::optional<std::string>& client_key);

struct AccountTimings {
    std::chrono::milliseconds request_timeout{20'000};
    std::chrono::milliseconds sign_in_limit{600'000};
    // An accepted callback connection that sends nothing for this long is
    // answered 404 and closed, so an idle local client cannot hold the wait.
    std::chrono::milliseconds callback_read_timeout{5'000};
};

// Unix time in whole seconds; negative when the clock reads before 1970.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// Only https pictures on hosts that are not this machine: the picture URL
// comes from the account's profile, which its owner can edit.
bool is_fetchable_avatar_url(std::string_view url);

// Everything the account operations need from around them; the defaults
// are the product's.
struct AccountEnv {
    // The application configuration directory; none when it is unknown.
    std::optional<std::filesystem::path> config_dir;
    ServiceSettings service = built_in_service();
    AccountTimings timings;
    UnixClock clock = system_unix_seconds;
    // Tests only: lets pictures come from a loopback host over plain http.
    bool avatars_from_loopback = false;
    // Hands the authorize URL to the system's browser without waiting for it.
    std::function<Status(const std::string& url)> open_url;
    // Shows the page the address to open by hand when `open_url` failed
    // (sign_in_address_payload); may be empty, and then the sign-in ends
    // with the address in its error.
    std::function<void(const Json& payload)> show_sign_in_address;
    // Tells the page that a code was refused while the sign-in waits on
    // (sign_in_code_refused_event); may be empty. Called from the code's
    // exchange, on a thread of its own.
    std::function<void(const Json& payload)> show_code_refused;
    // Brings window "main" to the front; may be empty.
    std::function<void()> focus_main_window;
};

// --- the status command -----------------------------------------------------

// The status the page sees; refreshes a session that nears its expiry.

Result<AccountStatus> account_status(VirethAccountState& state, const AccountEnv& env);

}  // namespace quon_lumora::account
