// Preloaded into a program under test: open() and openat() refuse unnamed
// files (O_TMPFILE) with EOPNOTSUPP, as FUSE file systems such as sshfs and
// bindfs do; every other open is the C library's own.
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

bool unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto real = next<OpenFn>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto real = next<OpenFn>("open64");
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto real = next<OpenAtFn>("openat");
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto real = next<OpenAtFn>("openat64");
    return real(dir, path, flags, mode);
}

}  // extern "C"
