// The packer's paths for each instruction set, behind pack_block and pack_variants, and
// the density sample of each: the run ends among p[0, n).
#pragma once

#include "kernel_variant.h"
#include "pack.h"

#include <cstddef>

// One instruction set's two paths, and its density sample: the run ends among p[0, n).
struct PackPaths {
    PackFn *sparse;
    PackFn *dense;
    size_t (*count_run_ends)(const unsigned char *p, size_t n);
};

extern const PackPaths pack_paths_portable;
#if KERNEL_X86
extern const PackPaths pack_paths_sse2;
extern const PackPaths pack_paths_avx2;
#endif
