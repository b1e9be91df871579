// What the byte tools' worker threads share, whatever kernel they run: how many may run,
// whether the output is a pipe, and their start with the signals they keep.
#pragma once

#include <pthread.h>

// Processors this process may keep busy: those of its affinity mask, or as many as its
// control groups' CPU quota pays for when that is fewer (cgroup_limits.h).
int usable_processors();

// Whether fd is a pipe or a socket, where the copy through it bounds a tool and more
// threads seldom pay.
bool output_is_pipe(int fd);

// The most workers that pay writing into fd. Into a regular file, where they write
// into the page cache in turn, four: on 128 MiB of random bytes eight took 1.07 of
// four's time to pack and 1.09 to sift, there. Elsewhere piece_mappers.
int worker_limit(int fd);

// Starts up to `count` threads running fn(args[k]), named `name` for ps and top, and
// returns how many started: fewer when no more can be had now. Every signal from
// outside is held off them, so that handlers and the rest reach the main thread as in a
// program of one thread; a signal that a worker's own act raises stays with it, as it
// would with one thread: a fault or a trap, an abort, a refused system call, and SIGPIPE
// and SIGXFSZ from its write.
int start_workers(pthread_t *threads, int count, void *(*fn)(void *), void *const *args,
                  const char *name);

void join_workers(const pthread_t *threads, int started);
