// Preloaded into a byte tool under test: right after its TRUNCATE_AFTER_WRITES-th write
// to descriptor 1 (default 1), the file TRUNCATE_PATH is cut to TRUNCATE_TO bytes
// (default 0), as another process might cut the tool's input while it runs.
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    static auto real =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    static std::atomic<long> writes_left = [] {
        const char *v = getenv("TRUNCATE_AFTER_WRITES");
        return v ? atol(v) : 1L;
    }();
    ssize_t n = real(fd, buf, count);
    if (fd == 1 && writes_left.fetch_sub(1) == 1) {
        const char *path = getenv("TRUNCATE_PATH");
        const char *to = getenv("TRUNCATE_TO");
        if (path && truncate(path, to ? atol(to) : 0) != 0)
            abort();
    }
    return n;
}
