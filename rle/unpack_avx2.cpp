// The unpacking loops with AVX2 and BMI (Haswell, 2013, and later): 32 bytes a step.
#include "bits.h"
#include "format.h"
#include "isa_target.h"
#include "rle_paths.h"

#if KERNEL_X86

#include <immintrin.h>

KERNEL_AVX2_BEGIN
namespace {

#include "basics_avx2.h"

#include "unpack_loops.h"

}  // namespace

KERNEL_AVX2_END

const IsaPaths<UnpackFn> unpack_paths_avx2 = {Isa::avx2, unpack_with<Path::sparse>,
                                              unpack_with<Path::dense>, count_zero_bytes};

#endif
