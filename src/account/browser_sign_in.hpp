// The browser sign-in: PKCE, the authorize address, the system browser and
// the wait for its callback, then the code exchange.
#pragma once

#include "account/vireth_account.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quon_lumora::account {

struct PkcePair {
    std::string verifier;   // 64 characters
    std::string challenge;  // 43 characters
};
PkcePair pkce_pair();
// base64url (no padding) of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
std::string percent_encode(std::string_view text);
std::string authorize_url(std::string_view base_url, std::uint16_t port, std::string_view challenge);

Result<AccountStatus> sign_in(VirethAccountState& state, const AccountEnv& env);

struct GrantError;
// What the page is told when the service refused a code while the sign-in
// waits on (sign_in_code_refused_event): the shell's own text with the
// service's status, never the service's or a caller's words.
std::string refused_code_text(const GrantError& error);
Json refused_code_payload(const GrantError& error);

// What the page is shown when the browser could not be opened: the address
// ("url") and a text ("message") that says the sign-in waits for it.
Json sign_in_address_payload(std::string_view reason, std::string_view url);

}  // namespace quon_lumora::account
