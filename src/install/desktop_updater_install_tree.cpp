#include "install/desktop_updater_install_tree.hpp"

#include "platform/posix/fd.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quon_lumora::install::desktop_updater {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// The entry's path as components inside the tree; none when it is absolute
// or climbs with "..". "." components and a leading "./" are dropped.
std::optional<fs::path> tree_relative(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.empty()) return fs::path(".");
    return out;
}

// Whether a relative link target, read from the link's folder, stays in
// the tree when taken word by word.
bool link_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> stack;
    for (const auto& part : link.parent_path()) {
        if (part != ".") stack.push_back(part.string());
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        const auto slash = target.find('/', start);
        const auto part = target.substr(start,
                                        slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else if (!part.empty() && part != ".") {
            stack.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

bool within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// Removes a tree without following links, ignoring errors.
void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The entry's own statements, for the policy.
ArchiveEntry stated_entry(archive_entry* entry) {
    ArchiveEntry stated;
    const char* name = archive_entry_pathname(entry);
    stated.name = name != nullptr ? name : "";
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: stated.type = ArchiveEntryType::File; break;
        case AE_IFDIR: stated.type = ArchiveEntryType::Folder; break;
        case AE_IFLNK: stated.type = ArchiveEntryType::Symlink; break;
        default: stated.type = ArchiveEntryType::Other; break;
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) stated.hardlink = hardlink;
    if (const char* target = archive_entry_symlink(entry)) stated.symlink_target = target;
    if (archive_entry_size_is_set(entry)) stated.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    stated.perm = static_cast<std::uint32_t>(archive_entry_perm(entry));
    return stated;
}

// Extracts the archive into `root`, entry by entry as the policy places
// them, then checks the written tree as a whole.
Status extract(int fd, const fs::path& root, const InstallOptions& options) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return fail("Could not start reading the update archive.");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Our own checks refuse paths outside the tree; these keep the writer
    // from ever writing through a link it finds on disk.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        return fail(fmt::format("The update archive cannot be read: {}", archive_error(reader.get())));
    }

    std::vector<fs::path> links;
    ArchivePolicyState seen;
    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return fail(fmt::format("The update archive cannot be read: {}", archive_error(reader.get())));
        }
        ++entries;
        const ArchiveEntry stated = stated_entry(entry);
        const std::string& name = stated.name;
        auto placed = place_archive_entry(stated, seen, options.max_unpacked_bytes);
        QL_TRY(placed);
        if (placed->hardlink_to) archive_entry_set_hardlink(entry, (root / *placed->hardlink_to).c_str());
        if (placed->is_link) links.push_back(root / placed->path);
        archive_entry_set_perm(entry, static_cast<mode_t>(placed->perm));
        archive_entry_set_pathname(entry, (root / placed->path).c_str());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail(fmt::format("The update could not be unpacked ({}): {}", name, archive_error(writer.get())));
        }
        if (placed->writes_data) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                    return fail(fmt::format("The update archive cannot be read: {}", archive_error(reader.get())));
                }
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail(
                        fmt::format("The update could not be unpacked ({}): {}", name, archive_error(writer.get())));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail(fmt::format("The update could not be unpacked ({}): {}", name, archive_error(writer.get())));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail(fmt::format("The update could not be unpacked: {}", archive_error(writer.get())));
    }
    if (entries == 0) return fail("The update archive is empty.");

    // Word-by-word checks cannot see a link through another link: resolve
    // every link on disk as well.
    std::error_code error;
    for (const auto& link : links) {
        const auto resolved = fs::weakly_canonical(link, error);
        if (error || !within(root, resolved)) {
            return fail(fmt::format("The update archive has a link that leaves its tree: {}",
                                    fs::relative(link, root, error).string()));
        }
    }
    if (options.required_file) {
        const auto status = fs::symlink_status(root / *options.required_file, error);
        if (error || !fs::is_regular_file(status)) {
            return fail(fmt::format("The update archive does not hold {}.", *options.required_file));
        }
    }
    return {};
}

// The mark a staging folder gets when it is made: its own identity, so a
// folder of the same shape made by anyone else, or a copy of one of ours,
// never reads as ours.
std::string staging_marker_text(const struct stat& folder) {
    return fmt::format("{}:{}\n", static_cast<unsigned long long>(folder.st_dev),
                       static_cast<unsigned long long>(folder.st_ino));
}

