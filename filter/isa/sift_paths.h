// The sift kernel's path for each instruction set, behind sift_even and sift_variants:
// each set's source, filter/isa/<set>.cpp, defines its record, sift_paths_<set>.
#pragma once

#include "dispatch.h"
#include "sift.h"

KERNEL_DECLARE_PATHS(SiftFn, sift)
