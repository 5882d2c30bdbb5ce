/*
 * Trades grants for sessions at the account service, fills in the profile picture and signs out.
 * token_grant posts a grant and passes a successful answer to session_from_token_response, which
 * builds the StoredSession; failures come back as a GrantError marked Transient or Rejected. The
 * picture is a separate step: with_avatar takes a finished session and the previous one, and
 * downloads only when the old picture cannot be reused. Nothing here saves a session, so that is
 * left to the caller; sign_out alone touches the stored file, reading it and then removing it
 * under the account lock.
 */
#include "account/token_grants.hpp"

#include "account/session_store.hpp"

#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "ownership/probe.hpp"

#include <fmt/format.h>

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>

namespace quon_lumora::account {

namespace {

// A negative clock value cast straight to unsigned would become a huge time, -1 turning into
// 18446744073709551615, so it counts as 0.
std::uint64_t now_or_zero(const AccountEnv& env) {
    const std::int64_t now = env.clock();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

// --- token grants ----------------------------------------------------------------

namespace {

http::Request service_request(const AccountEnv& env, std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.total_timeout = env.timings.request_timeout;
    // Connecting is part of the total time, so its limit is cut down to the request timeout when
    // that is shorter.
    request.connect_timeout = std::min(request.connect_timeout, env.timings.request_timeout);
    request.headers.emplace_back("apikey", env.service.client_key);
    return request;
}

// An empty string counts as absent, which lets callers move on to their next key. The object check
// lets them pass any JSON value, null included.
std::optional<std::string> non_empty_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto value = it->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

// Only integers parsed as unsigned pass: -5, 3600.0 and "3600" all give nullopt, and the caller
// falls back to its next source.
std::optional<std::uint64_t> non_negative_integer(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The first key present decides, even when its value is no string: {"error_description": 5, "msg":
// "x"} gives the fixed text, not "x". An answer that is not an object gives the fixed text too.
std::string rejection_message(const Json& body) {
    if (body.is_object()) {
        for (std::string_view key : {"error_description", "msg", "message"}) {
            auto it = body.find(key);
            if (it == body.end()) continue;
            if (it->is_string()) return it->get<std::string>();
            break;
        }
    }
    return "Sign-in rejected";
}

// One code point at `at` of well-formed UTF-8; advances `at`.
char32_t decode_at(std::string_view text, std::size_t& at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    char32_t cp = 0;
    // `length` must be the sequence's true length, 1 to 4, since nothing is checked here. For C3
    // 89 the lead byte gives 3 << 6 and the second 0x09, together U+00C9.
    switch (length) {
        case 1: cp = byte(0); break;
        case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
        case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
        default: cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
    at += length;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Created once on first use and kept for the life of the process, so lower-casing does not depend
// on the locale the program has set. It is null when the system has no C.UTF-8, and callers must
// check for that.
locale_t unicode_ctype() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// Works code point by code point: C3 89 decodes to U+00C9, towlower_l gives U+00E9, and that is
// written as C3 A9. Without the locale, ASCII letters are still lowered and other characters are
// kept, apart from U+0130, which is handled by itself. The result can differ in length from the
// input.
std::string lowercase(std::string_view text) {
    const locale_t locale = unicode_ctype();
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t invalid = 0;
        const std::size_t length = utf8::sequence_length(text, at, invalid);
        // A length of 0 marks malformed bytes. They are copied unchanged, `invalid` of them, and
        // must not reach decode_at, which expects a well-formed sequence.
        if (length == 0) {
            out.append(text.substr(at, invalid));
            at += invalid;
            continue;
        }
        const char32_t cp = decode_at(text, at, length);
        if (cp == U'\u0130') {
            out += "i\xCC\x87";  // the one capital whose lower case is two code points
        } else if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else if (locale != static_cast<locale_t>(nullptr)) {
            append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale)));
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::optional<StoredSession> session_from_token_response(const Json& answer, std::uint64_t now) {
    if (!answer.is_object()) return std::nullopt;
    auto user = answer.find("user");
    if (user == answer.end() || !user->is_object()) return std::nullopt;
    auto string_of = [](const Json& object, std::string_view key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto access = string_of(answer, "access_token");
    auto refresh = string_of(answer, "refresh_token");
    auto id = string_of(*user, "id");
    auto email = string_of(*user, "email");
    if (!access || !refresh || !id || !email) return std::nullopt;

    StoredSession session;
    session.access_token = std::move(*access);
    session.refresh_token = std::move(*refresh);
    // An absolute expiry wins over a relative one, and with neither the session is taken to last
    // an hour. With now = 1000, an expires_in of 600 gives 1600; a sum beyond 64 bits stops at
    // UINT64_MAX instead of wrapping round to a time long past.
    if (auto at = non_negative_integer(answer, "expires_at")) {
        session.expires_at = *at;
    } else if (auto in = non_negative_integer(answer, "expires_in")) {
        session.expires_at = *in > UINT64_MAX - now ? UINT64_MAX : now + *in;
    } else {
        session.expires_at = now + 3600;
    }
    session.user_id = std::move(*id);
    session.email = lowercase(*email);
    // The key must be known to exist before the const operator[] reads it. A missing or odd-typed
    // user_metadata only leaves name and picture empty; it does not fail the session.
    const Json metadata = user->contains("user_metadata") ? (*user)["user_metadata"] : Json(nullptr);
    session.name = non_empty_string(metadata, "full_name");
    if (!session.name) session.name = non_empty_string(metadata, "name");
    session.avatar_url = non_empty_string(metadata, "avatar_url");
    if (!session.avatar_url) session.avatar_url = non_empty_string(metadata, "picture");
    session.verified_at = now;
    return session;
}

// Transient covers a request that got no answer, which carries no status, and a 2xx answer that
// holds no usable session. Rejected means the service answered with a refusal, so callers can tell
// a grant that may still work from one turned down.
GrantResult token_grant(const AccountEnv& env, std::string_view grant_type, const Json& body) {
    auto request = service_request(env, "POST",
                                   fmt::format("{}/auth/v1/token?grant_type={}", env.service.base_url, grant_type));
    request.headers.emplace_back("content-type", "application/json");
    request.body = body.dump();
    auto outcome = http::perform(request);
    if (!outcome) return std::unexpected(GrantError{GrantErrorKind::Transient, outcome.error().text, std::nullopt});

    auto parsed = json::parse_strict(outcome->body);
    // A body that is not valid JSON becomes null, which fails as a session on 2xx and yields the
    // default rejection text on other statuses.
    const Json answer = parsed ? std::move(*parsed) : Json(nullptr);
    const long status = outcome->status;
    if (status >= 200 && status <= 299) {
        auto session = session_from_token_response(answer, now_or_zero(env));
        if (!session) {
            return std::unexpected(
                GrantError{GrantErrorKind::Transient, std::string(malformed_token_response), status});
        }
        return std::move(*session);
    }
    std::string text = fmt::format("{} {}: {}", status,
                                   ownership::desktop_backend_owner::http_reason_phrase(static_cast<unsigned>(status)),
                                   rejection_message(answer));
    // 429 and 500 to 599 speak of the service's state, not of the grant. Other statuses outside
    // 2xx, such as 400 or 401, are Rejected.
    const bool transient = status == 429 || (status >= 500 && status <= 599);
    return std::unexpected(
        GrantError{transient ? GrantErrorKind::Transient : GrantErrorKind::Rejected, std::move(text), status});
}

// --- the profile picture ---------------------------------------------------

std::optional<std::string> fetch_avatar_data_url(const AccountEnv& env, const std::string& url) {
    // avatars_from_loopback lifts both this URL check and refuse_local below; the two must change
    // together or loopback pictures would still be refused.
    if (!env.avatars_from_loopback && !is_fetchable_avatar_url(url)) return std::nullopt;
    http::Request request;
    request.url = url;
    request.refuse_local = !env.avatars_from_loopback;
    request.total_timeout = env.timings.request_timeout;
    request.connect_timeout = std::min(request.connect_timeout, env.timings.request_timeout);
    request.max_body_bytes = avatar_max_bytes;
    auto response = http::perform(request);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;

    auto content_type = response->header("content-type");
    if (!content_type) return std::nullopt;
    // The media type ends up inside the data URL, so a header with control or non-ASCII bytes is
    // refused whole.
    for (char c : *content_type) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
    }
    const std::string_view whole = *content_type;
    // Parameters are dropped: "image/png; q=1" becomes "image/png". Without a semicolon, find
    // returns npos and substr keeps everything.
    const std::string_view media = text::trim_ascii(whole.substr(0, whole.find(';')));
    if (media.empty() || !media.starts_with("image/")) return std::nullopt;
    if (response->body.empty() || response->body.size() > avatar_max_bytes) return std::nullopt;
    return fmt::format("data:{};base64,{}", media, encoding::base64_encode(response->body));
}

// A picture already held for the same URL is carried over without a request. A failed download
// leaves avatar_data_url empty and the session otherwise intact, so a missing picture never stops
// a sign-in.
StoredSession with_avatar(const AccountEnv& env, StoredSession session, const std::optional<StoredSession>& previous) {
    if (previous && previous->avatar_url == session.avatar_url && previous->avatar_data_url) {
        session.avatar_data_url = previous->avatar_data_url;
        return session;
    }
    if (!session.avatar_url) return session;
    const std::string& stored = *session.avatar_url;
    constexpr std::string_view small = "=s96-c";
    std::string first = stored;
    // A URL ending in "=s96-c" is first tried with "=s256-c" in its place; the stored URL is the
    // fallback, and avatar_url itself is not changed.
    if (stored.ends_with(small)) first = stored.substr(0, stored.size() - small.size()) + "=s256-c";
    auto data = fetch_avatar_data_url(env, first);
    if (!data) data = fetch_avatar_data_url(env, stored);
    session.avatar_data_url = std::move(data);
    return session;
}

// The session is loaded before it is cleared because the logout request needs its access token.
// The account lock is held across that request, so others wanting it may wait as long as the
// request timeout. When no session loads, no request is sent, but the file is still removed, which
// also gets rid of a malformed one.
void sign_out(VirethAccountState& state, const AccountEnv& env) {
    std::lock_guard lock(state.account_lock());
    if (auto session = load_session(env)) {
        auto request = service_request(env, "POST", fmt::format("{}/auth/v1/logout", env.service.base_url));
        request.headers.emplace_back("authorization", fmt::format("Bearer {}", session->access_token));
        // The service's answer changes nothing: the session ends here anyway.
        (void)http::perform(request);
    }
    clear_session(env);
}

}  // namespace quon_lumora::account
