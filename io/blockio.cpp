#include "blockio.h"

#include "debug.h"
#include "wrappers.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

void write_all(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t done = Write(fd, p, n);
        if (done == 0) {
            // A write that moves nothing would loop for ever; report it as an I/O error.
            errno = EIO;
            err_sys("write error");
        }
        p += done;
        n -= (size_t)done;
    }
}

void widen_pipe(int fd)
{
#ifdef F_SETPIPE_SZ
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    // Never narrow a pipe that someone made wider still.
    int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < wide_pipe_size)
        (void)fcntl(fd, F_SETPIPE_SZ, wide_pipe_size);
#else
    (void)fd;
#endif
}
