// Preloaded into a program under test: the first FAIL_READ_AFTER reads on descriptor 0
// (default 1) behave normally, every later one fails with EIO, so tests can see that
// what was written before a failing read stays written. Descriptor 0 cannot be mapped
// either, so a regular file there is read with read() too.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    static long good_reads = [] {
        const char *v = getenv("FAIL_READ_AFTER");
        return v ? atol(v) : 1L;
    }();
    if (fd == 0) {
        if (good_reads <= 0) {
            errno = EIO;
            return -1;
        }
        --good_reads;
    }
    return real(fd, buf, count);
}

extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static auto real =
        reinterpret_cast<void *(*)(void *, size_t, int, int, int, off_t)>(dlsym(RTLD_NEXT, "mmap"));
    if (fd == 0) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return real(addr, length, prot, flags, fd, offset);
}
