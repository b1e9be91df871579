// How far a run reaches and how a short run is written, for the packer's loops
// (pack_loops.h, pack_short_runs.h); how a pending run grows is pack.h's grow_run. Included inside
// an anonymous namespace after an instruction set's basics (basics_*.h: chunk, equal64),
// kernel/bits.h and pack.h, so that each set gets its own copy.
#pragma once

// Where the run of c from in[i] on ends, at most n.
KERNEL_INLINE size_t run_end(const unsigned char *in, size_t i, size_t n, unsigned char c)
{
    for (; i + chunk <= n; i += chunk) {
        uint64_t differ = ~equal64(in + i, c);
        if (differ)
            return i + ctz64(differ);
    }
    while (i < n && in[i] == c)
        ++i;
    return i;
}

// Writes a run of byte c (below 256), n times (0 < n <= short_run_limit), as encapsular
// does, in one 4-byte store and with no branch, and returns its size. out needs room for
// 4 bytes.
KERNEL_INLINE size_t put_short_run(uint32_t c, uint32_t n, unsigned char *out)
{
    bool item = takes_item(c, n);
    store_le32(out, select(item, short_item_word(c, n), c * 0x0101u));
    return select<uint32_t>(item, short_item_size, n);
}
