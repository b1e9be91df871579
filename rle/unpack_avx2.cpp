// The unpacking loops built for AVX2, BMI1 and BMI2 (TOOLS_AVX2_FLAGS).
#include "unpack_isa.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <immintrin.h>

namespace {
#define UNPACK_ISA_AVX2
#include "unpack_loops.h"
}  // namespace

const UnpackPaths unpack_paths_avx2 = {unpack_with<Path::sparse>, unpack_with<Path::dense>,
                                       unpack_with<Path::sampled>};
