#include "worker_threads.h"

#include "cgroup_limits.h"
#include "input_source.h"

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <sched.h>
#include <sys/stat.h>

int usable_processors()
{
    cpu_set_t set;
    int mask = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    int quota = quota_processors();
    return quota > 0 ? std::min(mask, quota) : mask;
}

bool output_is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int worker_limit(int fd)
{
    struct stat st;
    bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return file ? 4 : piece_mappers;
}

int start_workers(pthread_t *threads, int count, void *(*fn)(void *), void *const *args,
                  const char *name)
{
    sigset_t mask, old;
    sigfillset(&mask);
    for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE, SIGXFSZ})
        sigdelset(&mask, sig);
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    int started = 0;
    for (; started < count; started++) {
        if (pthread_create(&threads[started], nullptr, fn, args[started]) != 0)
            break;
        pthread_setname_np(threads[started], name);  // best effort
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void join_workers(const pthread_t *threads, int started)
{
    for (int t = 0; t < started; t++)
        pthread_join(threads[t], nullptr);
}
