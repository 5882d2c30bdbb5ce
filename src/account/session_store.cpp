#include "account/session_store.hpp"

#include "base/json_strict.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace quon_lumora::account {

namespace {
using json::nullable;
}  // namespace

// --- session file --------------------------------------------------------------

Result<std::filesystem::path> session_path(const AccountEnv& env) {
    if (!env.config_dir) {
        return fail("Config dir unavailable: neither XDG_CONFIG_HOME nor the home directory is known");
    }
    return *env.config_dir / session_file_name;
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
    // The picture's data URL (at most 512 KiB, base64) and the fields of a
    // token answer (at most 1 MiB, each byte escaped at worst six-fold).
    constexpr std::size_t session_file_max_bytes = 8 * 1024 * 1024;
    auto path = session_path(env);
    if (!path) return std::nullopt;
    auto text = posix::read_file(*path, {session_file_max_bytes, json::too_large_text(session_file_max_bytes)});
    if (!text) return std::nullopt;
    return session_from_json(*text);
}

Status save_session(const AccountEnv& env, const StoredSession& session) {
    QL_TRY_ASSIGN(auto path, session_path(env));
    if (path.has_parent_path()) {
        if (auto made = posix::create_directories_with_modes(path.parent_path(), posix::private_dir_mode); !made) {
            return fail(fmt::format("Could not create {}: {}", path.parent_path().string(), made.error()));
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
    return posix::write_private_file_atomic(path, text);
}

void clear_session(const AccountEnv& env) {
    auto path = session_path(env);
    if (!path) return;
    ::unlink(path->c_str());
}

}  // namespace quon_lumora::account
