// Preloaded into a program under test: open() and openat() refuse unnamed
// files (O_TMPFILE) with EOPNOTSUPP, as FUSE file systems such as sshfs and
// bindfs do; every other open is the C library's own.
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

bool unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

// The mode argument, which comes only with O_CREAT or O_TMPFILE.
#define QL_MODE_ARGUMENT(mode, flags)                    \
    if (((flags)&O_CREAT) != 0 || unnamed(flags)) {      \
        va_list args;                                    \
        va_start(args, flags);                           \
        (mode) = static_cast<mode_t>(va_arg(args, int)); \
        va_end(args);                                    \
    }

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    QL_MODE_ARGUMENT(mode, flags)
    if (unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using OpenAt = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    return real(dir, path, flags, mode);
}

// The other names of the same call: open() is openat() from the working
// folder, and the 64-bit names are the same calls on this platform.
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    QL_MODE_ARGUMENT(mode, flags)
    return openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

}  // extern "C"
