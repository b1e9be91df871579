// The sift variants, each in its own source built for its instruction set.
#pragma once

#include "sift.h"

SiftFn sift_portable;
#if KERNEL_X86
SiftFn sift_sse2;
SiftFn sift_avx2;
#endif
