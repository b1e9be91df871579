// A byte tool's output. Into a regular file, a second thread writes the buffers the tool
// hands over while the tool goes on making the next ones, so that the copy into the page
// cache no longer adds to the tool's own work. Into anything else (a pipe, a terminal,
// /dev/null) every commit is written at once, as before, so that a pipe's reader has
// each block's output before the next block is read.
//
// Either way the output is the same bytes in the same order, and it fails the same way:
// the failed write's errno ends the process with the "write error" fatal-error line, and
// nothing after it is written. The writer thread only records a failed write and stops;
// the tool reports it at its next call here. A signal that the write itself raises
// (SIGXFSZ) ends the process from the writer thread as it would from one thread, and one
// sent to the writer acts as if sent to the process. An exit before finish_output (a read
// error) first lets the writer write all that was committed, as one thread would have
// before reading on.
#pragma once

#include <cstddef>

struct OutputSpace {
    unsigned char *data;
    size_t room;  // at least the `need` asked for
};

// Takes descriptor fd as the output. `buffer` (of `size` bytes) is where the output is
// made when it is written on one thread: when fd is not a regular file, when the process
// may run on one processor only, or when no thread can be started. It may be the buffer
// the caller reads into, since then each commit is written before output_space returns
// again. The writer thread gets buffers of its own of the same size.
void start_output(int fd, unsigned char *buffer, size_t size);

// Room for the next bytes of output, at least `need` (at most the buffer's size).
OutputSpace output_space(size_t need);

// The first n bytes of the space last given are the output's next.
void output_commit(size_t n);

// Everything committed is written: for a caller that writes to the descriptor itself next.
void drain_output();

// Writes data[0, n) after everything committed, at once. For the byte tools' worker
// threads, which write in turn, one at a time, while the tool's own thread waits.
void output_write(const void *data, size_t n);

// Bytes committed or written through output_write so far.
size_t output_written();

// Everything committed is written and the writer thread, if any, has ended.
void finish_output();
