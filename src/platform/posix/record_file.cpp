/*
 * Keeps one record's text behind a lock, using a single descriptor throughout. Opening settles
 * which file is held and locks it; read and replace then work on that descriptor, so a read and
 * the replace after it are one step towards other processes that open the record the same way. The
 * lock lasts while the descriptor stays open.
 */
#include "platform/posix/record_file.hpp"

#include "platform/posix/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quon_lumora::posix {

std::optional<RecordFile> RecordFile::open(const std::filesystem::path& path, bool create, Wait wait) {
    // Another process may remove an emptied record between the open and the
    // lock: then the name is opened again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // O_NONBLOCK keeps the open from hanging on a FIFO at this path, since the file type is
        // checked only afterwards.
        const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
        UniqueFd fd(::open(path.c_str(), flags, 0600));
        if (!fd) return std::nullopt;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            return std::nullopt;
        }
        int locked = -1;
        do {
            locked = ::flock(fd.get(), wait == Wait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) return std::nullopt;
        struct stat named {};
        // The lock sits on the inode, not the name: if the name now leads elsewhere, the next
        // process would lock a different file.
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            continue;
        }
        if ((opened.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
        RecordFile record;
        record.path_ = path;
        record.fd_ = std::move(fd);
        return record;
    }
    return std::nullopt;
}

std::string RecordFile::read(std::size_t max_bytes) const {
    std::string text(max_bytes, '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

void RecordFile::replace(std::string_view text) {
    if (text.empty()) {
        ::unlink(path_.c_str());
        return;
    }
    // Without the seek, a second replace would write at the offset the first one left, behind a
    // gap of zero bytes.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return;
    if (!write_all(fd_.get(), text)) return;
    expect_sync_allowed(path_);
    ::fsync(fd_.get());
}

}  // namespace quon_lumora::posix
