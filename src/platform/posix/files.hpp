// Files written whole: a temporary file in the same directory, fsync, then an
// atomic rename over the target, so a reader sees the old or the new content
// and never a torn one.
#pragma once

#include "base/result.hpp"
#include "platform/posix/fd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::posix {

// Marks, while it lives, the current thread as one no file may be synced on:
// the thread that answers the page's calls holds up the window while a slow
// disk syncs. In builds with the tests a sync there ends the program naming
// the file, so the tests catch the call that does it.
class NoSyncHere {
public:
    NoSyncHere();
    ~NoSyncHere();
    NoSyncHere(const NoSyncHere&) = delete;
    NoSyncHere& operator=(const NoSyncHere&) = delete;
};

// Called before every sync of `path`; see NoSyncHere.
void expect_sync_allowed(const std::filesystem::path& path);

struct WriteOptions {
    // Mode of the file, given exactly whatever the umask: private unless
    // the caller says otherwise (an entry other programs must read). An open
    // umask never widens what the shell writes.
    unsigned mode = 0600;
    bool fsync = true;
    // The temporary file beside the target, when its name is part of a file
    // format; a unique one otherwise. A file or link left under that name is
    // removed first; anything else there is refused.
    std::optional<std::filesystem::path> temp_path;
};

// Writes `content` to `target` through a temporary file beside it, always
// created afresh (O_EXCL, O_NOFOLLOW), so a planted link is never written
// through. The text of a failure names the system error, and a given
// temporary when the failure is about it; callers add their own context.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         const WriteOptions& options = {});

// Creates or truncates `path` and writes all of `content` to it (synced);
// not atomic: a reader may see a torn file.
Status write_file_whole(const std::filesystem::path& path, std::string_view content, const WriteOptions& options = {});

inline Status write_private_file_atomic(const std::filesystem::path& target, std::string_view content) {
    WriteOptions options;
    options.mode = 0600;
    return write_file_atomic(target, content, options);
}

// A failed read: the system's error number (ENOENT for a missing file) and
// its text; EFBIG for a file beyond the caller's bound, with the caller's
// own text.
struct ReadFailure {
    int error = 0;
    std::string text;
    bool not_found() const;
    bool too_large() const;
};

// How much a small file may hold: the size a valid file of its kind can
// have. A larger one is never read whole: at most `max_bytes` + 1 bytes are
// read, and the read fails with `too_large_text`, the caller's own word for
// a file it cannot accept ("malformed", "invalid"), so a planted or sparse
// giant costs neither memory nor time.
struct SizeBound {
    std::size_t max_bytes = 0;
    std::string too_large_text;
};

struct ReadOptions {
    // Unless set, a `path` that is itself a symbolic link is refused.
    bool follow_link = true;
};

// Reads a small file whole, up to `bound`. The open never waits: a FIFO, a
// device or a socket placed under the name is refused ("not a regular file")
// instead of blocking the caller until some writer appears, which at launch
// would hang the start-up for good. /proc files count as regular files and
// are read to their end (within the bound).
Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, const SizeBound& bound,
                                                   const ReadOptions& options = {});

// The same, the failure's text only.
Result<std::string> read_file(const std::filesystem::path& path, const SizeBound& bound);

inline constexpr std::string_view not_a_regular_file_text = "not a regular file";

// Writes all of `bytes` to `fd`, again after a signal. 0, or the errno of the
// write that failed (EIO for one that wrote nothing).
int write_all_errno(int fd, std::string_view bytes);

// The same, the failure's text naming the system error.
Status write_all(int fd, std::string_view bytes);

// Flushes the entries of `dir` (a file just created or renamed in it) to
// disk. Best effort: a directory that cannot be opened is left alone. An
// empty path is the working directory.
void sync_directory(const std::filesystem::path& dir);

// Creates `dir` (and missing parents) and gives `dir` itself exactly `mode`
// whatever the umask. Unless `follow_link`, a `dir` that is a symbolic link
// is refused, never followed, so no write meant for it lands elsewhere.
Status ensure_directory(const std::filesystem::path& dir, unsigned mode, bool follow_link = false);

// An exclusive flock on a lock file, released when the object goes away.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    bool held() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // The locked descriptor itself; the lock lasts as long as it stays open.
    UniqueFd into_fd() && { return std::move(fd_); }

private:
    UniqueFd fd_;
};

enum class LockFailure { Busy, Open, Lock };

struct LockError {
    LockFailure kind;
    std::string text;  // the system error text
};

struct LockFileOptions {
    unsigned mode = 0600;   // for a lock file that does not exist yet (before the umask)
    bool truncate = false;  // empty the lock file when it is opened
};

// Opens (creating it) and locks `path` without waiting. The descriptor is
// O_CLOEXEC: no child ever inherits the lock.
Result<FileLock, LockError> try_lock_exclusive(const std::filesystem::path& path, const LockFileOptions& options = {});

}  // namespace quon_lumora::posix
