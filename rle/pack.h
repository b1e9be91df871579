// The packer kernel: pure functions over buffers. The pending run is carried in a
// PackState from one block to the next, so the packed form never depends on where the
// input was cut into blocks.
#pragma once

#include "format.h"
#include "kernel_variant.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct PackState {
    unsigned char byte = 'x';  // the pending run starts as an empty run of the letter x
    uint64_t length = 0;       // never above longest_item_run between calls
};

// Room that pack_block needs in out for n input bytes, whatever the state: three bytes
// per input byte (a lone zero byte takes a short item) and two long items.
inline constexpr size_t pack_bound(size_t n)
{
    return short_item_size * n + 2 * long_item_size;
}

// Packs in[0, n): writes the items of every run that ends inside the block, and keeps
// the last, still open run in st. A run that grows past longest_item_run is written as
// a long item of that length and goes on as a new run of the same byte.
// out must have room for pack_bound(n) bytes. Returns the number of bytes written.
size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out);

// Every variant of pack_block compiled into this build, whatever this processor runs
// ("portable/sparse", "avx2/dense", ...): each is correct on every input, and they differ
// only in speed. pack_block picks one per block, by a sample of the block's runs.
using PackFn = size_t(PackState &st, const unsigned char *in, size_t n, unsigned char *out);
std::span<const KernelVariant<PackFn>> pack_variants();

// The instruction set whose paths pack_block runs on this processor.
Isa pack_block_isa();

// At the end of the input: writes the pending run (at most long_item_size bytes) and
// empties st.
size_t pack_finish(PackState &st, unsigned char *out);

// Adds m bytes to the pending run st, writing to out an item of the longest length each
// time the run would grow past what one item can state; returns the bytes written. What
// the packer's loops and the joining of packed pieces (pack_parallel.h) share.
inline size_t grow_run(PackState &st, uint64_t m, unsigned char *out)
{
    size_t o = 0;
    uint64_t total = st.length + m;
    while (total > longest_item_run) {
        o += encapsular(st.byte, longest_item_run, out + o);
        total -= longest_item_run;
    }
    st.length = total;
    return o;
}
