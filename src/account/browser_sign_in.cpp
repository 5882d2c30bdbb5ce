#include "account/browser_sign_in.hpp"

#include "account/callback_server.hpp"
#include "account/session_store.hpp"
#include "account/token_grants.hpp"
#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "ownership/probe.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/random.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace quon_lumora::account {

namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    const auto digest = sha256(verifier);
    return encoding::base64_encode(digest, encoding::Alphabet::UrlSafe, false);
}

PkcePair pkce_pair() {
    // A guessable verifier would let anyone who sees the code redeem it.
    std::array<std::uint8_t, 48> random{};
    posix::fill_random_or_abort(random);
    PkcePair pair;
    pair.verifier = encoding::base64_encode(random, encoding::Alphabet::UrlSafe, false);
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// No OAuth "state": the service does not hand a client's state back to the
// redirect target, and the PKCE verifier, which never leaves this process,
// already makes a code from any other authorization useless here.
std::string authorize_url(std::string_view base_url, std::uint16_t port, std::string_view challenge) {
    const std::string redirect = fmt::format("http://127.0.0.1:{}{}", port, callback_path);
    return fmt::format(
        "{}/auth/v1/authorize?provider=google&redirect_to={}&code_challenge={}&code_challenge_method=s256", base_url,
        percent_encode(redirect), challenge);
}

// --- sign-in -----------------------------------------------------------------------

namespace {

// The one-time listener on 127.0.0.1 with a port the system picks.
Result<posix::UniqueFd> open_login_listener() {
    posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(fmt::format("Could not open login listener: {}", posix::errno_text(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return fail(fmt::format("Could not open login listener: {}", posix::errno_text(errno)));
    }
    return fd;
}

std::string browser_failure(std::string_view reason, std::string_view url) {
    return fmt::format("Could not open the browser: {}. Open this address to sign in: {}", reason, url);
}

Result<std::uint16_t> listener_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(posix::errno_text(errno));
    return ntohs(address.sin_port);
}

}  // namespace

namespace {

// What the exchanges beside the listener leave for the sign-in: the first
// session the service granted. Once the wait has ended, an exchange still
// running stores nothing and tells the page nothing.
struct GrantBoard {
    std::mutex mutex;
    std::optional<StoredSession> granted;
    bool ended = false;
    // When the page was last told of a refused code: at most once a second,
    // so a flood of forged codes does not flood the page with the same words.
    std::optional<std::chrono::steady_clock::time_point> last_told;
};

constexpr std::chrono::seconds refused_code_notice_interval{1};

}  // namespace

std::string refused_code_text(const GrantError& error) {
    if (!error.status || (*error.status >= 200 && *error.status <= 299)) {
        return "The account service could not check the code your browser brought back. This sign-in goes on "
               "waiting: sign in again in the browser, or cancel it.";
    }
    return fmt::format(
        "The account service refused the code your browser brought back ({} {}). This sign-in goes on "
        "waiting: sign in again in the browser, or cancel it.",
        *error.status, ownership::desktop_backend_owner::http_reason_phrase(static_cast<unsigned>(*error.status)));
}

Json refused_code_payload(const GrantError& error) {
    Json payload = Json::object();
    payload["message"] = refused_code_text(error);
    payload["status"] = error.status ? Json(*error.status) : Json(nullptr);
    return payload;
}

Result<AccountStatus> sign_in(VirethAccountState& state, const AccountEnv& env) {
    // A newer sign-in replaces every one that still waits for its browser.
    state.cancel_waiting_sign_ins();
    // No browser is sent to sign in when its code could never be exchanged.
    QL_TRY(http::open_library());

    auto board = std::make_shared<GrantBoard>();
    {
        QL_TRY_ASSIGN(auto listener, open_login_listener());
        QL_TRY_ASSIGN(auto port, listener_port(listener.get()));
        const PkcePair pkce = pkce_pair();
        const std::string url = authorize_url(env.service.base_url, port, pkce.challenge);

        // Registered before the browser opens, so a cancel from the page
        // while the browser starts is not lost.
        QL_TRY_ASSIGN(auto waiter, state.start_waiting());
        Status opened = env.open_url ? env.open_url(url) : Status(fail("no URL opener"));
        if (!opened) {
            // Without a page to show it, the address can only go with the error.
            if (!env.show_sign_in_address) return fail(browser_failure(opened.error(), url));
            // The user opens the address by hand: the sign-in waits for that
            // browser as for its own, listener and verifier alive.
            log::warn("Could not open the browser for the sign-in: {}", opened.error());
            env.show_sign_in_address(sign_in_address_payload(opened.error(), url));
        }

        // A code ends the wait only once the service accepted it: one that
        // anyone else sent to the listener is refused and the wait goes on,
        // the page told at once (no more than once a second). Exchanges run
        // beside the listener and may outlive this call: each holds its own
        // copies.
        auto exchange = [env, board, verifier = pkce.verifier](const std::string& code) {
            auto result = token_grant(env, "pkce", Json{{"auth_code", code}, {"code_verifier", verifier}});
            std::lock_guard lock(board->mutex);
            if (board->ended) return CodeVerdict::Refused;
            if (!result) {
                log::warn("Sign-in callback ignored: the service did not accept its code: {}", result.error().text);
                const auto now = std::chrono::steady_clock::now();
                if (env.show_code_refused &&
                    (!board->last_told || now - *board->last_told >= refused_code_notice_interval)) {
                    board->last_told = now;
                    env.show_code_refused(refused_code_payload(result.error()));
                }
                return CodeVerdict::Refused;
            }
            if (board->granted) return CodeVerdict::Refused;
            board->granted = std::move(*result);
            return CodeVerdict::Accepted;
        };
        const auto deadline = std::chrono::steady_clock::now() + env.timings.sign_in_limit;
        auto outcome = wait_for_callback(listener.get(), waiter.fd(), deadline, env.timings.callback_read_timeout,
                                         exchange);
        {
            std::lock_guard lock(board->mutex);
            board->ended = true;
        }
        if (outcome.kind != CallbackOutcome::Kind::Accepted) return fail(std::move(outcome.text));
    }  // the listener closes here

    if (env.focus_main_window) env.focus_main_window();
    // Held from the accepted exchange to the save, so no status refresh or
    // sign-out works on the session file meanwhile.
    std::lock_guard held(state.account_lock());
    StoredSession session = with_avatar(env, std::move(*board->granted), std::nullopt);
    QL_TRY(save_session(env, session));
    log::info("Signed in to Corvessa as {}", session.email);
    return AccountStatus::from_session(session);
}

Json sign_in_address_payload(std::string_view reason, std::string_view url) {
    Json payload = Json::object();
    payload["url"] = url;
    payload["message"] = fmt::format(
        "Could not open the browser: {}. Open this address in a browser to sign in; this sign-in waits "
        "for it.",
        reason);
    return payload;
}

}  // namespace quon_lumora::account
