/*
 * Counts usable processors, then starts and joins threads; join_workers needs the count
 * start_workers returned, as later array entries hold no thread.
 */
#include "worker_threads.h"

#include "cgroup_limits.h"

#include <algorithm>
#include <sched.h>

int usable_processors()
{
    cpu_set_t set;
    int mask = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    int quota = quota_processors();
    // Without a positive quota the mask alone decides: 8 processors stay 8, but a quota of 2 makes
    // them 2.
    return quota > 0 ? std::min(mask, quota) : mask;
}

int start_workers(pthread_t *threads, int count, void *(*fn)(void *), void *const *args,
                  const char *name)
{
    // Each thread starts with the caller's signal mask, left as it is.
    int started = 0;
    for (; started < count; started++) {
        // Stopping at the first failure keeps the started threads contiguous from index 0.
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
