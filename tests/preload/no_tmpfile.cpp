// Preloaded into a program under test: openat with O_TMPFILE fails with EOPNOTSUPP, as on
// a filesystem that cannot make a file with no name, so tests reach the named temporary
// that a named output is written into there. Every other openat goes to the system as is.
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int openat_unless_unnamed(int dirfd, const char *path, int flags, va_list args)
{
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

}  // namespace

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openat_unless_unnamed(dirfd, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openat_unless_unnamed(dirfd, path, flags, args);
    va_end(args);
    return fd;
}
