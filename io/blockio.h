// Block I/O on descriptors for the byte tools, through the wrappers: a failure ends the
// process with its fatal-error line.
#pragma once

#include <cstddef>

// Size of the buffers the byte tools read into and write from: each system call costs
// enough that smaller blocks lose to cat, and larger ones gain little for more of
// rlepack's memory, whose output buffer is three times its input (bench/README.md).
inline constexpr size_t io_block_size = size_t{256} * 1024;

// Writes all n bytes, finishing short writes.
void write_all(int fd, const void *buf, size_t n);

// Size widen_pipe asks for: a reader such as cat then takes up to 1 MiB a wakeup
// instead of 64 KiB, and the writer blocks less often on a full pipe.
inline constexpr int wide_pipe_size = 1024 * 1024;

// When fd is a pipe narrower than wide_pipe_size, asks the kernel to enlarge its buffer
// to that. Best effort: a kernel that refuses (a lower limit for unprivileged users, no
// such call) leaves the pipe as it was, and nothing is reported.
void widen_pipe(int fd);
