// How many worker threads each byte tool runs, in one table: by the tool, how much
// mapped input is left and what its output is. The measurements behind each figure are
// in bench/README.md ("Where the threads pay").
#pragma once

#include "output_kind.h"

#include <cstddef>

enum class ByteTool { pack, unpack, sift };

// Workers for `tool` over `mapped` bytes of mapped input into an output of `kind`, on
// `cpus` usable processors: 0 runs the tool on its own thread only.
int thread_count(ByteTool tool, size_t mapped, OutputKind kind, int cpus);

// The mapped bytes from which `tool` takes threads at all.
size_t threads_from(ByteTool tool);

// Into a pipe the copy through it bounds a packer whose output is not much smaller than
// its input, and one thread gets more through than several. So into one, rlepack first
// packs this much on one thread and keeps to one thread unless threads_pay_into_pipe
// says otherwise of what that gave.
inline constexpr size_t pipe_sample_size = size_t{1} << 20;
bool threads_pay_into_pipe(size_t in, size_t out);
