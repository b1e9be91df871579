// The unpacking loops with SSE2, which every x86-64 processor has: 16 bytes a step.
#include "bits.h"
#include "format.h"
#include "rle_paths.h"

#if KERNEL_X86

#include <emmintrin.h>

namespace {

#include "basics_sse2.h"

#include "unpack_loops.h"

}  // namespace

const IsaPaths<UnpackFn> unpack_paths_sse2 = {Isa::sse2, unpack_with<Path::sparse>,
                                              unpack_with<Path::dense>, count_zero_bytes};

#endif
