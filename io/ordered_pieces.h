// A mapped input's pieces worked on several threads and written in order: each worker
// takes the next piece, finds it in a window of the input mapped for all the workers,
// makes the piece's output into memory of its own and, when the pieces before it are
// out, writes it. What a
// piece's output is comes from the kernel (packing, sifting); when, in what order and
// how failures end the run, from here, the same for every kernel.
#pragma once

#include "input_source.h"

#include <cstddef>

struct PieceKernel {
    // Each worker's own memory, mapped when the worker starts.
    size_t memory_size;
    // On the worker: makes the output of the piece in[0, n) into its memory.
    void (*make)(void *memory, const unsigned char *in, size_t n);
    // In the pieces' order, once the file is known to still hold the piece and the
    // input's offset is past it: writes the output that make left in memory.
    void (*write)(void *memory);
    const char *thread_name;  // for ps and top
};

// Works the rest of input's mapped part in pieces of `piece` bytes (the last may be
// shorter) on up to `count` workers (at most piece_mappers) while the caller waits;
// input then reads on after what they did. Returns false, having read and written
// nothing, when nothing is left of the mapped part or no worker could be started.
//
// A piece that cannot be mapped for want of memory (ENOMEM, EAGAIN) ends the threads'
// part there: input goes on from that piece's first byte, for the caller to do the rest
// with read() if need be. A piece that cannot be mapped for another reason, or that the
// file no longer holds when its turn comes, ends the process with the "read error" line,
// once every piece before it is out.
bool run_pieces_in_order(InputSource &input, int count, size_t piece, const PieceKernel &kernel);