void mark_staging(int folder_fd) {
    struct stat info {};
    if (::fstat(folder_fd, &info) != 0) return;
    // Unmarked, a killed install's folder is left for good: never removed
    // as someone else's.
    posix::UniqueFd marker(
        ::openat(folder_fd, staging_marker_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker)
        may_fail(posix::write_all(marker.get(), staging_marker_text(info)),
                 "a marker without its text is taken for someone else's folder, which is only kept");
}

bool marked_staging(int folder_fd, const struct stat& folder) {
    posix::UniqueFd marker(::openat(folder_fd, staging_marker_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!marker) return false;
    char text[64] = {};
    const ssize_t n = ::read(marker.get(), text, sizeof text);
    return n > 0 && std::string_view(text, static_cast<std::size_t>(n)) == staging_marker_text(folder);
}

// The program's own names in its tree: what its install rules put there
// (named after the package or the application id) and what a release may
// add or drop (`*` stands within one path component). The install test
// lays a tree out with the project's own install rules and updates it, so
// a rule that adds a name this list lacks fails there.
constexpr std::array own_installed_files = {
    "bin/quon-lumora*",
    "share/applications/ai.quon.lumora*.desktop",
    // The desktop entry's name before it took the application id's.
    "share/applications/quon-lumora*.desktop",
    "share/metainfo/ai.quon.lumora*",
    // Any theme, size and context: the application's icons and the tray's.
    "share/icons/*/*/*/quon-lumora*",
    "share/icons/*/*/*/ai.quon.lumora*",
    "share/man/*/quon-lumora*",
};
constexpr std::string_view own_folder = "quon-lumora";
// A tree of this program's holds a few dozen entries.
constexpr std::size_t max_tree_entries = 100'000;

bool is_own_installed_file(const fs::path& relative) {
    // Whatever lies in a folder of the program's name (share/quon-lumora,
    // share/doc/quon-lumora, lib/quon-lumora).
    for (const auto& part : relative.parent_path()) {
        if (part == own_folder) return true;
    }
    const auto path = relative.generic_string();
    for (const char* pattern : own_installed_files) {
        if (::fnmatch(pattern, path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    }
    return false;
}

// The tree is replaced whole: one that holds another program's files (a
// shared prefix whose "bin" happens to hold only ours, such as ~/.local) is
// refused, or the update would delete them.
Status check_own_tree(const fs::path& target) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(target, error))) return {};
    std::size_t seen = 0;
    for (fs::recursive_directory_iterator it(target, error), end; it != end; it.increment(error)) {
        if (error) break;
        if (++seen > max_tree_entries) {
            return fail(fmt::format("The install folder {} holds too many files.", target.string()));
        }
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == fs::file_type::directory) continue;
        const auto relative = it->path().lexically_relative(target);
        if (!is_own_installed_file(relative)) {
            return fail(
                fmt::format("The install folder {} also holds {}, which is not this program's; it updates "
                            "only an install folder of its own.",
                            target.string(), relative.generic_string()));
        }
    }
    if (error) return fail(fmt::format("{}: {}", target.string(), error.message()));
    return {};
}

// Puts `fresh` in the place of `target`. With an exchange the swap is one
// step; otherwise the old tree is renamed aside first and put back when the
// new one cannot take its place.
Status swap_in(const fs::path& fresh, const fs::path& target) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(target, error))) {
        if (::rename(fresh.c_str(), target.c_str()) != 0) {
            return fail(fmt::format("{}: {}", target.string(), posix::errno_text(errno)));
        }
        return {};
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        remove_tree(fresh);  // now the old tree
        return {};
    }
    const fs::path aside = fs::path(fresh.string() + ".old");
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        return fail(fmt::format("{}: {}", target.string(), posix::errno_text(errno)));
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        const int e = errno;
        (void)::rename(aside.c_str(), target.c_str());
        return fail(fmt::format("{}: {}", target.string(), posix::errno_text(e)));
    }
    remove_tree(aside);
    return {};
}

}  // namespace

Result<EntryPlacement> place_archive_entry(const ArchiveEntry& entry, ArchivePolicyState& seen,
                                           std::uint64_t max_unpacked_bytes) {
    const std::string& name = entry.name;
    const auto relative = tree_relative(name);
    if (!relative) return fail(fmt::format("The update archive has an entry outside its tree: {}", name));
    EntryPlacement placed;
    placed.path = *relative;
    if (entry.hardlink) {
        const auto target = tree_relative(*entry.hardlink);
        const auto symlink = target ? seen.symlinks.find(*target) : seen.symlinks.end();
        if (!target || *target == "." ||
            (symlink != seen.symlinks.end() && !link_stays_inside(*relative, symlink->second))) {
            return fail(fmt::format("The update archive has a link that leaves its tree: {}", name));
        }
        if (symlink != seen.symlinks.end()) seen.symlinks[*relative] = symlink->second;
        placed.hardlink_to = *target;
        placed.is_link = true;
    } else if (entry.type == ArchiveEntryType::Symlink) {
        if (!entry.symlink_target || !link_stays_inside(*relative, *entry.symlink_target)) {
            return fail(fmt::format("The update archive has a link that leaves its tree: {}", name));
        }
        placed.is_link = true;
        seen.symlinks[*relative] = *entry.symlink_target;
    } else if (entry.type != ArchiveEntryType::File && entry.type != ArchiveEntryType::Folder) {
        return fail(fmt::format("The update archive has an entry that is no file, folder or link: {}", name));
    }
    if (entry.type == ArchiveEntryType::File && entry.size) {
        seen.unpacked += *entry.size;
        if (seen.unpacked > max_unpacked_bytes) return fail("The update archive unpacks to too many bytes.");
    }
    // No set-id bits and no writes by others, whatever the archive says.
    placed.perm = entry.perm & 0755;
    placed.writes_data = !entry.hardlink && entry.type == ArchiveEntryType::File;
    return placed;
}

