#include "blockio.h"

#include "debug.h"
#include "output_kind.h"
#include "wrappers.h"

#include <cerrno>
#include <fcntl.h>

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
    if (output_kind(fd) != OutputKind::pipe)
        return;
    // Never narrow a pipe that someone made wider still. A socket has no such size, and
    // the call fails on it.
    int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < wide_pipe_size)
        (void)fcntl(fd, F_SETPIPE_SZ, wide_pipe_size);
#else
    (void)fd;
#endif
}
