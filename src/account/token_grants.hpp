// The account service's token grants (authorization code with PKCE, refresh),
// the profile picture and sign-out.
#pragma once

#include "account/vireth_account.hpp"
#include "base/result.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::account {

enum class GrantErrorKind { Rejected, Transient };
struct GrantError {
    GrantErrorKind kind = GrantErrorKind::Transient;
    std::string text;
    // The service's HTTP status; none when no answer came.
    std::optional<long> status;
};
using GrantResult = Result<StoredSession, GrantError>;

GrantResult token_grant(const AccountEnv& env, std::string_view grant_type, const Json& body);
std::optional<StoredSession> session_from_token_response(const Json& answer, std::uint64_t now);
// Unicode lower case, as e-mail addresses are stored.
std::string lowercase(std::string_view text);
// Keeps the previous picture when the URL did not change, else downloads it.
StoredSession with_avatar(const AccountEnv& env, StoredSession session, const std::optional<StoredSession>& previous);
std::optional<std::string> fetch_avatar_data_url(const AccountEnv& env, const std::string& url);


// Always ends with the session file removed.
void sign_out(VirethAccountState& state, const AccountEnv& env);

}  // namespace quon_lumora::account
