#include "worker_threads.h"

#include "input_source.h"

#include <sched.h>
#include <sys/stat.h>

int usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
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
    // Each thread starts with the caller's signal mask, left as it is.
    int started = 0;
    for (; started < count; started++) {
        if (pthread_create(&threads[started], nullptr, fn, args[started]) != 0)
            break;
        pthread_setname_np(threads[started], name);  // best effort
    }
    return started;
}

void join_workers(const pthread_t *threads, int started)
{
    for (int t = 0; t < started; t++)
        pthread_join(threads[t], nullptr);
}
