// Preloaded into a program under test: every read and write on descriptors 0 and 1
// moves at most SHORT_IO_MAX bytes (default 7), as a slow pipe or a signal can make
// them do, so tests can show that nothing is lost or repeated by short transfers.
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

size_t limit()
{
    static size_t max = [] {
        const char *v = getenv("SHORT_IO_MAX");
        long n = v ? atol(v) : 7;
        return n > 0 ? (size_t)n : (size_t)7;
    }();
    return max;
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if ((fd == 0 || fd == 1) && count > limit())
        count = limit();
    return real(fd, buf, count);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if ((fd == 0 || fd == 1) && count > limit())
        count = limit();
    return real(fd, buf, count);
}
