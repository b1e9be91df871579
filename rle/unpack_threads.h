// rlexpand's mapped input unpacked on the thread engine (piece_engine.h): the mapped
// part is cut into pieces that start at exact item boundaries (unpack_cuts.h), workers
// unpack them apart into bounded buffers, and the output is written in the pieces' order.
#pragma once

#include "input_source.h"
#include "unpack.h"

#include <cstddef>
#include <cstdint>

// How a mapped part is cut and unpacked: a cut every piece_size bytes, each output
// buffer out_size bytes (at most unpack_buffer_size; a piece that unpacks to more
// streams the rest out once its turn comes), windows of window_pieces pieces, on up to
// `workers` threads. A piece_size of 0 is chosen from how much the start of the stream
// grows, and a window_pieces of 0 from the piece size (pieces_per_window).
struct UnpackPlan {
    size_t piece_size;
    size_t out_size;
    uint32_t window_pieces;
    int workers;
};

inline constexpr size_t unpack_buffer_size = size_t{640} << 10;

// Unpacks the rest of input's mapped part onto item, the state of the stream so far,
// writing to the output (overlapped_output.h) in order, on the plan's threads while the
// caller waits; item is left as the serial loop would leave it where input then reads
// on. Returns false, having read and written nothing, when no thread could be started.
bool unpack_mapped_on_threads(InputSource &input, UnpackState &item, const UnpackPlan &plan);

// The plan rlexpand runs on `workers` threads.
UnpackPlan unpacking_plan(int workers);
