// The unpacking loops built for SSE2 (part of x86-64 itself).
#include "unpack_isa.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <emmintrin.h>

namespace {
#define UNPACK_ISA_SSE2
#include "unpack_loops.h"
}  // namespace

UnpackStep unpack_sse2_sparse(UnpackState &st, const unsigned char *in, size_t n,
                              unsigned char *out, size_t cap)
{
    return unpack_with<Path::sparse>(st, in, n, out, cap);
}

UnpackStep unpack_sse2_dense(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                             size_t cap)
{
    return unpack_with<Path::dense>(st, in, n, out, cap);
}

UnpackStep unpack_sse2_sampled(UnpackState &st, const unsigned char *in, size_t n,
                               unsigned char *out, size_t cap)
{
    return unpack_with<Path::sampled>(st, in, n, out, cap);
}
