// put_short_runs8 of the packer's dense path in scalar steps, for the instruction sets
// with no faster one. Included inside the source's anonymous namespace, after the set's
// basics, kernel/bits.h and format.h, before pack_loops.h.

#include "pack_runs.h"

// Writes the eight runs of rec[0, 8) (records as pack_loops.h describes them), each by
// the format's table, and returns the size, or writes nothing useful and returns 0 when
// one of them is longer than short_run_limit. out needs room for 32 bytes.
KERNEL_INLINE size_t put_short_runs8(const int32_t *rec, unsigned char *out)
{
    int32_t len[8];
    bool any_long = false;
    for (int k = 0; k < 8; ++k) {
        len[k] = (rec[k] >> 8) - (rec[k - 1] >> 8);
        any_long |= len[k] > (int32_t)short_run_limit;
    }
    if (any_long)
        return 0;
    size_t o = 0;
    for (int k = 0; k < 8; ++k)
        o += put_short_run((uint32_t)rec[k] & 0xFF, (uint32_t)len[k], out + o);
    return o;
}
