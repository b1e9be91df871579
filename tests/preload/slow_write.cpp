// Preloaded into a program under test: every write on descriptor 1 first waits
// SLOW_WRITE_MS milliseconds (default 20), so that a run on a regular file, which is
// otherwise over in milliseconds, is still in the middle when a test sends it a signal.
#include <cstdlib>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    static long ms = [] {
        const char *v = getenv("SLOW_WRITE_MS");
        return v ? atol(v) : 20L;
    }();
    if (fd == 1) {
        timespec pause{ms / 1000, ms % 1000 * 1000000};
        nanosleep(&pause, nullptr);
    }
    return syscall(SYS_write, fd, buf, count);
}
