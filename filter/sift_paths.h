// The sift kernel's path for each instruction set, behind sift_even and sift_variants;
// each instruction set's source defines its record.
#pragma once

#include "isa_paths.h"
#include "sift.h"

extern const IsaPaths<SiftFn> sift_paths_portable;
#if KERNEL_X86
extern const IsaPaths<SiftFn> sift_paths_sse2;
extern const IsaPaths<SiftFn> sift_paths_avx2;
#endif
