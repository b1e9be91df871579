#include "sift.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Keeps in[0], in[2], in[4]...: the even-first case, byte by byte.
size_t sift_scalar(const unsigned char *in, size_t n, unsigned char *out)
{
    size_t kept = 0;
    for (size_t i = 0; i < n; i += 2)
        out[kept++] = in[i];
    return kept;
}

#if defined(__SSE2__)
// 32 input bytes give 16: little-endian, the byte at the even position is the low half
// of each 16-bit lane, so masking off the high halves and packing the lanes back to
// bytes with unsigned saturation (which never saturates, every lane is below 256)
// keeps exactly the even bytes, in order.
//
// In place (out == in) is safe: every block is loaded before its result is stored, and
// a result lands at half the offset of its input, never past input not yet loaded.
size_t sift_vector(const unsigned char *in, size_t n, unsigned char *out)
{
    const __m128i low_bytes = _mm_set1_epi16(0x00ff);
    size_t i = 0, kept = 0;
    for (; i + 64 <= n; i += 64, kept += 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 48));
        __m128i ab = _mm_packus_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(b, low_bytes));
        __m128i cd = _mm_packus_epi16(_mm_and_si128(c, low_bytes), _mm_and_si128(d, low_bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + kept), ab);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + kept + 16), cd);
    }
    if (i + 32 <= n) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + kept),
                         _mm_packus_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(b, low_bytes)));
        i += 32;
        kept += 16;
    }
    return kept + sift_scalar(in + i, n - i, out + kept);
}
#endif

}  // namespace

size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    // Starting at an odd position is the even case one byte further on.
    if (first_odd) {
        if (n == 0)
            return 0;
        ++in;
        --n;
    }
#if defined(__SSE2__)
    return sift_vector(in, n, out);
#else
    return sift_scalar(in, n, out);
#endif
}
