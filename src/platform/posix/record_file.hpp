// A small private record file that several processes of one user read and
// rewrite in turn (the records of work files a killed process may leave
// behind): opened without following a link, locked (flock) for the whole
// read-modify-write, and written back synced.
#pragma once

#include "platform/posix/fd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::posix {

class RecordFile {
public:
    enum class Wait { No, Yes };
    // The record at `path`, open and locked. None when there is none (and
    // `create` is false), when it is not a regular file of this user's, on
    // any error, or, with Wait::No, when another process holds its lock.
    // Its mode is made 0600.
    static std::optional<RecordFile> open(const std::filesystem::path& path, bool create, Wait wait);

    // At most `max_bytes` of its text, from its start.
    std::string read(std::size_t max_bytes) const;
    // Replaces its text, synced; empty text removes the record.
    void replace(std::string_view text);

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace quon_lumora::posix
