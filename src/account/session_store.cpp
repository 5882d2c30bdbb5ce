/*
 * Converts a StoredSession to JSON text and back through one field table and keeps that text in a
 * single file. Loading, saving and clearing each ask session_path first, so they agree on the
 * file, and none touches the disk when the config directory is unknown. Loading turns its failures
 * into an empty result, while saving returns them as errors with a text. No lock is taken here:
 * sign_out, for one, holds the account lock around its load and clear.
 */
#include "account/session_store.hpp"

#include "base/json_fields.hpp"
#include "base/json_strict.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace quon_lumora::account {

namespace {

// Writing and reading share this table, so a key changed here changes in both directions at once,
// and files already written under the old key no longer match it.
constexpr auto session_fields = json::fields<StoredSession>(
    json::field("access_token", &StoredSession::access_token, json::required_string),
    json::field("refresh_token", &StoredSession::refresh_token, json::required_string),
    json::field("expires_at", &StoredSession::expires_at, json::required_u64),
    json::field("user_id", &StoredSession::user_id, json::required_string),
    json::field("email", &StoredSession::email, json::required_string),
    json::field("name", &StoredSession::name, json::optional_string),
    json::field("avatar_url", &StoredSession::avatar_url, json::optional_string),
    json::field("avatar_data_url", &StoredSession::avatar_data_url, json::optional_string),
    json::field("verified_at", &StoredSession::verified_at, json::required_u64));

}  // namespace

// --- session file --------------------------------------------------------------

Result<std::filesystem::path> session_path(const AccountEnv& env) {
    if (!env.config_dir) {
        return fail("Config dir unavailable: neither XDG_CONFIG_HOME nor the home directory is known");
    }
    return *env.config_dir / session_file_name;
}

std::string session_to_json(const StoredSession& session) { return json::to_object(session, session_fields).dump(); }

// Text that does not parse, a top-level value other than an object, and fields that do not fit the
// table all give nullopt, so a half-filled session is never returned.
std::optional<StoredSession> session_from_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto session = json::from_object(*parsed, session_fields);
    if (!session) return std::nullopt;
    return std::move(*session);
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
    // With an empty config directory the path is the bare file name, which has no parent to
    // create.
    if (path.has_parent_path()) {
        if (auto made = posix::create_directories_with_modes(path.parent_path(), posix::private_dir_mode); !made) {
            return fail(fmt::format("Could not create {}: {}", path.parent_path().string(), made.error()));
        }
    }
    std::string text;
    // Serializing can throw. Catching it here, before the write starts, returns an error and
    // leaves an earlier session file as it was.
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
