/*
 * Reports whether someone is signed in, using the saved session as it is while it has time left
 * and renewing it through a refresh grant near its expiry. A status holds the account lock from
 * loading the session to its answer, so no other holder of that lock changes the file in between.
 * Separately, each waiting sign-in registers an eventfd in a shared list, and a cancel writes to
 * all of them.
 */
#include "account/vireth_account.hpp"

#include "account/session_store.hpp"
#include "account/token_grants.hpp"

#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#ifndef QUON_LUMORA_ACCOUNT_SERVICE_URL
#error "QUON_LUMORA_ACCOUNT_SERVICE_URL must be set by the build"
#endif
#ifndef QUON_LUMORA_ACCOUNT_CLIENT_KEY
#error "QUON_LUMORA_ACCOUNT_CLIENT_KEY must be set by the build"
#endif

namespace quon_lumora::account {

namespace {

using json::nullable;

}  // namespace

// --- shared state ------------------------------------------------------------

void VirethAccountState::cancel_waiting_sign_ins() {
    // The lock stays held over the writes: a waiter leaves the list under it before closing, so no
    // descriptor here is closed or reused meanwhile.
    std::lock_guard lock(waiters_mutex_);
    for (int fd : waiters_) {
        const std::uint64_t one = 1;
        // A full counter is still readable, which is all a waiter looks at.
        (void)!::write(fd, &one, sizeof one);
    }
}

Result<VirethAccountState::Waiter> VirethAccountState::start_waiting() {
    // Non-blocking, so a cancel that meets a full counter returns instead of hanging with the
    // list's mutex held.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(posix::errno_text(errno));
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back(fd);
    return Waiter(this, fd);
}

// The source is left without a state, so its destructor does nothing and the descriptor is closed
// once.
VirethAccountState::Waiter::Waiter(Waiter&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

// Leaves the list before closing; the other way round, a cancel could write to an unrelated file
// that got the same number.
VirethAccountState::Waiter::~Waiter() {
    if (state_ == nullptr) return;
    {
        std::lock_guard lock(state_->waiters_mutex_);
        std::erase(state_->waiters_, fd_);
    }
    ::close(fd_);
}

// --- records -------------------------------------------------------------------

AccountStatus AccountStatus::from_session(const StoredSession& session) {
    AccountStatus status;
    status.signed_in = true;
    status.email = session.email;
    status.name = session.name;
    status.avatar_url = session.avatar_url;
    status.avatar_data_url = session.avatar_data_url;
    return status;
}

Json AccountStatus::to_json() const {
    Json object = Json::object();
    object["signed_in"] = signed_in;
    object["email"] = nullable(email);
    object["name"] = nullable(name);
    object["avatar_url"] = nullable(avatar_url);
    object["avatar_data_url"] = nullable(avatar_data_url);
    return object;
}

ServiceSettings built_in_service() { return {QUON_LUMORA_ACCOUNT_SERVICE_URL, QUON_LUMORA_ACCOUNT_CLIENT_KEY}; }

ServiceSettings service_with(const std::optional<std::string>& base_url, const std::optional<std::string>& client_key) {
    ServiceSettings settings = built_in_service();
    if (base_url) settings.base_url = *base_url;
    if (client_key) settings.client_key = *client_key;
    return settings;
}

std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    // The cast truncates toward zero: half a second before 1970 gives 0, not -1.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_fetchable_avatar_url(std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && parsed->scheme == "https" && !parsed->host.empty() && !url::is_local_host(*parsed);
}

// --- status and sign-out ------------------------------------------------------

Result<AccountStatus> account_status(VirethAccountState& state, const AccountEnv& env) {
    std::lock_guard lock(state.account_lock());
    auto stored = load_session(env);
    if (!stored) return AccountStatus::signed_out();
    const std::int64_t clock = env.clock();
    // A negative clock becomes 0, as the bare cast would wrap to a huge time.
    const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);

    // With now at 1000, an expiry of 1121 is used as it is and one of 1120 is renewed.
    if (stored->expires_at > now + renewal_margin_seconds) {
        if (stored->avatar_data_url || !stored->avatar_url) return AccountStatus::from_session(*stored);
        StoredSession completed = with_avatar(env, *stored, std::nullopt);
        if (completed.avatar_data_url)
            may_fail(save_session(env, completed), "an unsaved picture is downloaded again at the next status");
        return AccountStatus::from_session(completed);
    }

    // Without the HTTP library there is no renewal to wait for: say why, and keep the file.
    QL_TRY(http::open_library());
    auto renewed = token_grant(env, "refresh_token", Json{{"refresh_token", stored->refresh_token}});
    if (renewed) {
        // The old session goes along so that an unchanged picture URL needs no download.
        StoredSession session = with_avatar(env, std::move(*renewed), stored);
        QL_TRY(save_session(env, session));
        return AccountStatus::from_session(session);
    }
    // Only a refusal removes the file; a transient failure keeps it for a later try.
    if (renewed.error().kind == GrantErrorKind::Rejected) {
        log::warn("Corvessa session no longer valid: {}", renewed.error().text);
        clear_session(env);
        return AccountStatus::signed_out();
    }
    // A verification time ahead of the clock counts as age 0 instead of wrapping below zero.
    const std::uint64_t age = now > stored->verified_at ? now - stored->verified_at : 0;
    if (clock < 0 || age < offline_grace_seconds) {
        log::info("Corvessa account check offline ({}); using the saved session", renewed.error().text);
        return AccountStatus::from_session(*stored);
    }
    // From an age of 2592000 seconds the page sees signed out, but the file stays, so a later
    // status can try the renewal again.
    return AccountStatus::signed_out();
}

}  // namespace quon_lumora::account
