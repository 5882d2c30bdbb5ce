// The application configuration directory and the small marker and
// preference files the shell keeps in it.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"
#include "platform/posix/files.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::main {

// The configuration directory of the application, or "Could not determine
// app configuration directory: {error}".
Result<std::filesystem::path> app_config_dir(const platform::AppHandle& app);
Result<std::filesystem::path> app_config_dir(const std::optional<std::filesystem::path>& resolved);

// Creates `dir` with its missing parents (0700 whatever the umask), or
// "Failed to create app configuration directory {directory}: {error}".
Status create_config_dir(const std::filesystem::path& dir);

// Writes `content` whole: a temporary file beside the target, then a rename,
// so a reader never sees half a marker: 0600 whatever the umask.
// The error is the system's text.
Status write_whole_file(const std::filesystem::path& path, std::string_view content);

// A read of a small text file, at most `bound`: the content, or the
// system's error number and text (the bound's own text beyond it).
using posix::ReadFailure;
using posix::SizeBound;
Result<std::string, ReadFailure> read_small_file(const std::filesystem::path& path, const SizeBound& bound);
// Markers and preferences hold a word or a version.
inline constexpr std::size_t marker_file_max_bytes = 4096;


// "true" or "false" exactly; otherwise the reason.
Result<bool> parse_bool(std::string_view text);
inline constexpr std::string_view not_a_bool_text = "provided string was not `true` or `false`";

}  // namespace quon_lumora::main
