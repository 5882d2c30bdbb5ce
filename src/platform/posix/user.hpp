// Who the user is, as the system knows them.
#pragma once

#include <filesystem>
#include <optional>

namespace quon_lumora::posix {

// $HOME when it is set and not empty, else the password database entry of
// the current user; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// The running executable (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace quon_lumora::posix
