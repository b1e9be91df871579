// Preloaded into rlexpand before no_hard_links: where a filesystem has no other way to
// refuse a name that exists, the name is claimed by an exclusive create and the
// temporary renamed over it. Here that create is carried out, then the process kills
// itself with SIGKILL, as a SIGKILL from outside in the moment before the rename would,
// so that a test sees what that moment leaves. The claim is a mknodat of a regular file
// or an openat with O_CREAT | O_EXCL, of a name that is not hidden (the temporaries'
// names begin with a dot).
#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hidden(const char *path)
{
    const char *slash = nullptr;
    for (const char *c = path; *c; ++c)
        if (*c == '/')
            slash = c;
    return (slash ? slash[1] : path[0]) == '.';
}

void killed_if_claimed(int result, const char *path)
{
    if (result != -1 && !hidden(path))
        raise(SIGKILL);
}

}  // namespace

extern "C" int mknodat(int dirfd, const char *path, mode_t mode, dev_t dev)
{
    using Mknodat = int (*)(int, const char *, mode_t, dev_t);
    static Mknodat next = (Mknodat)dlsym(RTLD_NEXT, "mknodat");
    int made = next(dirfd, path, mode, dev);
    if (S_ISREG(mode))
        killed_if_claimed(made, path);
    return made;
}

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    using Openat = int (*)(int, const char *, int, ...);
    static Openat next = (Openat)dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    va_end(args);
    int fd = next(dirfd, path, flags, mode);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        killed_if_claimed(fd, path);
    return fd;
}
