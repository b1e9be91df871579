// Preloaded into a program under test: /proc/self/cgroup and /proc/self/mountinfo are
// served from the files "cgroup" and "mountinfo" in the directory CGROUP_FILES_DIR, so that
// a test chooses the groups the program finds itself in and the mounts that hold them
// (directories of the test's own, with the limit files it writes). A file missing there
// is missing for the program too.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>

namespace {

// The file served for `path`, or path itself.
std::string served(const char *path)
{
    const char *dir = getenv("CGROUP_FILES_DIR");
    if (dir && strcmp(path, "/proc/self/cgroup") == 0)
        return std::string(dir) + "/cgroup";
    if (dir && strcmp(path, "/proc/self/mountinfo") == 0)
        return std::string(dir) + "/mountinfo";
    return path;
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int open(const char *path, int flags, ...)
{
    static auto real = next<int (*)(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return real(served(path).c_str(), flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    static auto real = next<int (*)(const char *, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return real(served(path).c_str(), flags, mode);
}

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return real(dirfd, served(path).c_str(), flags, mode);
}
