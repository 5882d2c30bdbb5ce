// Where the backend home is: every record of the shell (logs, the owner
// file, markers) lives under it.
#pragma once

#include <filesystem>
#include <optional>

namespace quon_lumora::diagnostics {

// The user's home directory: $HOME when it is set and not empty, else the
// password database entry of the current user; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// The backend home: "<home>/.morvane/lumora"; "." stands for the home when it
// is not known. Never fails.
std::filesystem::path lumora_dir();

}  // namespace quon_lumora::diagnostics
