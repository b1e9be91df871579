// What the byte tools' threads share, whatever they run: the processors they may use,
// and their start with the signals they keep.
#pragma once

#include <pthread.h>

// Processors this process may keep busy: those of its affinity mask, or as many as its
// control groups' CPU quota pays for when that is fewer (cgroup_limits.h).
int usable_processors();

// Starts up to `count` threads running fn(args[k]), named `name` for ps and top, and
// returns how many started: fewer when no more can be had now. Called from the main
// thread, outside any hold of the cleanup signals, so each thread keeps the main thread's
// own signal mask: a signal sent to any one thread (tgkill, pthread_kill) acts as one sent
// to the process would, by its handler, which is safe on any thread, or by its default
// action, and one that the process inherited as blocked or ignored stays so on every
// thread. A process-directed signal then behaves as in a program of one thread, and a
// signal that a thread's own act raises acts on that thread: a fault or a trap, an
// abort, a refused system call, and SIGPIPE and SIGXFSZ from its write.
int start_workers(pthread_t *threads, int count, void *(*fn)(void *), void *const *args,
                  const char *name);

void join_workers(const pthread_t *threads, int started);
