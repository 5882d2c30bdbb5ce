#include "account/vireth_account.hpp"

#include "ownership/probe.hpp"
#include "base/encoding.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <locale.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#ifndef QUON_LUMORA_ACCOUNT_SERVICE_URL
#error "QUON_LUMORA_ACCOUNT_SERVICE_URL must be set by the build"
#endif
#ifndef QUON_LUMORA_ACCOUNT_CLIENT_KEY
#error "QUON_LUMORA_ACCOUNT_CLIENT_KEY must be set by the build"
#endif

namespace quon_lumora::account {

namespace {

constexpr std::size_t CALLBACK_READ_BUFFER = 16'384;
constexpr std::string_view NOT_FOUND_RESPONSE = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::uint64_t now_or_zero(const AccountEnv& env) {
    const std::int64_t now = env.clock();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

using json::nullable;

std::optional<std::string> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

// --- shared state ------------------------------------------------------------

void VirethAccountState::cancel_waiting_sign_ins() {
    std::lock_guard lock(waiters_mutex_);
    for (int fd : waiters_) {
        const std::uint64_t one = 1;
        // A full counter is still readable, which is all a waiter looks at.
        (void)!::write(fd, &one, sizeof one);
    }
}

Result<VirethAccountState::Waiter> VirethAccountState::start_waiting() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(posix::errno_text(errno));
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back(fd);
    return Waiter(this, fd);
}

VirethAccountState::Waiter::Waiter(Waiter&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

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

ServiceSettings service_from_environment() {
    ServiceSettings settings = built_in_service();
    if (auto url = env_value(SERVICE_URL_ENV)) settings.base_url = *url;
    if (auto key = env_value(CLIENT_KEY_ENV)) settings.client_key = *key;
    return settings;
}

std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_fetchable_avatar_url(std::string_view url) {
    if (http::url_scheme(url) != "https") return false;
    auto host = http::url_host(url);
    if (!host || host->empty()) return false;
    // The unspecified addresses reach this machine too.
    if (*host == "0.0.0.0" || *host == "::" || *host == "[::]") return false;
    return !http::is_loopback_url(url);
}

// --- session file --------------------------------------------------------------

Result<std::filesystem::path> session_path(const AccountEnv& env) {
    if (!env.config_dir) {
        return fail("Config dir unavailable: neither XDG_CONFIG_HOME nor the home directory is known");
    }
    return *env.config_dir / SESSION_FILE_NAME;
}

std::string session_to_json(const StoredSession& session) {
    Json object = Json::object();
    object["access_token"] = session.access_token;
    object["refresh_token"] = session.refresh_token;
    object["expires_at"] = session.expires_at;
    object["user_id"] = session.user_id;
    object["email"] = session.email;
    object["name"] = nullable(session.name);
    object["avatar_url"] = nullable(session.avatar_url);
    object["avatar_data_url"] = nullable(session.avatar_data_url);
    object["verified_at"] = session.verified_at;
    return object.dump();
}

std::optional<StoredSession> session_from_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& object = *parsed;
    auto required_string = [&](std::string_view key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto required_u64 = [&](std::string_view key) -> std::optional<std::uint64_t> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    StoredSession session;
    auto access = required_string("access_token");
    auto refresh = required_string("refresh_token");
    auto expires = required_u64("expires_at");
    auto user = required_string("user_id");
    auto email = required_string("email");
    auto verified = required_u64("verified_at");
    auto name = json::optional_string(object, "name");
    auto avatar = json::optional_string(object, "avatar_url");
    auto avatar_data = json::optional_string(object, "avatar_data_url");
    if (!access || !refresh || !expires || !user || !email || !verified || !name || !avatar || !avatar_data) {
        return std::nullopt;
    }
    session.access_token = std::move(*access);
    session.refresh_token = std::move(*refresh);
    session.expires_at = *expires;
    session.user_id = std::move(*user);
    session.email = std::move(*email);
    session.name = std::move(*name);
    session.avatar_url = std::move(*avatar);
    session.avatar_data_url = std::move(*avatar_data);
    session.verified_at = *verified;
    return session;
}

std::optional<StoredSession> load_session(const AccountEnv& env) {
    auto path = session_path(env);
    if (!path) return std::nullopt;
    auto text = posix::read_file(*path);
    if (!text) return std::nullopt;
    return session_from_json(*text);
}

Status save_session(const AccountEnv& env, const StoredSession& session) {
    auto path = session_path(env);
    if (!path) return fail(path.error());
    if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) {
            return fail(fmt::format("Could not create {}: {}", path->parent_path().string(),
                                    posix::errno_text(ec.value())));
        }
    }
    std::string text;
    try {
        text = session_to_json(session);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    // The temporary file gets a fresh random name and is created exclusively
    // with 0600, so neither a leftover nor a planted file or link beside the
    // session can see the tokens.
    return posix::write_private_file_atomic(*path, text);
}

void clear_session(const AccountEnv& env) {
    auto path = session_path(env);
    if (!path) return;
    ::unlink(path->c_str());
}

// --- token grants ----------------------------------------------------------------

namespace {

http::Request service_request(const AccountEnv& env, std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.total_timeout = env.timings.request_timeout;
    request.connect_timeout = std::min(request.connect_timeout, env.timings.request_timeout);
    request.headers.emplace_back("apikey", env.service.client_key);
    return request;
}

std::optional<std::string> non_empty_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto value = it->get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> non_negative_integer(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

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
    switch (length) {
        case 1: cp = byte(0); break;
        case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
        case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
        default:
            cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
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

locale_t unicode_ctype() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::string lowercase(std::string_view text) {
    const locale_t locale = unicode_ctype();
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t invalid = 0;
        const std::size_t length = utf8::sequence_length(text, at, invalid);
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
    if (auto at = non_negative_integer(answer, "expires_at")) {
        session.expires_at = *at;
    } else if (auto in = non_negative_integer(answer, "expires_in")) {
        session.expires_at = *in > UINT64_MAX - now ? UINT64_MAX : now + *in;
    } else {
        session.expires_at = now + 3600;
    }
    session.user_id = std::move(*id);
    session.email = lowercase(*email);
    const Json metadata = user->contains("user_metadata") ? (*user)["user_metadata"] : Json(nullptr);
    session.name = non_empty_string(metadata, "full_name");
    if (!session.name) session.name = non_empty_string(metadata, "name");
    session.avatar_url = non_empty_string(metadata, "avatar_url");
    if (!session.avatar_url) session.avatar_url = non_empty_string(metadata, "picture");
    session.verified_at = now;
    return session;
}

GrantResult token_grant(const AccountEnv& env, std::string_view grant_type, const Json& body) {
    auto request =
        service_request(env, "POST", fmt::format("{}/auth/v1/token?grant_type={}", env.service.base_url, grant_type));
    request.headers.emplace_back("content-type", "application/json");
    request.body = body.dump();
    auto outcome = http::perform(request);
    if (!outcome) return std::unexpected(GrantError{GrantErrorKind::Transient, outcome.error().message});

    auto parsed = json::parse_strict(outcome->body);
    const Json answer = parsed ? std::move(*parsed) : Json(nullptr);
    const long status = outcome->status;
    if (status >= 200 && status <= 299) {
        auto session = session_from_token_response(answer, now_or_zero(env));
        if (!session) return std::unexpected(GrantError{GrantErrorKind::Transient, std::string(MALFORMED_TOKEN_RESPONSE)});
        return std::move(*session);
    }
    std::string text = fmt::format("{} {}: {}", status,
                                   ownership::desktop_backend_owner::http_reason_phrase(static_cast<unsigned>(status)),
                                   rejection_message(answer));
    const bool transient = status == 429 || (status >= 500 && status <= 599);
    return std::unexpected(GrantError{transient ? GrantErrorKind::Transient : GrantErrorKind::Rejected, std::move(text)});
}

// --- the profile picture ---------------------------------------------------

std::optional<std::string> fetch_avatar_data_url(const AccountEnv& env, const std::string& url) {
    if (!env.avatars_from_loopback && !is_fetchable_avatar_url(url)) return std::nullopt;
    http::Request request;
    request.url = url;
    request.refuse_local = !env.avatars_from_loopback;
    request.total_timeout = env.timings.request_timeout;
    request.connect_timeout = std::min(request.connect_timeout, env.timings.request_timeout);
    request.max_body_bytes = AVATAR_MAX_BYTES;
    auto response = http::perform(request);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;

    auto content_type = response->header("content-type");
    if (!content_type) return std::nullopt;
    for (char c : *content_type) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
    }
    const std::string_view whole = *content_type;
    const std::string_view media = text::trim_ascii(whole.substr(0, whole.find(';')));
    if (media.empty() || !media.starts_with("image/")) return std::nullopt;
    if (response->body.empty() || response->body.size() > AVATAR_MAX_BYTES) return std::nullopt;
    return fmt::format("data:{};base64,{}", media, encoding::base64_encode(response->body));
}

StoredSession with_avatar(const AccountEnv& env, StoredSession session, const std::optional<StoredSession>& previous) {
    if (previous && previous->avatar_url == session.avatar_url && previous->avatar_data_url) {
        session.avatar_data_url = previous->avatar_data_url;
        return session;
    }
    if (!session.avatar_url) return session;
    const std::string& stored = *session.avatar_url;
    constexpr std::string_view small = "=s96-c";
    std::string first = stored;
    if (stored.ends_with(small)) first = stored.substr(0, stored.size() - small.size()) + "=s256-c";
    auto data = fetch_avatar_data_url(env, first);
    if (!data) data = fetch_avatar_data_url(env, stored);
    session.avatar_data_url = std::move(data);
    return session;
}

// --- status and sign-out ------------------------------------------------------

Result<AccountStatus> account_status(VirethAccountState& state, const AccountEnv& env) {
    std::lock_guard lock(state.account_lock());
    auto stored = load_session(env);
    if (!stored) return AccountStatus::signed_out();
    const std::int64_t clock = env.clock();
    const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);

    if (stored->expires_at > now + RENEWAL_MARGIN_SECONDS) {
        if (stored->avatar_data_url || !stored->avatar_url) return AccountStatus::from_session(*stored);
        StoredSession completed = with_avatar(env, *stored, std::nullopt);
        if (completed.avatar_data_url) (void)save_session(env, completed);
        return AccountStatus::from_session(completed);
    }

    auto renewed = token_grant(env, "refresh_token", Json{{"refresh_token", stored->refresh_token}});
    if (renewed) {
        StoredSession session = with_avatar(env, std::move(*renewed), stored);
        if (auto saved = save_session(env, session); !saved) return fail(saved.error());
        return AccountStatus::from_session(session);
    }
    if (renewed.error().kind == GrantErrorKind::Rejected) {
        log::warn("Corvessa session no longer valid: {}", renewed.error().text);
        clear_session(env);
        return AccountStatus::signed_out();
    }
    const std::uint64_t age = now > stored->verified_at ? now - stored->verified_at : 0;
    if (clock < 0 || age < OFFLINE_GRACE_SECONDS) {
        log::info("Corvessa account check offline ({}); using the saved session", renewed.error().text);
        return AccountStatus::from_session(*stored);
    }
    return AccountStatus::signed_out();
}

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

// --- browser sign-in pieces ------------------------------------------------

namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string percent_decode_form(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && encoding::hex_digit_value(value[i + 1]) >= 0 &&
                   encoding::hex_digit_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(encoding::hex_digit_value(value[i + 1]) * 16 + encoding::hex_digit_value(value[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8::lossy(bytes);
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    const auto digest = sha256(verifier);
    return encoding::base64_encode(digest, encoding::Alphabet::UrlSafe, false);
}

PkcePair pkce_pair() {
    std::array<std::uint8_t, 48> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        // A guessable verifier would let anyone who sees the code redeem it.
        std::fputs("the system random source failed\n", stderr);
        std::abort();
    }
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
    const std::string redirect = fmt::format("http://127.0.0.1:{}{}", port, CALLBACK_PATH);
    return fmt::format("{}/auth/v1/authorize?provider=google&redirect_to={}&code_challenge={}&code_challenge_method=s256",
                       base_url, percent_encode(redirect), challenge);
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        if (name == key) return percent_decode_form(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (end >= query.size()) return std::nullopt;
        start = end + 1;
    }
}

std::string callback_page(bool success) {
    const std::string_view title = success ? "Login concluído" : "Não foi possível entrar";
    const std::string_view message =
        success ? "Pode fechar esta aba e voltar para o Vireth Lumora." : "Volte para o Vireth Lumora e tente de novo.";
    const std::string document = fmt::format(
        "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>{}</title>         "
        "<style>body{{font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:center;         "
        "height:100vh;margin:0;background:#f7f8fa;color:#111}}main{{text-align:center}}         "
        "h1{{font-size:22px;margin:0 0 8px}}p{{color:#555;margin:0}}</style></head>         "
        "<body><main><h1>{}</h1><p>{}</p></main></body></html>",
        title, title, message);
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       document.size(), document);
}

// --- the callback server ---------------------------------------------------

namespace {

enum class Ready { First, Cancel, TimedOut, Failed };

// Waits for `fd` to become readable, for the cancel descriptor, or for the
// time to run out.
Ready wait_readable(int fd, int cancel_fd, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Ready::TimedOut;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{cancel_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (n < 0 && errno != EINTR) return Ready::Failed;
        if (n <= 0) continue;
        if (fds[0].revents != 0) return Ready::Cancel;
        if (fds[1].revents != 0) return Ready::First;
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a browser that went away changes nothing
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The request target: the second whitespace-separated word of the first line.
std::string_view request_target(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t at = 0;
    auto next_word = [&]() -> std::string_view {
        while (at < line.size() && text::is_ascii_space(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !text::is_ascii_space(line[at])) ++at;
        return line.substr(start, at - start);
    };
    (void)next_word();
    return next_word();
}

}  // namespace

CallbackOutcome wait_for_callback(int listen_fd, int cancel_fd, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds read_timeout) {
    using Kind = CallbackOutcome::Kind;
    for (;;) {
        switch (wait_readable(listen_fd, cancel_fd, deadline)) {
            case Ready::Cancel: return {Kind::Cancelled, std::string(CANCELLED_TEXT)};
            case Ready::TimedOut: return {Kind::Expired, std::string(EXPIRED_TEXT)};
            case Ready::Failed: return {Kind::Failed, posix::errno_text(errno)};
            case Ready::First: break;
        }
        posix::UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return {Kind::Failed, posix::errno_text(errno)};
        }
        const timeval send_limit{static_cast<time_t>(read_timeout.count() / 1000),
                                 static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000)};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

        // One read, within the read time-out; silence counts as an empty request.
        std::string buffer(CALLBACK_READ_BUFFER, '\0');
        std::size_t received = 0;
        const auto read_until = std::min(deadline, std::chrono::steady_clock::now() + read_timeout);
        switch (wait_readable(connection.get(), cancel_fd, read_until)) {
            case Ready::Cancel: return {Kind::Cancelled, std::string(CANCELLED_TEXT)};
            case Ready::TimedOut:
                if (std::chrono::steady_clock::now() >= deadline) return {Kind::Expired, std::string(EXPIRED_TEXT)};
                break;
            case Ready::Failed: break;  // an unreadable request, like silence
            case Ready::First: {
                ssize_t n;
                do {
                    n = ::read(connection.get(), buffer.data(), buffer.size());
                } while (n < 0 && errno == EINTR);
                if (n > 0) received = static_cast<std::size_t>(n);
                break;
            }
        }
        const std::string request = utf8::lossy(std::string_view(buffer).substr(0, received));
        const std::string_view target = request_target(request);
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

        if (path != CALLBACK_PATH) {
            send_all(connection.get(), NOT_FOUND_RESPONSE);
            continue;
        }
        auto code = query_param(query, "code");
        if (code && code->empty()) code.reset();
        send_all(connection.get(), callback_page(code.has_value()));
        ::shutdown(connection.get(), SHUT_WR);
        connection.reset();
        if (code) return {Kind::Code, std::move(*code)};
        if (auto description = query_param(query, "error_description")) return {Kind::Failed, std::move(*description)};
        if (auto error = query_param(query, "error")) return {Kind::Failed, std::move(*error)};
        return {Kind::Failed, std::string(LOGIN_CANCELLED_TEXT)};
    }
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
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
        return fail(fmt::format("Could not open login listener: {}", posix::errno_text(errno)));
    }
    return fd;
}

Result<std::uint16_t> listener_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(posix::errno_text(errno));
    return ntohs(address.sin_port);
}

}  // namespace

Result<AccountStatus> sign_in(VirethAccountState& state, const AccountEnv& env) {
    // A newer sign-in replaces every one that still waits for its browser.
    state.cancel_waiting_sign_ins();

    std::string code;
    PkcePair pkce;
    {
        auto listener = open_login_listener();
        if (!listener) return fail(listener.error());
        auto port = listener_port(listener->get());
        if (!port) return fail(port.error());
        pkce = pkce_pair();
        const std::string url = authorize_url(env.service.base_url, *port, pkce.challenge);

        // Registered before the browser opens, so a cancel from the page
        // while the browser starts is not lost.
        auto waiter = state.start_waiting();
        if (!waiter) return fail(waiter.error());
        if (!env.open_url) return fail("Could not open the browser: no URL opener");
        if (auto opened = env.open_url(url); !opened) return fail(fmt::format("Could not open the browser: {}", opened.error()));

        const auto deadline = std::chrono::steady_clock::now() + env.timings.sign_in_limit;
        auto outcome = wait_for_callback(listener->get(), waiter->fd(), deadline, env.timings.callback_read_timeout);
        if (outcome.kind != CallbackOutcome::Kind::Code) return fail(std::move(outcome.text));
        code = std::move(outcome.text);
    }  // the listener closes here, before the exchange

    if (env.focus_main_window) env.focus_main_window();

    std::lock_guard lock(state.account_lock());
    auto granted = token_grant(env, "pkce", Json{{"auth_code", code}, {"code_verifier", pkce.verifier}});
    if (!granted) return fail(std::move(granted.error().text));
    StoredSession session = with_avatar(env, std::move(*granted), std::nullopt);
    if (auto saved = save_session(env, session); !saved) return fail(saved.error());
    log::info("Signed in to Corvessa as {}", session.email);
    return AccountStatus::from_session(session);
}

}  // namespace quon_lumora::account
