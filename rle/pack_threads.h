// rlepack's mapped input packed on several threads: workers pack pieces (of 1 MiB in
// rlepack) apart and take turns, in the pieces' order, to join each onto the runs before
// it and write it.
#pragma once

#include "input_source.h"
#include "pack.h"
#include "worker_threads.h"

// Workers used for an input with `left` mapped bytes on a processor set of `cpus`,
// writing into out_fd: at most worker_limit(out_fd), at most cpus, and none (pack
// serially) for a small input or one processor.
int packing_workers(size_t left, int cpus, int out_fd);

// Into a pipe or a socket, the copy through it bounds a packer whose output is not much
// smaller than its input, and one thread gets more through than several: on random
// bytes into `| cat`, 1.2 times cat's pace on one thread against 1.0 on four. So into
// one, rlepack first packs this much on one thread and keeps to one thread unless
// threads_pay_into_pipe says otherwise of what it packed.
inline constexpr size_t pipe_sample_size = size_t{1} << 20;
// Whether the threads pay into a pipe for input that packed `in` bytes into `out`.
bool threads_pay_into_pipe(size_t in, size_t out);

// The pieces rlepack packs on its threads, and the largest any caller may ask for.
inline constexpr size_t threads_piece_size = size_t{1} << 20;
inline constexpr size_t largest_piece = threads_piece_size;

// Packs the rest of input's mapped part onto pending, in pieces of `piece` bytes (1 ..
// largest_piece), writing every item that closes to out_fd in order, on up to `count`
// threads while the caller waits; input then reads on after what they packed. Each
// piece reaches out_fd only once the file is known to still hold it, and the input
// descriptor's offset is moved past it as it does. A piece that cannot be mapped for
// want of memory (ENOMEM, EAGAIN) ends the threads' part there: input then goes on from
// that piece's first byte, and the caller packs the rest serially. Returns false, having
// read and written nothing, when nothing is left of the mapped part or no thread could
// be started. Any other failure ends the
// process with its fatal-error line, after all that came before it was written, as the
// serial loop would.
bool pack_mapped_on_threads(InputSource &input, PackState &pending, int out_fd, int count,
                            size_t piece);
