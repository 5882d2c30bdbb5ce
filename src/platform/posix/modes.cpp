#include "platform/posix/modes.hpp"

#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ranges>
#include <vector>

namespace quon_lumora::posix {

namespace {

// Makes one folder; true when this call created it.
Result<bool> make_folder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir narrowed `mode` by the umask only; a narrower umask than
        // wished is restored too.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || ::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
        return true;
    }
    if (errno != EEXIST) return fail(errno_text(errno));
    // Made by someone else meanwhile: a folder (or a link to one) will do.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return fail(fmt::format("{} is not a directory", path.string()));
    }
    return false;
}

}  // namespace

Status keep_regular_file(int fd, int wanted_flags) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(std::string(not_a_regular_file_text));
    if ((wanted_flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(fd, F_GETFL);
        if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) return fail(errno_text(errno));
    }
    return {};
}

Status create_directories_with_modes(const std::filesystem::path& dir, mode_t mode, mode_t parent_mode) {
    // "a/b/" names "a/b".
    const std::filesystem::path target = dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
    // The missing components, from the deepest up.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = target; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) == 0) break;
        if (errno != ENOENT) return fail(errno_text(errno));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (const auto& folder : std::views::reverse(missing)) {
        const bool last = folder == target;
        QL_TRY(make_folder(folder, last ? mode : parent_mode));
    }
    if (missing.empty()) {
        struct stat info {};
        if (::stat(target.c_str(), &info) != 0) return fail(errno_text(errno));
        if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a directory", target.string()));
    }
    return {};
}

Result<UniqueFd> open_with_mode(const std::filesystem::path& path, int flags, mode_t mode) {
    // Created only when missing, so that a file it made can be told apart
    // from one that was there: only a new file gets the mode. A file that
    // goes between the two opens is created on the next round.
    // O_NONBLOCK: a FIFO under the name must not hold the open until a
    // reader comes; whatever was opened is then checked to be a plain file.
    const int existing = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int round = 0; round < 8; ++round) {
        UniqueFd fd(::open(path.c_str(), existing | O_CREAT | O_EXCL, mode));
        if (fd) {
            if (::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
            QL_TRY(keep_regular_file(fd.get(), flags));
            return fd;
        }
        if (errno != EEXIST) return fail(errno_text(errno));
        fd = UniqueFd(::open(path.c_str(), existing));
        if (fd) {
            QL_TRY(keep_regular_file(fd.get(), flags));
            return fd;
        }
        if (errno == ENXIO) return fail(std::string(not_a_regular_file_text));  // a FIFO without a reader
        if (errno != ENOENT) return fail(errno_text(errno));
    }
    return fail(errno_text(ENOENT));
}

}  // namespace quon_lumora::posix
