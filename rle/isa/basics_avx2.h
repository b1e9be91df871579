// The masks and copies of 64-byte chunks that the packer's and the unpacker's loops are
// written in, with AVX2 and BMI: 32 bytes a step. Included by each kernel's AVX2 source
// inside its anonymous namespace and its AVX2 region (kernel/isa_target.h), after
// kernel/bits.h and <immintrin.h>.

constexpr size_t chunk = 64;

KERNEL_INLINE __m256i load32(const void *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

KERNEL_INLINE void store32(unsigned char *out, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
}

// The byte mask of v (one bit per byte whose top bit is set), at bit k of the result.
KERNEL_INLINE uint64_t mask32(__m256i v, unsigned k)
{
    return uint64_t{(uint32_t)_mm256_movemask_epi8(v)} << k;
}

// Bit j for a zero byte at p[j], j < 64.
KERNEL_INLINE uint64_t zeros64(const unsigned char *p)
{
    __m256i zero = _mm256_setzero_si256();
    return mask32(_mm256_cmpeq_epi8(load32(p), zero), 0) |
           mask32(_mm256_cmpeq_epi8(load32(p + 32), zero), 32);
}

// Bit j for p[j] == c.
KERNEL_INLINE uint64_t equal64(const unsigned char *p, unsigned char c)
{
    __m256i all = _mm256_set1_epi8((char)c);
    return mask32(_mm256_cmpeq_epi8(load32(p), all), 0) |
           mask32(_mm256_cmpeq_epi8(load32(p + 32), all), 32);
}

// Bit j for p[j] == p[j + 1]: reads p[0, 65).
KERNEL_INLINE uint64_t same64(const unsigned char *p)
{
    return mask32(_mm256_cmpeq_epi8(load32(p), load32(p + 1)), 0) |
           mask32(_mm256_cmpeq_epi8(load32(p + 32), load32(p + 33)), 32);
}

// Trailing zeros of m; when m is 0, some number from 0 to 64, whichever this set finds
// cheapest (callers read no further than 64 bytes from where it points).
// 64 here: tzcnt needs no guard bit.
KERNEL_INLINE unsigned ctz_any(uint64_t m)
{
    return (unsigned)_tzcnt_u64(m);
}

KERNEL_INLINE void copy16(unsigned char *out, const unsigned char *p)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// 16 bytes, then 32 from p + 16: what the unpacker's dense path copies after its
// 16-byte lead, when there are more literals.
KERNEL_INLINE void copy48(unsigned char *out, const unsigned char *p)
{
    copy16(out, p);
    store32(out + 16, load32(p + 16));
}

KERNEL_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    __m256i a = load32(p), b = load32(p + 32);
    store32(out, a);
    store32(out + 32, b);
}

KERNEL_INLINE void fill64(unsigned char *out, unsigned char c)
{
    __m256i v = _mm256_set1_epi8((char)c);
    store32(out, v);
    store32(out + 32, v);
}
