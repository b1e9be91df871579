// Byte scans, copies and fills shared by the packing kernels: sixteen or 32 bytes at a
// time with SSE2 and AVX2, a byte at a time where there is neither. A scan answers a
// bit mask, bit j for the byte at p[j].
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The hot loops are compiled twice on x86-64, for the baseline and for processors with
// AVX2 and BMI (Haswell, 2013, and later), and the loader picks one as the program
// starts: the same code, with 32-byte moves, three-operand vector instructions and a
// cheaper count of trailing zeros, ran a fifth to a third faster on the second here.
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define KERNEL_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define KERNEL_CLONES
#endif

// For the helpers of those loops: inlined into each copy, so that each is built for its
// processor (a helper called out of line would run the baseline build in both).
#if defined(__GNUC__) || defined(__clang__)
#define KERNEL_INLINE inline __attribute__((always_inline))
#else
#define KERNEL_INLINE inline
#endif

// Bytes one vector step covers.
inline constexpr size_t scan_width = 16;

#if defined(__SSE2__)
KERNEL_INLINE __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

KERNEL_INLINE unsigned mask_of(__m128i v)
{
    return (unsigned)_mm_movemask_epi8(v);
}
#endif

// Bits for the bytes of p[0, 16) that equal c.
KERNEL_INLINE unsigned equal_mask(const unsigned char *p, unsigned char c)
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

#if defined(__GNUC__) || defined(__clang__)
// 32 bytes at any address: two 16-byte moves in the baseline build, one in the AVX2 one.
typedef unsigned char bytes32 __attribute__((vector_size(32), aligned(1), may_alias));

// Copies p[0, 64) to out[0, 64).
KERNEL_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    bytes32 a = *reinterpret_cast<const bytes32 *>(p);
    bytes32 b = *reinterpret_cast<const bytes32 *>(p + 32);
    *reinterpret_cast<bytes32 *>(out) = a;
    *reinterpret_cast<bytes32 *>(out + 32) = b;
}

// Writes c to out[0, 32).
KERNEL_INLINE void fill32(unsigned char *out, unsigned char c)
{
    *reinterpret_cast<bytes32 *>(out) = bytes32{} + c;
}
#else
KERNEL_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    memcpy(out, p, 64);
}

KERNEL_INLINE void fill32(unsigned char *out, unsigned char c)
{
    memset(out, c, 32);
}
#endif

// The bits of m from bit `from` up: none when from is 64 or more.
KERNEL_INLINE uint64_t bits_from(uint64_t m, size_t from)
{
    return from < 64 ? m >> from << from : 0;
}

// c ? a : b without a branch, where the predictor would miss: a compiler may turn the
// conditional operator into a jump.
KERNEL_INLINE uint64_t pick(bool c, uint64_t a, uint64_t b)
{
    uint64_t all = -uint64_t{c};
    return (a & all) | (b & ~all);
}