Status install_archive(int fd, const InstallOptions& options) {
    std::error_code error;
    if (options.install_dir.empty() || !options.install_dir.has_filename()) {
        return fail("The install folder is not set.");
    }
    // A path without links, so that the writer's link checks see only the
    // tree's own entries.
    const auto parent = fs::canonical(options.install_dir.parent_path(), error);
    if (error) return fail(fmt::format("{}: {}", options.install_dir.parent_path().string(), error.message()));
    const auto target = parent / options.install_dir.filename();
    QL_TRY(check_own_tree(target));
    remove_abandoned_staging(target);

    // The staging folder stays locked until it is swapped in or removed, so
    // a clean-up by another run never takes it for a killed install's.
    fs::path fresh;
    posix::UniqueFd staging_lock;
    for (int attempt = 0; attempt < 8 && !staging_lock; ++attempt) {
        std::string pattern = (parent / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return fail(fmt::format("{}: {}", parent.string(), posix::errno_text(errno)));
        }
        posix::UniqueFd folder(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder && claim_new(folder.get()) == Claim::Ours) {
            fresh = pattern;
            staging_lock = std::move(folder);
        }
    }
    if (!staging_lock) return fail(fmt::format("{}: no staging folder could be made", parent.string()));
    mark_staging(staging_lock.get());
    ::fchmod(staging_lock.get(), 0755);
    if (auto extracted = extract(fd, fresh, options); !extracted) {
        remove_tree(fresh);
        return extracted;
    }
    ::unlinkat(staging_lock.get(), staging_marker_name, 0);
    if (auto swapped = swap_in(fresh, target); !swapped) {
        remove_tree(fresh);
        return swapped;
    }
    posix::sync_directory(parent);
    return {};
}

Claim claim_new(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A file system without locks cannot be cleaned up by lock either.
        return errno == EWOULDBLOCK ? Claim::Taken : Claim::Ours;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_nlink == 0) return Claim::Taken;
    return Claim::Ours;
}

void remove_if_abandoned(const fs::path& path, std::optional<FileId> expected) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_uid != ::geteuid()) return;
    if (expected && (static_cast<std::uint64_t>(named.st_dev) != expected->device ||
                     static_cast<std::uint64_t>(named.st_ino) != expected->inode)) {
        return;
    }
    const bool folder = S_ISDIR(named.st_mode);
    if (!folder && !S_ISREG(named.st_mode)) return;
    posix::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (!fd) return;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return;
    // Held: a live run of some process is writing it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    // A folder is ours only when it carries the mark made for it alone.
    if (folder && !marked_staging(fd.get(), opened)) return;
    // Still the one locked: the name was not given to another meanwhile.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != opened.st_dev || again.st_ino != opened.st_ino) return;
    if (folder) {
        remove_tree(path);
    } else {
        ::unlink(path.c_str());
    }
}

bool is_work_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void remove_abandoned_staging(const fs::path& install_dir) {
    if (install_dir.empty() || !install_dir.has_filename()) return;
    const auto parent = install_dir.parent_path();
    const std::string prefix = fmt::format(".{}.update-", install_dir.filename().string());
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        if (!is_work_name(it->path().filename().string(), prefix)) continue;
        // An install makes only folders here: a file or a link of the same
        // name is the user's. The folder's identity goes with it, so that
        // another entry put in its place is never removed instead.
        struct stat named {};
        if (::lstat(it->path().c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) continue;
        remove_if_abandoned(it->path(),
                            FileId{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)});
    }
}

Result<fs::path> install_folder_of(const fs::path& executable) {
    const auto bin = executable.parent_path();
    if (bin.filename() != "bin" || !bin.has_parent_path()) {
        return fail(fmt::format("The application at {} is not in an install tree it can update.", executable.string()));
    }
    std::error_code error;
    for (fs::directory_iterator it(bin, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name != "quon-lumora" && name != "quon-lumora-headless") {
            return fail(fmt::format(
                "The application is installed in the shared folder {}; update it with the system's package manager.",
                bin.parent_path().string()));
        }
    }
    if (error) return fail(fmt::format("{}: {}", bin.string(), error.message()));
    return bin.parent_path();
}

}  // namespace quon_lumora::install::desktop_updater
