/*
 * Deletes a tree depth first, working from directory descriptors instead of full paths below the
 * root. remove_tree handles the root by its type, and empty_directory calls itself for each
 * subdirectory before removing the emptied name from the parent. One Removal is passed through the
 * whole descent, so a failure is recorded while the siblings are still tried.
 */
#include "platform/posix/tree.hpp"

#include "platform/posix/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::posix {

namespace {

// Deeper trees than this are left in place rather than risk the stack or
// the descriptor limit; nothing this program makes comes close.
constexpr int max_depth = 256;

// Keeps the first failure, the likely cause of later ones such as ENOTEMPTY from a parent. ENOENT
// is ignored, because an entry that is already gone is what was wanted.
struct Removal {
    int first_error = 0;
    void note(int error) {
        if (first_error == 0 && error != 0 && error != ENOENT) first_error = error;
    }
};

// Empties the directory open as `dir_fd`, which it takes over.
void empty_directory(int dir_fd, int depth, Removal& removal) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        removal.note(errno);
        ::close(dir_fd);
        return;
    }
    // The names are collected before anything is deleted, as readdir need not give a steady
    // listing of a directory that changes under it.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    const int fd = dirfd(dir);
    for (const std::string& name : names) {
        // Unlinking comes first, so files and links need no type check; a directory refuses with
        // EISDIR on Linux or EPERM under POSIX.
        if (unlinkat(fd, name.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
            removal.note(errno);
            continue;
        }
        // The root is emptied at depth 1, so a directory at depth 256 still loses its files, but
        // its subdirectories stay and are noted as ELOOP.
        if (depth >= max_depth) {
            removal.note(ELOOP);
            continue;
        }
        const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            removal.note(errno);
            continue;
        }
        empty_directory(child, depth + 1, removal);
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) removal.note(errno);
    }
    // Also closes dir_fd, which fdopendir took over; fd is the same descriptor and ends here too.
    closedir(dir);
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return fail(std::strerror(errno));
    }
    Removal removal;
    if (!S_ISDIR(info.st_mode)) {
        if (unlink(path.c_str()) != 0) removal.note(errno);
    } else {
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Swapped for a link since the lstat: remove the link itself.
            if (errno == ENOTDIR || errno == ELOOP) {
                if (unlink(path.c_str()) != 0) removal.note(errno);
            } else {
                removal.note(errno);
            }
        } else {
            empty_directory(fd, 1, removal);
            if (rmdir(path.c_str()) != 0) removal.note(errno);
        }
    }
    if (removal.first_error != 0) return fail(std::strerror(removal.first_error));
    return {};
}

void remove_tree_in_background(std::filesystem::path path) {
    try {
        std::thread([path = std::move(path)] {
            may_fail(remove_tree(path), "what is left of the folder is removed at the next start");
        }).detach();
    } catch (const std::system_error&) {
        // Left for the next launch's clean-up.
    }
}

}  // namespace quon_lumora::posix
