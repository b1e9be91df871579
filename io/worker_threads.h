// What the byte tools' threads share, whatever they run: the processors they may use,
// and their start with the signals they keep.
#pragma once

#include <pthread.h>

// Processors this process may run on (its affinity mask).
int usable_processors();

// Starts up to `count` threads running fn(args[k]), named `name` for ps and top, and
// returns how many started: fewer when no more can be had now. Every signal from
// outside is held off them, so that handlers and the rest reach the main thread as in a
// program of one thread; a signal that a worker's own act raises stays with it, as it
// would with one thread: a fault or a trap, an abort, a refused system call, and SIGPIPE
// and SIGXFSZ from its write.
int start_workers(pthread_t *threads, int count, void *(*fn)(void *), void *const *args,
                  const char *name);

void join_workers(const pthread_t *threads, int started);
