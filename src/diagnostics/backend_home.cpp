/*
 * Finds the user's home through the POSIX layer and builds the backend home path below it.
 */
#include "diagnostics/backend_home.hpp"

#include "platform/posix/user.hpp"

namespace quon_lumora::diagnostics {

std::optional<std::filesystem::path> home_dir() { return posix::home_dir(); }

std::filesystem::path lumora_dir() { return home_dir().value_or(std::filesystem::path(".")) / ".morvane" / "lumora"; }

}  // namespace quon_lumora::diagnostics
