// Byte scans shared by the packing kernels: sixteen bytes at a time with SSE2, a byte at
// a time elsewhere. Each answers a 16-bit mask, bit j for the byte at p[j].
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bytes one vector step covers.
inline constexpr size_t scan_width = 16;

#if defined(__SSE2__)
inline __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store16(unsigned char *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

inline unsigned mask_of(__m128i v)
{
    return (unsigned)_mm_movemask_epi8(v);
}
#endif

// Bits for the bytes of p[0, 16) that equal c.
inline unsigned equal_mask(const unsigned char *p, unsigned char c)
{
#if defined(__SSE2__)
    return mask_of(_mm_cmpeq_epi8(load16(p), _mm_set1_epi8((char)c)));
#else
    unsigned m = 0;
    for (unsigned j = 0; j < scan_width; ++j)
        m |= unsigned(p[j] == c) << j;
    return m;
#endif
}

// Copies p[0, 16) to out[0, 16).
inline void copy16(unsigned char *out, const unsigned char *p)
{
#if defined(__SSE2__)
    store16(out, load16(p));
#else
    memcpy(out, p, scan_width);
#endif
}

// Writes c to out[0, 16).
inline void fill16(unsigned char *out, unsigned char c)
{
#if defined(__SSE2__)
    store16(out, _mm_set1_epi8((char)c));
#else
    memset(out, c, scan_width);
#endif
}

inline unsigned lowest_bit(unsigned m)
{
    return (unsigned)std::countr_zero(m);
}
