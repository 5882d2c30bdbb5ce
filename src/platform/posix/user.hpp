// Who the user is, as the system knows them.
#pragma once

#include <filesystem>
#include <optional>

namespace quon_lumora::posix {

// $HOME when it is set and not empty, else the password database entry of
// the current user; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// A folder named by an environment variable (the XDG ones): only an
// absolute, non-empty value counts.
std::optional<std::filesystem::path> absolute_env_dir(const char* name);

// The running executable (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace quon_lumora::posix
