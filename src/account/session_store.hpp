// The session file "vireth-account.json" in the application configuration
// directory: private, written atomically, read leniently.
#pragma once

#include "account/vireth_account.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::account {

Result<std::filesystem::path> session_path(const AccountEnv& env);
// No path, no file, an unreadable or malformed file: no session, silently.
std::optional<StoredSession> load_session(const AccountEnv& env);
Status save_session(const AccountEnv& env, const StoredSession& session);
// Removes the file; every failure is ignored.
void clear_session(const AccountEnv& env);

// Compact JSON, the nine keys in order, absent values as null.
std::string session_to_json(const StoredSession& session);
std::optional<StoredSession> session_from_json(std::string_view text);

}  // namespace quon_lumora::account
