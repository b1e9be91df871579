/*
 * Makes the raw futex system calls, process-private, and ends the process through err_sys on
 * unexpected errors.
 */
#include "word_wait.h"

#include "debug.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

void futex_wait(const void *word, uint32_t old)
{
    // EAGAIN means the word had already changed, EINTR a signal; both return normally.
    if (syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0) == -1 &&
        errno != EAGAIN && errno != EINTR)
        err_sys("futex error");
}

void futex_wake_all(const void *word)
{
    // With no waiters the call returns 0, which is no error.
    if (syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0) == -1)
        err_sys("futex error");
}
