// Preloaded into a program under test: the first FAIL_READ_AFTER reads on descriptor 0
// (default 1) behave normally, every later one fails with EIO, so tests can see that
// what was written before a failing read stays written.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/syscall.h>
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

// Descriptor 0 tells no offset, as a pipe would not, so a regular file there is read
// with read() instead of being mapped. (mmap itself is better left alone: a sanitizer's
// runtime maps memory through it before dlsym can answer.)
extern "C" off_t lseek(int fd, off_t offset, int whence)
{
    static auto real = reinterpret_cast<off_t (*)(int, off_t, int)>(dlsym(RTLD_NEXT, "lseek"));
    if (fd == 0) {
        errno = ESPIPE;
        return -1;
    }
    return real(fd, offset, whence);
}
