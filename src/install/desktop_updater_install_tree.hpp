// Installing a release archive: a .tar.gz of the program's install tree is
// extracted beside the install folder, checked whole, and swapped in by
// renames; the old tree stays in place until the new one is.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quon_lumora::install::desktop_updater {

struct InstallOptions {
    // The folder that holds the installed tree ("bin", "share", ...).
    std::filesystem::path install_dir;
    // A file the new tree must hold to be this program ("bin/quon-lumora").
    std::optional<std::string> required_file;
    // Refuses archives that unpack to more than this.
    std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
};

// Reads the archive from `fd` (from its current offset). An entry outside
// the tree (absolute, with ".."), a link that leaves it, or an entry of
// another kind than file, folder or link refuses the whole archive and
// leaves the install folder as it was.
Status install_archive(int fd, const InstallOptions& options);

// The install folder of a program at `executable`: the folder above its
// "bin", when that "bin" holds nothing but this program's executables (a
// shared prefix such as /usr belongs to the system's package manager).
Result<std::filesystem::path> install_folder_of(const std::filesystem::path& executable);

}  // namespace quon_lumora::install::desktop_updater
