// libarchive, opened at its first use, as libcrypto and libcurl are
// (crypto_library.cpp, curl_library.cpp): linked directly it is loaded,
// relocated and started at every start together with what it links
// (nettle, acl, the compression libraries), half a MiB of the process's
// memory, although only the self-update's unpacking of a downloaded tree
// uses it.
//
// The functions the program calls are defined here under their own names
// and forward to the library. The package depends on it, so an install
// without it is broken: an unpacking must never answer something made up,
// so the first use then says why and ends the program, as the loader did
// at start while the library was linked.
#include <archive.h>
#include <archive_entry.h>

#include "base/opened_library.hpp"

#include <string>

namespace quon_lumora::archive_library {
namespace {

constexpr const char* library_name = "libarchive.so.13";

// One pointer for each forwarded function. decltype takes the type from the header without using
// the function, so a pointer cannot drift from its declaration. Forwarding another function takes
// three additions: a field here, a lookup in the constructor and a definition in the extern "C"
// block.
struct Library {
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&archive_read_open_fd) read_open_fd = nullptr;
    decltype(&archive_read_next_header) read_next_header = nullptr;
    decltype(&archive_read_data_block) read_data_block = nullptr;
    decltype(&archive_write_disk_new) write_disk_new = nullptr;
    decltype(&archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&archive_write_header) write_header = nullptr;
    decltype(&archive_write_data_block) write_data_block = nullptr;
    decltype(&archive_write_finish_entry) write_finish_entry = nullptr;
    decltype(&archive_write_close) write_close = nullptr;
    decltype(&archive_write_free) write_free = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&archive_entry_symlink) entry_symlink = nullptr;
    decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&archive_entry_size) entry_size = nullptr;
    decltype(&archive_entry_perm) entry_perm = nullptr;
    decltype(&archive_entry_set_hardlink) entry_set_hardlink = nullptr;
    decltype(&archive_entry_set_perm) entry_set_perm = nullptr;
    decltype(&archive_entry_set_pathname) entry_set_pathname = nullptr;

    Library() {
        // `opened` is gone when the constructor returns, yet the pointers it filled are used for
        // the rest of the process, so the library has to remain loaded beyond this scope.
        opened_library::OpenedLibrary opened(library_name);
        // The compiler cannot check these names against the fields. Each string must name the very
        // function whose type the field was declared with, or a call would go out with the wrong
        // arguments.
        opened.find(read_new, "archive_read_new");
        opened.find(read_free, "archive_read_free");
        opened.find(read_support_filter_gzip, "archive_read_support_filter_gzip");
        opened.find(read_support_format_tar, "archive_read_support_format_tar");
        opened.find(read_open_fd, "archive_read_open_fd");
        opened.find(read_next_header, "archive_read_next_header");
        opened.find(read_data_block, "archive_read_data_block");
        opened.find(write_disk_new, "archive_write_disk_new");
        opened.find(write_disk_set_options, "archive_write_disk_set_options");
        opened.find(write_header, "archive_write_header");
        opened.find(write_data_block, "archive_write_data_block");
        opened.find(write_finish_entry, "archive_write_finish_entry");
        opened.find(write_close, "archive_write_close");
        opened.find(write_free, "archive_write_free");
        opened.find(error_string, "archive_error_string");
        opened.find(entry_pathname, "archive_entry_pathname");
        opened.find(entry_filetype, "archive_entry_filetype");
        opened.find(entry_hardlink, "archive_entry_hardlink");
        opened.find(entry_symlink, "archive_entry_symlink");
        opened.find(entry_size_is_set, "archive_entry_size_is_set");
        opened.find(entry_size, "archive_entry_size");
        opened.find(entry_perm, "archive_entry_perm");
        opened.find(entry_set_hardlink, "archive_entry_set_hardlink");
        opened.find(entry_set_perm, "archive_entry_set_perm");
        opened.find(entry_set_pathname, "archive_entry_set_pathname");
        // Comes after the last lookup and before library() hands out the table, so no forwarder
        // can call through a pointer before this check.
        opened.require(library_name, "Unpacking an update needs");
    }
};

// Opened by whoever asks first; never closed.
const Library& library() {
    // The language runs this initialisation once, even when several threads arrive together. The
    // object is on the heap and never deleted, so no destructor runs at exit and code that runs
    // late in shutdown can still use the table.
    static const Library& loaded = *new Library();
    return loaded;
}

}  // namespace
}  // namespace quon_lumora::archive_library

namespace lib = quon_lumora::archive_library;

