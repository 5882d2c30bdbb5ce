#include "platform/posix/files.hpp"

#include "platform/posix/modes.hpp"

#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quon_lumora::posix {

namespace {

thread_local int no_sync_depth = 0;

std::string temp_name_for(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.{}.{:016x}.tmp", target.filename().string(), ::getpid(), rng());
}

// Creates (or, unless `exclusive`, truncates) `path` and writes `content`
// whole, synced to disk when asked.
Status write_whole(const std::filesystem::path& path, std::string_view content, const WriteOptions& options,
                   bool exclusive, bool* created = nullptr) {
    const auto mode = static_cast<mode_t>(options.mode);
    // An exclusive temporary never follows a link, leftover or planted.
    // O_NONBLOCK: a FIFO under the name refuses the open instead of holding
    // it until a reader comes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (exclusive ? O_EXCL | O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd) return fail(errno == ENXIO ? std::string(not_a_regular_file_text) : errno_text(errno));
    if (created != nullptr) *created = exclusive;
    // Checked before the truncation, so no device is ever emptied.
    QL_TRY(keep_regular_file(fd.get(), 0));
    if (!exclusive && ::ftruncate(fd.get(), 0) != 0) return fail(errno_text(errno));
    ::fchmod(fd.get(), mode);  // exactly: neither narrowed nor left wide by the umask
    QL_TRY(write_all(fd.get(), content));
    if (options.fsync) {
        expect_sync_allowed(path);
        if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    }
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    return {};
}

// A given temporary's name can be foreseen: what an earlier run left there
// goes (a file, or a link, never what it points to); anything else there is
// refused, and kept.
Status clear_stale_temporary(const std::filesystem::path& temp) {
    struct stat info {};
    if (::lstat(temp.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return fail(fmt::format("{}: {}", temp.string(), errno_text(errno)));
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
        return fail(fmt::format("{}: {}", temp.string(), not_a_regular_file_text));
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("{}: {}", temp.string(), errno_text(errno)));
    return {};
}

}  // namespace

NoSyncHere::NoSyncHere() { ++no_sync_depth; }
NoSyncHere::~NoSyncHere() { --no_sync_depth; }

void expect_sync_allowed([[maybe_unused]] const std::filesystem::path& path) {
#ifdef QUON_LUMORA_STRICT_DISCARDS
    if (no_sync_depth > 0) {
        std::fprintf(stderr, "%s: synced on a thread that must not wait for the disk\n", path.c_str());
        std::abort();
    }
#endif
}

Status write_file_whole(const std::filesystem::path& path, std::string_view content, const WriteOptions& options) {
    return write_whole(path, content, options, false);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view content, const WriteOptions& options) {
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const auto temp = options.temp_path.value_or(dir / temp_name_for(target));
    if (options.temp_path) QL_TRY(clear_stale_temporary(temp));
    // Always created afresh: whatever appears under the name meanwhile is
    // refused, not written through.
    bool created = false;
    if (auto s = write_whole(temp, content, options, true, &created); !s) {
        // Only what this call made is removed.
        if (created) ::unlink(temp.c_str());
        if (!created && options.temp_path) return fail(fmt::format("{}: {}", temp.string(), s.error()));
        return s;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(errno_text(e));
    }
    return {};
}

int write_all_errno(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Status write_all(int fd, std::string_view bytes) {
    if (const int error = write_all_errno(fd, bytes); error != 0) return fail(errno_text(error));
    return {};
}

void sync_directory(const std::filesystem::path& dir) {
    expect_sync_allowed(dir);
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

bool ReadFailure::not_found() const { return error == ENOENT; }
bool ReadFailure::too_large() const { return error == EFBIG; }

Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, const SizeBound& bound,
                                                   const ReadOptions& options) {
    // O_NONBLOCK makes opening a FIFO without a writer return at once (and
    // keeps a device from waiting for a carrier); the type is then checked on
    // the descriptor itself, so a swap after the open changes nothing.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        const int error = errno;
        return std::unexpected(ReadFailure{error, errno_text(error)});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        const int error = errno;
        return std::unexpected(ReadFailure{error, errno_text(error)});
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{EINVAL, std::string(not_a_regular_file_text)});
    const auto too_large = [&] { return std::unexpected(ReadFailure{EFBIG, bound.too_large_text}); };
    // The size the file reports is its own word; /proc files report none, and
    // a file may grow while it is read, so the read itself stops one byte
    // past the bound too.
    if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > bound.max_bytes) return too_large();
    const std::size_t wanted = bound.max_bytes < SIZE_MAX ? bound.max_bytes + 1 : SIZE_MAX;
    std::string content;
    const auto reported = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    content.reserve(std::min(reported, bound.max_bytes) + 1);
    char buffer[16384];
    while (content.size() < wanted) {
        const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, wanted - content.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            return std::unexpected(ReadFailure{error, errno_text(error)});
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (content.size() > bound.max_bytes) return too_large();
    return content;
}

Result<std::string> read_file(const std::filesystem::path& path, const SizeBound& bound) {
    auto content = read_regular_file(path, bound);
    if (!content) return fail(std::move(content.error().text));
    return std::move(*content);
}

Result<FileLock, LockError> try_lock_exclusive(const std::filesystem::path& path, const LockFileOptions& options) {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(options.mode)));
    if (!fd) return std::unexpected(LockError{LockFailure::Open, errno_text(errno)});
    if (auto regular = keep_regular_file(fd.get(), 0); !regular) {
        return std::unexpected(LockError{LockFailure::Open, regular.error()});
    }
    if (options.truncate && ::ftruncate(fd.get(), 0) != 0) {
        return std::unexpected(LockError{LockFailure::Open, errno_text(errno)});
    }
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(LockError{LockFailure::Busy, errno_text(errno)});
        return std::unexpected(LockError{LockFailure::Lock, errno_text(errno)});
    }
}

Status ensure_directory(const std::filesystem::path& dir, unsigned mode, bool follow_link) {
    if (dir.has_parent_path()) {
        // Parents it creates are private whatever the umask.
        QL_TRY(create_directories_with_modes(dir.parent_path(), private_dir_mode));
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return fail(errno_text(errno));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(fmt::format("{} is not a directory", dir.string()));
        return fail(errno_text(errno));
    }
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace quon_lumora::posix
