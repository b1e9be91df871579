// The masks and copies of 64-byte chunks that the packer's and the unpacker's loops are
// written in, with SSE2, which every x86-64 processor has: 16 bytes a step. Included by
// each kernel's SSE2 source inside its anonymous namespace, after kernel/bits.h and
// <emmintrin.h>.

constexpr size_t chunk = 64;

KERNEL_INLINE __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

KERNEL_INLINE void store16(unsigned char *out, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
}

// The byte mask of v (one bit per byte whose top bit is set), at bit k of the result.
KERNEL_INLINE uint64_t mask16(__m128i v, unsigned k)
{
    return uint64_t{(unsigned)_mm_movemask_epi8(v)} << k;
}

// Bit j for a zero byte at p[j], j < 64.
KERNEL_INLINE uint64_t zeros64(const unsigned char *p)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < chunk; k += 16)
        m |= mask16(_mm_cmpeq_epi8(load16(p + k), _mm_setzero_si128()), k);
    return m;
}

// Bit j for p[j] == c.
KERNEL_INLINE uint64_t equal64(const unsigned char *p, unsigned char c)
{
    __m128i all = _mm_set1_epi8((char)c);
    uint64_t m = 0;
    for (unsigned k = 0; k < chunk; k += 16)
        m |= mask16(_mm_cmpeq_epi8(load16(p + k), all), k);
    return m;
}

// Bit j for p[j] == p[j + 1]: reads p[0, 65).
KERNEL_INLINE uint64_t same64(const unsigned char *p)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < chunk; k += 16)
        m |= mask16(_mm_cmpeq_epi8(load16(p + k), load16(p + k + 1)), k);
    return m;
}

// Trailing zeros of m; when m is 0, some number from 0 to 64, whichever this set finds
// cheapest (callers read no further than 64 bytes from where it points).
// 63 here: a guard bit spares bsf's undefined result.
KERNEL_INLINE unsigned ctz_any(uint64_t m)
{
    return ctz64(m | uint64_t{1} << 63);
}

KERNEL_INLINE void copy16(unsigned char *out, const unsigned char *p)
{
    store16(out, load16(p));
}

KERNEL_INLINE void copy48(unsigned char *out, const unsigned char *p)
{
    for (unsigned k = 0; k < 48; k += 16)
        copy16(out + k, p + k);
}

KERNEL_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    __m128i a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
    store16(out, a);
    store16(out + 16, b);
    store16(out + 32, c);
    store16(out + 48, d);
}

KERNEL_INLINE void fill64(unsigned char *out, unsigned char c)
{
    __m128i v = _mm_set1_epi8((char)c);
    for (unsigned k = 0; k < chunk; k += 16)
        store16(out + k, v);
}
