// Shared helpers of the diagnostics layer that every subsystem uses: where
// the backend home is and how run identifiers are made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::diagnostics {

// The user's home directory: $HOME when it is set and not empty, else the
// password database entry of the current user; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// The backend home: "<home>/.morvane/lumora"; "." stands for the home when it
// is not known. Never fails.
std::filesystem::path lumora_dir();

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_millis();

// "<prefix>-<unix ms>-<n>" with n from one process-wide counter starting at
// 1. The prefix keeps ASCII letters, digits, "_", "-" and "."; any other
// character becomes "_".
std::string new_id(std::string_view prefix);

}  // namespace quon_lumora::diagnostics
