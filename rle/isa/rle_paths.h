// The paths of the packer and the unpacker for each instruction set, behind their entry
// points and variant tables: each set's source, rle/isa/<set>.cpp, defines its two
// records, pack_paths_<set> and unpack_paths_<set>. And the one place where a block's
// path is chosen.
#pragma once

#include "dispatch.h"
#include "pack.h"
#include "unpack.h"

KERNEL_DECLARE_PATHS(PackFn, pack)
KERNEL_DECLARE_PATHS(UnpackFn, unpack)

// The packer's dense path pays once runs are 8 bytes long on average; a piece of the
// sample with m run ends holds m + 1 runs. The entry point picks it by the block's
// sample, and the dense path hands the rest of the block to the sparse one when a whole
// segment of it holds runs shorter than 4 bytes on average (the sample misjudged the
// block). Between the two means a block keeps the path it has.
inline constexpr size_t dense_mean_run = 8, sparse_mean_run = 4;

inline bool pack_looks_dense(DensitySample s)
{
    return s.bytes >= dense_mean_run * (s.count + s.pieces);
}

inline constexpr bool segment_looks_sparse(size_t bytes, size_t run_ends)
{
    return run_ends * sparse_mean_run > bytes;
}

// The unpacker's dense path pays once a block holds at least one escape byte per 16
// bytes.
inline constexpr size_t dense_bytes_per_escape = 16;

inline bool unpack_looks_dense(DensitySample s)
{
    return s.count * dense_bytes_per_escape >= s.bytes;
}
