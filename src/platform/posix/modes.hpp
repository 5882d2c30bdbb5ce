// Folders and files created with exact permission bits whatever the process
// umask: a launcher that runs the shell under umask 000 must not leave a
// folder any local user can write into (an autostart entry placed there runs
// at this user's next login) or a log any local user can read.
#pragma once

#include "base/result.hpp"
#include "platform/posix/fd.hpp"

#include <filesystem>
#include <sys/types.h>

namespace quon_lumora::posix {

// Folders the shell keeps for itself; the autostart folder is the desktop's
// and by custom readable by all.
inline constexpr mode_t private_dir_mode = 0700;
inline constexpr mode_t private_file_mode = 0600;

// Creates `dir` and every missing parent. Each folder this call creates gets
// exactly `mode` (`dir`) or `parent_mode` (the parents); folders that exist
// already keep theirs. A component that exists but is no folder is an error
// ("{path} is not a directory"); a symbolic link to a folder is the user's
// own layout (dotfiles kept elsewhere) and is followed.
Status create_directories_with_modes(const std::filesystem::path& dir, mode_t mode,
                                     mode_t parent_mode = private_dir_mode);

// Opens `path` with `flags` (O_CREAT among them), never through a symbolic
// link, and gives a file this call created exactly `mode`. The open never
// waits: a FIFO, a device or a socket under the name is refused ("not a
// regular file").
Result<UniqueFd> open_with_mode(const std::filesystem::path& path, int flags, mode_t mode);

// Checks that `fd`, opened with O_NONBLOCK so that the open could not wait,
// is a regular file, and takes O_NONBLOCK off again unless `wanted_flags`
// holds it.
Status keep_regular_file(int fd, int wanted_flags);

}  // namespace quon_lumora::posix
