// The packer's loops with no vector instructions: what every architecture builds. The
// masks are worked out eight bytes at a time in a 64-bit word.
#include "pack_kernels.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

#include "pack_loops.h"

// One bit per byte of v that is zero, bit k for byte k.
PACK_INLINE uint64_t zero_bytes(uint64_t v)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    uint64_t high = ~(((v & low7) + low7) | v | low7);  // 0x80 in each zero byte
    // Gathers the eight high bits into the top byte, byte k's to bit 56 + k.
    return ((high >> 7) * 0x0102040810204080ull) >> 56;
}

struct PortableOps {
    static uint64_t same64(const unsigned char *p)
    {
        uint64_t m = 0;
        for (unsigned k = 0; k < chunk; k += 8)
            m |= zero_bytes(load_le64(p + k) ^ load_le64(p + k + 1)) << k;
        return m;
    }

    static uint64_t zeros64(const unsigned char *p)
    {
        uint64_t m = 0;
        for (unsigned k = 0; k < chunk; k += 8)
            m |= zero_bytes(load_le64(p + k)) << k;
        return m;
    }

    static uint64_t equal64(const unsigned char *p, unsigned char c)
    {
        uint64_t all = c * 0x0101010101010101ull, m = 0;
        for (unsigned k = 0; k < chunk; k += 8)
            m |= zero_bytes(load_le64(p + k) ^ all) << k;
        return m;
    }

    static void copy64(unsigned char *out, const unsigned char *p)
    {
        memcpy(out, p, chunk);
    }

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

const PackPaths pack_paths_portable = {pack_sparse<PortableOps>, pack_dense<PortableOps>,
                                       count_run_ends<PortableOps>};
