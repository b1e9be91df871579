// rlexpand's mapped input unpacked on several threads: the mapped part is cut into
// pieces at exact item boundaries (unpack_cuts.h), workers unpack the pieces apart into
// bounded buffers, and they take turns, in the pieces' order, to write.
#pragma once

#include "input_source.h"
#include "unpack.h"
#include "worker_threads.h"

#include <cstddef>
#include <cstdint>

// How a mapped part is cut and unpacked: a cut every piece_size bytes, each worker's
// output buffer out_size bytes (a piece that unpacks to more streams the rest out once
// its turn comes), windows of window_pieces pieces mapped for all the workers, on up to
// `workers` threads (at most unpack_most_workers). A piece_size or window_pieces of 0 is
// chosen from how much the start of the stream grows.
struct UnpackPlan {
    size_t piece_size;
    size_t out_size;
    uint32_t window_pieces;
    int workers;
};

inline constexpr int unpack_most_workers = piece_mappers;

// Below this many mapped bytes the threads' start and the pieces' ends cost more than
// the threads save: from 16 MiB of runs of mean 24 (128 MiB unpacked) four threads took
// 0.59 of one thread's time to /dev/null, from 12 MiB of text 0.89.
inline constexpr size_t unpack_threaded_minimum = size_t{16} << 20;

// The plan for an input with `left` mapped bytes, on a processor set of `cpus`, writing
// to out_fd: workers is 0 (unpack serially) for a small input, one processor, or an
// output where the threads do not pay.
UnpackPlan unpacking_plan(size_t left, int cpus, int out_fd);

// Unpacks the rest of input's mapped part onto item, the state of the stream so far,
// writing to out_fd in order, on the plan's threads while the caller waits; item is left
// as the serial loop would leave it at the end of the mapped part, and input reads on
// after it. Returns false, having read and written nothing, when no thread could be
// started. Any failure ends the process with its fatal-error line, after all that came
// before it was written.
bool unpack_mapped_on_threads(InputSource &input, UnpackState &item, int out_fd,
                              const UnpackPlan &plan);