extern "C" {

// C linkage and the exact header signature make the program's ordinary calls bind to this
// definition. The body must go through the table: calling archive_read_new by name here would only
// call itself again.
struct archive* archive_read_new(void) {
    return lib::library().read_new();
}
// Also closes an archive that is still open. As in the other forwarders, the library's status is
// returned unchanged for the caller to judge.
int archive_read_free(struct archive* a) { return lib::library().read_free(a); }
// The filter and the format have to be enabled on a new reader before it is opened. Gzip and tar
// are the only ones forwarded here.
int archive_read_support_filter_gzip(struct archive* a) { return lib::library().read_support_filter_gzip(a); }
int archive_read_support_format_tar(struct archive* a) { return lib::library().read_support_format_tar(a); }
// The descriptor stays the caller's: libarchive reads from it but does not close it, so it must
// remain open until reading is finished.
int archive_read_open_fd(struct archive* a, int fd, size_t block_size) {
    return lib::library().read_open_fd(a, fd, block_size);
}
// The entry belongs to the reader and is reused by the next call, so what is needed from it must
// be taken before moving on.
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
    return lib::library().read_next_header(a, entry);
}
// The block lies in the library's own memory and is valid only until the next read. `offset` is
// its position in the file, which can jump ahead where a sparse file has a hole.
int archive_read_data_block(struct archive* a, const void** buffer, size_t* size, la_int64_t* offset) {
    return lib::library().read_data_block(a, buffer, size, offset);
}
struct archive* archive_write_disk_new(void) {
    return lib::library().write_disk_new();
}
// Applies to entries written afterwards, so it belongs before the first header.
int archive_write_disk_set_options(struct archive* a, int flags) {
    return lib::library().write_disk_set_options(a, flags);
}
// Starts an entry on disk; its data blocks follow, and then archive_write_finish_entry.
int archive_write_header(struct archive* a, struct archive_entry* entry) {
    return lib::library().write_header(a, entry);
}
// Takes the offset that archive_read_data_block reported, so holes keep their place. Its result is
// la_ssize_t, unlike the int of the other write calls.
la_ssize_t archive_write_data_block(struct archive* a, const void* buffer, size_t size, la_int64_t offset) {
    return lib::library().write_data_block(a, buffer, size, offset);
}
int archive_write_finish_entry(struct archive* a) { return lib::library().write_finish_entry(a); }
// Work put off until the end, such as the final permissions and times of directories, is done
// here, so this call can fail even after each entry was written.
int archive_write_close(struct archive* a) { return lib::library().write_close(a); }
int archive_write_free(struct archive* a) { return lib::library().write_free(a); }
// The text belongs to the handle, so it must be read or copied before the handle is freed.
const char* archive_error_string(struct archive* a) { return lib::library().error_string(a); }
// Points into the entry and lasts no longer than it; null when the entry has no usable name.
const char* archive_entry_pathname(struct archive_entry* entry) { return lib::library().entry_pathname(entry); }
__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) { return lib::library().entry_filetype(entry); }
// Null unless the entry is a hard link, so this tells the kind as well as the target; the symlink
// call below works the same way.
const char* archive_entry_hardlink(struct archive_entry* entry) { return lib::library().entry_hardlink(entry); }
const char* archive_entry_symlink(struct archive_entry* entry) { return lib::library().entry_symlink(entry); }
// Tells a size that is really zero from one the archive did not give, since archive_entry_size
// returns 0 for both.
int archive_entry_size_is_set(struct archive_entry* entry) { return lib::library().entry_size_is_set(entry); }
la_int64_t archive_entry_size(struct archive_entry* entry) { return lib::library().entry_size(entry); }
// Permission bits only; the file type comes from archive_entry_filetype.
__LA_MODE_T archive_entry_perm(struct archive_entry* entry) { return lib::library().entry_perm(entry); }
// Like the two setters below, this changes only the entry in memory, so it takes effect on disk
// only if called before archive_write_header.
void archive_entry_set_hardlink(struct archive_entry* entry, const char* target) {
    lib::library().entry_set_hardlink(entry, target);
}
void archive_entry_set_perm(struct archive_entry* entry, __LA_MODE_T perm) {
    lib::library().entry_set_perm(entry, perm);
}
// The disk writer creates the file under this name, and a relative one is resolved against the
// current directory.
void archive_entry_set_pathname(struct archive_entry* entry, const char* name) {
    lib::library().entry_set_pathname(entry, name);
}

}  // extern "C"
