// put_short_runs8 of the packer's dense path in scalar steps, for the instruction sets
// with no faster one. Included inside the source's anonymous namespace, after
// kernel/bits.h and format.h, before pack_loops.h.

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
    for (int k = 0; k < 8; ++k) {
        uint32_t c = (uint32_t)rec[k] & 0xFF, n = (uint32_t)len[k];
        bool as_item = (n > 2) | (c == escape_byte);
        store_le32(out + o, select(as_item, c << 8 | n << 16, c * 0x0101u));
        o += select<uint32_t>(as_item, short_item_size, n);
    }
    return o;
}
