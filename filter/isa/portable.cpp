// The sift kernel in plain C++, for every processor: eight bytes give four, by shifts
// and masks on a 64-bit word.
#include "sift_paths.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

#include "sift_loops.h"

// The four bytes at the even offsets of the eight at p, in order, as the low half of a
// word in the processor's byte order. The even bytes are the low halves of the 16-bit
// lanes on a little-endian processor and the high halves on a big-endian one; once they
// are in the low halves, each step folds neighbouring lanes together.
inline uint32_t even_bytes_of_8(const unsigned char *p)
{
    uint64_t x;
    memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        x >>= 8;
    x &= 0x00ff00ff00ff00ffull;
    x = (x | x >> 8) & 0x0000ffff0000ffffull;
    return uint32_t(x | x >> 16);
}

void step16(const unsigned char *in, unsigned char *out)
{
    uint32_t lo = even_bytes_of_8(in), hi = even_bytes_of_8(in + 8);
    memcpy(out, &lo, 4);
    memcpy(out + 4, &hi, 4);
}

size_t sift_portable(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    return sift_blocks<16>(in, n, out, first_odd, step16);
}

}  // namespace

const IsaPaths<SiftFn> sift_paths_portable = {Isa::portable, sift_portable};
