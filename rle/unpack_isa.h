// The unpacking paths of each instruction set, behind unpack_block and unpack_variants.
#pragma once

#include "unpack.h"

// One instruction set's bulk loops: sparse, dense, and the one that samples each call's
// input to choose between them.
struct UnpackPaths {
    UnpackFn *sparse;
    UnpackFn *dense;
    UnpackFn *sampled;
};

extern const UnpackPaths unpack_paths_portable;
#if KERNEL_X86
extern const UnpackPaths unpack_paths_sse2;
extern const UnpackPaths unpack_paths_avx2;
#endif
