// rlepack's mapped input packed on the thread engine (piece_engine.h): workers pack
// pieces apart, and in the pieces' order each is joined onto the runs before it and
// written.
#pragma once

#include "input_source.h"
#include "pack.h"

#include <cstddef>

// The pieces rlepack packs on its threads, and the largest any caller may ask for.
inline constexpr size_t threads_piece_size = size_t{1} << 20;
inline constexpr size_t largest_piece = threads_piece_size;

// Packs the rest of input's mapped part onto pending, in pieces of `piece` bytes (1 ..
// largest_piece), writing every item that closes to the output (overlapped_output.h) in
// order, on up to `workers` threads while the caller waits; input then reads on after
// what they packed, with pending the run still open there. Returns false, having read
// and written nothing, when nothing is left of the mapped part or no thread could be
// started. Failures end as the engine says.
bool pack_mapped_on_threads(InputSource &input, PackState &pending, int workers,
                            size_t piece = threads_piece_size);
