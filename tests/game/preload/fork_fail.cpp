// Preloaded into a dealer under test: the first FORK_SUCCESSES calls of fork (default 0)
// work, every later one fails with EAGAIN, as when the process limit is reached.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

extern "C" pid_t fork(void)
{
    static auto real = reinterpret_cast<pid_t (*)(void)>(dlsym(RTLD_NEXT, "fork"));
    static long left = [] {
        const char *v = getenv("FORK_SUCCESSES");
        return v ? atol(v) : 0L;
    }();
    if (left <= 0) {
        errno = EAGAIN;
        return -1;
    }
    pid_t pid = real();
    if (pid > 0)
        left--;
    return pid;
}
