/*
 * Passes process and file calls on to POSIX and compares the results with -1 here, so callers need
 * no checks of their own. Every -1 is treated alike, including a call interrupted by a signal
 * (EINTR), which is not retried.
 */
#include "wrappers.h"

#include "debug.h"

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const int exec_failed = 127;
}

pid_t Fork(void)
{
    pid_t pid = fork();
    if (pid == -1)
        err_sys("fork error");
    return pid;
}

void Kill(pid_t pid, int signal)
{
    if (kill(pid, signal) == -1)
        err_sys("kill error");
}

pid_t Wait(int *status)
{
    // With no children left to wait for, wait gives -1 (ECHILD), so a loop reaping children must
    // count them rather than call until failure.
    pid_t pid = wait(status);
    if (pid == -1)
        err_sys("wait error");
    return pid;
}

pid_t Waitpid(pid_t pid, int *status, int options)
{
    // With WNOHANG, 0 means no child has changed state yet; it passes through as a success.
    pid_t result = waitpid(pid, status, options);
    if (result == -1)
        err_sys("waitpid error");
    return result;
}

void Execv(const char *path, char *const argv[])
{
    // exec returns only on failure, so the next line needs no test.
    execv(path, argv);
    err_sys_status("execv error", exec_failed);
}

void Execvp(const char *file, char *const argv[])
{
    execvp(file, argv);
    err_sys_status("execv error", exec_failed);
}

ssize_t Read(int fd, void *buf, size_t count)
{
    // 0 is end of file, not an error, and reaches the caller.
    ssize_t n = read(fd, buf, count);
    if (n == -1)
        err_sys("read error");
    return n;
}

ssize_t Write(int fd, const void *buf, size_t count)
{
    ssize_t n = write(fd, buf, count);
    if (n == -1)
        err_sys("write error");
    return n;
}

int Open(const char *path, int flags, ...)
{
    int fd;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        // Variadic arguments undergo promotion, so a mode_t narrower than int arrives as int and
        // must be fetched as one.
        int mode = va_arg(args, int);
        va_end(args);
        fd = open(path, flags, (mode_t)mode);
    } else {
        fd = open(path, flags);
    }
    if (fd == -1)
        err_sys("open error");
    return fd;
}

int Close(int fd)
{
    int result = close(fd);
    if (result == -1)
        err_sys("close error");
    return result;
}

off_t Lseek(int fd, off_t offset, int whence)
{
    off_t result = lseek(fd, offset, whence);
    if (result == -1)
        err_sys("lseek error");
    return result;
}

void Exit(int status)
{
    // exit, unlike _exit, runs atexit handlers and flushes stdio buffers, including any a forked
    // child inherited unflushed.
    exit(status);
}
