// Word-sized basics that every instruction set's kernels build on. All of them are
// inlined into their callers, so each instruction set's loops get their own copy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define KERNEL_INLINE inline __attribute__((always_inline))
#else
#define KERNEL_INLINE inline
#endif

// Trailing zeros of m, which is not 0. A builtin in place of std::countr_zero: a library
// function instantiated from a kernel could be emitted out of line, and then shared
// between the instruction sets.
KERNEL_INLINE unsigned ctz64(uint64_t m)
{
    return (unsigned)__builtin_ctzll(m);
}

// The set bits of m, added in ever wider fields. Not __builtin_popcountll, which for a
// set without the instruction (the portable and SSE2 ones) calls the compiler's runtime
// library; g++ turns this very sequence into popcnt where the set has it.
KERNEL_INLINE unsigned popcount64(uint64_t m)
{
    m -= (m >> 1) & 0x5555555555555555ull;
    m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (unsigned)((m * 0x0101010101010101ull) >> 56);
}

// Eight bytes as a number, p[0] in its lowest byte, whatever the byte order.
KERNEL_INLINE uint64_t load_le64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

KERNEL_INLINE int32_t load_le32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

KERNEL_INLINE void store_le32(unsigned char *out, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    memcpy(out, &v, 4);
}

// c ? a : b without a branch, in masks: the outcome depends on input bytes, where a jump
// is a guess. g++ compiles the conditional operator in these loops to conditional jumps
// (bench/README.md has what that measured).
template <class T>
KERNEL_INLINE T select(bool c, T a, T b)
{
    T all = T{0} - (T)c;
    return (a & all) | (b & ~all);
}

// Bit k of the result for each zero byte k of x: 0x80 in exactly the zero bytes (no
// carry crosses a byte, as the low seven bits are added apart from the top one), then
// gathered by a multiply whose partial products land on distinct bits.
KERNEL_INLINE uint64_t zero_bytes8(uint64_t x)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    uint64_t top = ~(((x & low7) + low7) | x | low7);
    return ((top >> 7) * 0x0102040810204080ull) >> 56;
}
