// The sift kernel for SSE2: 64 input bytes give 32.
#include "sift_paths.h"

#if KERNEL_X86

#include <emmintrin.h>

namespace {

#include "sift_loops.h"

// Little-endian, the byte at the even position is the low half of each 16-bit lane, so
// masking off the high halves and packing the lanes back to bytes with unsigned
// saturation (which never saturates, every lane is below 256) keeps the even bytes.
void step64(const unsigned char *in, unsigned char *out)
{
    const __m128i low_bytes = _mm_set1_epi16(0x00ff);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 48));
    __m128i ab = _mm_packus_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(b, low_bytes));
    __m128i cd = _mm_packus_epi16(_mm_and_si128(c, low_bytes), _mm_and_si128(d, low_bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), ab);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), cd);
}

size_t sift_sse2(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    return sift_blocks<64>(in, n, out, first_odd, step64);
}

}  // namespace

const IsaPaths<SiftFn> sift_paths_sse2 = {Isa::sse2, sift_sse2};

#endif
