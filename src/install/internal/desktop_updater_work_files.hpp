// The record of the work files a self-update run makes in the backend home
// (".desktop-update-" and six letters or digits: a partial download, a
// metadata file before its rename). Each is entered in the record right
// after it is made and struck once it is renamed into place or removed, so a
// killed run's files can be removed later while a file of the same shape
// that this program never made (a user's, or a copy of one of ours) is kept.
//
// The record is one private file in the backend home, ".desktop-update-work-v1":
// one line per file, "NAME DEVICE INODE", at most `max_recorded_work_files`
// lines. It is only ever trusted as far as the backend home's own work
// names: an entry names a file in that folder alone, of a work name's shape,
// and counts only while the file there is still the one recorded.
//
// The record's own lock is the last one taken: nothing else is locked while
// it is held (the prepared bundle's files lock may be held before it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quon_lumora::install::desktop_updater {

inline constexpr std::string_view work_record_name = ".desktop-update-work-v1";
// The prepared bundle: of a work name's shape, but never a work file.
inline constexpr std::string_view bundle_name = ".desktop-update-bundle";
inline constexpr std::size_t max_recorded_work_files = 64;

// Enters the file open as `fd`, just made as `dir`/`name`. Best effort: a
// file that cannot be recorded is only never removed by the clean-up.
void record_work_file(const std::filesystem::path& dir, std::string_view name, int fd);

// Strikes `name` from the record (the file was renamed or removed).
void forget_work_file(const std::filesystem::path& dir, std::string_view name);

// Removes the recorded files that are still the ones recorded and that no
// live run holds (`remove_if_abandoned`), and strikes them and every entry
// whose file is gone or another one now. Entries of live runs stay.
void remove_recorded_work_files(const std::filesystem::path& dir);

}  // namespace quon_lumora::install::desktop_updater
