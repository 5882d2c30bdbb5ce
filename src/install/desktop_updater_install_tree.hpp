// Installing a release archive: a .tar.gz of the program's install tree is
// extracted beside the install folder, checked whole, and swapped in by
// renames; the old tree stays in place until the new one is.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// --- the policy for one entry ---------------------------------------------------

enum class ArchiveEntryType { File, Folder, Symlink, Other };

// An entry of the archive as it states itself.
struct ArchiveEntry {
    std::string name;
    ArchiveEntryType type = ArchiveEntryType::File;
    std::optional<std::string> hardlink;        // the path it is a hard link to
    std::optional<std::string> symlink_target;  // a symlink's text
    std::optional<std::uint64_t> size;          // when the archive states it
    std::uint32_t perm = 0644;
};

// What the entries before the next one leave for its checks.
struct ArchivePolicyState {
    // The symlinks met so far, by their place in the tree: a hard link to
    // one is another symlink with the same text, read from its own folder.
    std::map<std::filesystem::path, std::string> symlinks;
    std::uint64_t unpacked = 0;
};

// Where an accepted entry goes; both paths are relative to the tree.
struct EntryPlacement {
    std::filesystem::path path;
    std::optional<std::filesystem::path> hardlink_to;
    std::uint32_t perm = 0;    // no set-id bits, no writes by others
    bool is_link = false;      // resolved again on disk once all are written
    bool writes_data = false;  // the file's bytes follow the entry
    bool operator==(const EntryPlacement&) const = default;
};

// Accepts an entry, or refuses it, and with it the whole archive, with the
// user's text: a path outside the tree, a link that leaves it, a kind other
// than file, folder or link, or more unpacked bytes than `max_unpacked_bytes`
// with the entries before it. Touches no file.
Result<EntryPlacement> place_archive_entry(const ArchiveEntry& entry, ArchivePolicyState& seen,
                                           std::uint64_t max_unpacked_bytes);

// The install folder of a program at `executable`: the folder above its
// "bin", when that "bin" holds nothing but this program's executables (a
// shared prefix such as /usr belongs to the system's package manager).
Result<std::filesystem::path> install_folder_of(const std::filesystem::path& executable);

// --- work files of a run -------------------------------------------------------
// A partial download and a staging folder are locked (flock) by the run that
// writes them, for as long as it writes them; a killed run's lock goes with
// it. So a later run tells an abandoned one from a live one of any process.

enum class Claim { Ours, Taken };
// Locks a work file or folder the caller has just created at `path`. Taken:
// a clean-up of another run removed it between its creation and the lock;
// the caller makes another.
Claim claim_new(int fd);

// The file in a staging folder, while it is being filled, that marks it as
// one this program made: "{st_dev}:{st_ino}\n" of the folder itself.
inline constexpr const char* staging_marker_name = ".quon-lumora-staging";

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Removes `path` (a regular file, or a folder marked as a staging folder
// with all it holds) when it is this user's, no live run holds its lock and,
// when `expected` is given, it is still that file.
void remove_if_abandoned(const std::filesystem::path& path, std::optional<FileId> expected = std::nullopt);
// Whether `name` is `prefix` and six letters or digits, as mkstemp makes them.
bool is_work_name(std::string_view name, std::string_view prefix);

// Removes the staging folders (".NAME.update-XXXXXX") that killed installs
// left beside the install folder `install_dir`: only folders they marked,
// never a file, a link or an unmarked folder of such a name.
void remove_abandoned_staging(const std::filesystem::path& install_dir);

}  // namespace quon_lumora::install::desktop_updater
