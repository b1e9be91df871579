// The masks and copies of 64-byte chunks that the packer's and the unpacker's loops are
// written in, with no vector instructions: the masks are worked out eight bytes at a
// time in a 64-bit word. Included by each kernel's portable source inside its anonymous
// namespace, after kernel/bits.h.

constexpr size_t chunk = 64;

// Bit j for a zero byte at p[j], j < 64.
KERNEL_INLINE uint64_t zeros64(const unsigned char *p)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < chunk; k += 8)
        m |= zero_bytes8(load_le64(p + k)) << k;
    return m;
}

// Bit j for p[j] == c.
KERNEL_INLINE uint64_t equal64(const unsigned char *p, unsigned char c)
{
    uint64_t all = c * 0x0101010101010101ull, m = 0;
    for (unsigned k = 0; k < chunk; k += 8)
        m |= zero_bytes8(load_le64(p + k) ^ all) << k;
    return m;
}

// Bit j for p[j] == p[j + 1]: reads p[0, 65).
KERNEL_INLINE uint64_t same64(const unsigned char *p)
{
    uint64_t m = 0;
    for (unsigned k = 0; k < chunk; k += 8)
        m |= zero_bytes8(load_le64(p + k) ^ load_le64(p + k + 1)) << k;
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
    memcpy(out, p, 16);
}

KERNEL_INLINE void copy48(unsigned char *out, const unsigned char *p)
{
    memcpy(out, p, 48);
}

KERNEL_INLINE void copy64(unsigned char *out, const unsigned char *p)
{
    memcpy(out, p, chunk);
}

KERNEL_INLINE void fill64(unsigned char *out, unsigned char c)
{
    memset(out, c, chunk);
}
