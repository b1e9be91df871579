// Preloaded by differential.sh: standard output, when it is a regular file, is reported
// to fstat as a character device, as /dev/null is. rlexpand unpacks on threads only into
// such an output, where nothing can be read back; with this its threads write into a
// file whose bytes can be compared.
#include <dlfcn.h>
#include <sys/stat.h>

extern "C" int fstat(int fd, struct stat *st)
{
    using Fstat = int (*)(int, struct stat *);
    static Fstat real = reinterpret_cast<Fstat>(dlsym(RTLD_NEXT, "fstat"));
    int r = real(fd, st);
    if (r == 0 && fd == 1 && S_ISREG(st->st_mode))
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    return r;
}
