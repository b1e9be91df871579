// Preloaded into a program under test: no thread can be created (EAGAIN, as when the
// process limit is reached). Each attempt is noted as one line in the file NO_THREADS_LOG,
// when that is set, so a test can see that the program tried.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    if (const char *log = getenv("NO_THREADS_LOG")) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            (void)!write(fd, "pthread_create\n", 15);
            close(fd);
        }
    }
    return EAGAIN;
}
