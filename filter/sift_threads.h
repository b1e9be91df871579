// evensift's large mapped input sifted on several threads: workers map pieces of 2 MiB
// apart, sift each into a buffer of their own and take turns, in the pieces' order, to
// write it. A piece's length is even, but for the input's last, so every piece starts
// at the parity of the first.
#pragma once

#include "input_source.h"
#include "worker_threads.h"

// Workers used for an input with `left` mapped bytes, on `cpus` processors, writing into
// descriptor `out_fd`: at most worker_limit(out_fd), at most cpus, and none (sift on one thread)
// for a small input, one processor, or an output that is a pipe or a socket, where the copy through
// it is the bound: into `| cat` four threads took 1.2 times one thread's time.
int sifting_workers(size_t left, int cpus, int out_fd);

// Sifts the rest of input's mapped part, whose first byte stands at an odd position of
// the stream when `odd` says so, writing the bytes kept to out_fd in order, on up to
// `count` threads while the caller waits; input then reads on after the mapped part and
// `odd` is the parity of the next byte. Returns false, having read and written nothing,
// when no thread could be started. A piece that cannot be mapped for want of memory
// leaves it and the rest to the serial loop; any other failure ends the process with its
// fatal-error line, after all that came before it was written, as the serial loop would.
bool sift_mapped_on_threads(InputSource &input, bool &odd, int out_fd, int count);
