// The packer's loops with SSE2, which every x86-64 processor has: 16 bytes a step.
#include "pack_kernels.h"

#if KERNEL_X86

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

#include "pack_loops.h"

// Unaligned, because same64 also loads from one byte further on.
PACK_INLINE __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Widened to 64 bits before the shift, so at k = 48 the sixteen bits land whole in bits 48 to 63.
PACK_INLINE uint64_t mask16(__m128i v, unsigned k)
{
    return uint64_t{(unsigned)_mm_movemask_epi8(v)} << k;
}

// What the shared loops take as their template argument. In each mask, bit k stands for p[k].
struct Sse2Ops {
    // Bit k is set when p[k] equals p[k + 1], so a clear bit marks a run's last byte: a, a, b
    // gives 1, 0. Bit 63 compares with p[64], so 65 bytes must be readable.
    static uint64_t same64(const unsigned char *p)
    {
        uint64_t m = 0;
        for (unsigned k = 0; k < chunk; k += 16)
            m |= mask16(_mm_cmpeq_epi8(load16(p + k), load16(p + k + 1)), k);
        return m;
    }

    static uint64_t zeros64(const unsigned char *p)
    {
        uint64_t m = 0;
        for (unsigned k = 0; k < chunk; k += 16)
            m |= mask16(_mm_cmpeq_epi8(load16(p + k), _mm_setzero_si128()), k);
        return m;
    }

    static uint64_t equal64(const unsigned char *p, unsigned char c)
    {
        __m128i all = _mm_set1_epi8((char)c);
        uint64_t m = 0;
        for (unsigned k = 0; k < chunk; k += 16)
            m |= mask16(_mm_cmpeq_epi8(load16(p + k), all), k);
        return m;
    }

    // Stores 64 bytes however few the caller wants, so out needs that room.
    static void copy64(unsigned char *out, const unsigned char *p)
    {
        for (unsigned k = 0; k < chunk; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), load16(p + k));
    }

    // Bit 63 is set so that the mask is never zero: an empty m gives 63, just as one with only bit
    // 63 does.
    static uint64_t ctz_any(uint64_t m)
    {
        return ctz64(m | uint64_t{1} << 63);
    }

    static size_t put_short_runs8(const int32_t *rec, unsigned char *out)
    {
        return put_short_runs8_plainly(rec, out);
    }
};

}  // namespace

const PackPaths pack_paths_sse2 = {pack_sparse<Sse2Ops>, pack_dense<Sse2Ops>,
                                   count_run_ends<Sse2Ops>};

#endif
