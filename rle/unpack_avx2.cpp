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

UnpackStep unpack_avx2_sparse(UnpackState &st, const unsigned char *in, size_t n,
                              unsigned char *out, size_t cap)
{
    return unpack_with<Path::sparse>(st, in, n, out, cap);
}

UnpackStep unpack_avx2_dense(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                             size_t cap)
{
    return unpack_with<Path::dense>(st, in, n, out, cap);
}

UnpackStep unpack_avx2_sampled(UnpackState &st, const unsigned char *in, size_t n,
                               unsigned char *out, size_t cap)
{
    return unpack_with<Path::sampled>(st, in, n, out, cap);
}
