#include "pack.h"

#include "scan.h"

#include <bit>

namespace {

// The fast loop reads a chunk of 64 bytes at a time, and needs ahead of where it
// stands two chunks: it copies literals 64 bytes at a time from anywhere in the first.
constexpr size_t chunk = 64;
constexpr size_t lookahead = 2 * chunk;

// Two bit masks over p[0, 64), for the byte at p[j]: where a run item starts, given that
// a run starts at p[0] (a zero byte, or three equal bytes in a row: between two such
// places every byte is a literal, since a run item can begin nowhere else), and where a
// run ends (the next byte differs). Reads p[0, 66). Neither depends on where the packer
// stands in the chunk, so the processor can work them out ahead.
struct ChunkMasks {
    uint64_t starts = 0;
    uint64_t ends = 0;
};

KERNEL_INLINE ChunkMasks chunk_masks(const unsigned char *p)
{
    uint64_t zeros = 0, same = 0;  // p[j] == 0; p[j] == p[j + 1]
    for (unsigned k = 0; k < chunk; k += scan_width) {
        zeros |= uint64_t{equal_mask(p + k, 0)} << k;
#if defined(__SSE2__)
        same |= uint64_t{mask_of(_mm_cmpeq_epi8(load16(p + k), load16(p + k + 1)))} << k;
#else
        for (unsigned j = 0; j < scan_width; ++j)
            same |= uint64_t(p[k + j] == p[k + j + 1]) << (k + j);
#endif
    }
    // Three in a row from p[j]: p[j] == p[j + 1] and p[j + 1] == p[j + 2].
    uint64_t same_next = same >> 1 | uint64_t(p[chunk] == p[chunk + 1]) << (chunk - 1);
    return {zeros | (same & same_next), ~same};
}

// Where the run of c from in[i] on ends, at most n.
KERNEL_INLINE size_t run_end(const unsigned char *in, size_t i, size_t n, unsigned char c)
{
    for (; i + scan_width <= n; i += scan_width) {
        unsigned differ = equal_mask(in + i, c) ^ 0xFFFF;
        if (differ)
            return i + (size_t)std::countr_zero(differ);
    }
    while (i < n && in[i] == c)
        ++i;
    return i;
}

KERNEL_INLINE void store_le64(unsigned char *out, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(out, &v, 8);
    } else {
        for (int k = 0; k < 8; ++k)
            out[k] = (unsigned char)(v >> (8 * k));
    }
}

// What encapsular writes for a run of c, 1 to longest_item_run bytes long, done with
// one 8-byte store and no branch on the run's length (runs in an image have lengths no
// predictor can guess). out needs room for 8 bytes.
KERNEL_INLINE size_t put_run(unsigned char c, uint32_t n, unsigned char *out)
{
    uint64_t literals = c * uint64_t{0x0101};
    uint64_t short_run = uint64_t{c} << 8 | uint64_t{n} << 16;
    uint64_t long_run = uint64_t{c} << 8 | uint64_t{n} << 24;
    bool as_literals = c != 0 && n <= 2;
    bool as_short = n <= 255;
    store_le64(out, pick(as_literals, literals, pick(as_short, short_run, long_run)));
    return (size_t)pick(as_literals, n, pick(as_short, 3, 7));
}

// Adds m more bytes to the pending run, writing a full item each time the run would
// grow past what one item can state.
KERNEL_INLINE size_t grow_run(PackState &st, uint64_t m, unsigned char *out)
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

// Writes a run of c, n bytes long, that ended inside the block. out needs room for the
// items and 8 bytes more.
KERNEL_INLINE size_t put_ended_run(unsigned char c, uint64_t n, unsigned char *out)
{
    PackState run{c, 0};
    size_t o = grow_run(run, n, out);
    return o + put_run(c, (uint32_t)run.length, out + o);
}

}  // namespace

size_t encapsular(unsigned char c, uint32_t n, unsigned char *out)
{
    if (n == 0)
        return 0;  // the empty run, including the packer's starting one
    if (n > 2 || c == 0) {
        out[0] = 0;
        out[1] = c;
        if (n <= 255) {
            out[2] = (unsigned char)n;
            return 3;
        }
        out[2] = 0;
        out[3] = (unsigned char)n;
        out[4] = (unsigned char)(n >> 8);
        out[5] = (unsigned char)(n >> 16);
        out[6] = (unsigned char)(n >> 24);
        return 7;
    }
    for (uint32_t k = 0; k < n; ++k)
        out[k] = c;
    return n;
}

namespace {

// The room pack_bound gives is what the output can take plus a margin: the stores
// below write up to 64 bytes past o while o stays within 3 * i + 7, and they run only
// with 128 input bytes still ahead of i, or (8 bytes) for a run that ends before n.
KERNEL_CLONES size_t pack_chunks(PackState &st, const unsigned char *in, size_t n,
                                 unsigned char *out)
{
    // The pending run goes on while the block starts with its byte.
    size_t i = run_end(in, 0, n, st.byte);
    size_t o = grow_run(st, i, out);
    if (i == n)
        return o;
    o += encapsular(st.byte, (uint32_t)st.length, out + o);

    // From here on a run starts at in[i].
    for (;;) {
        // A chunk at a time: literals are copied 64 bytes at a time, and each run item
        // is found and measured from the chunk's masks, with no load or compare that
        // waits for the place where the previous item ended.
        // A run that goes on past its chunk is carried into the next one, so the chunks
        // follow each other at a fixed stride; only a run that also covers the whole
        // next chunk leaves the loop.
        bool carrying = false;
        size_t run_from = 0;  // where the carried run starts
        while (i + lookahead <= n) {
            const unsigned char *c = in + i;
            ChunkMasks m = chunk_masks(c);
            size_t at = 0;  // bytes of the chunk written
            uint64_t starts = m.starts;
            if (carrying) {
                if (m.ends == 0)
                    break;
                size_t last = (size_t)std::countr_zero(m.ends);  // the run's last byte
                o += put_ended_run(c[last], i + last + 1 - run_from, out + o);
                carrying = false;
                at = last + 1;
                starts = bits_from(starts, at);  // none inside the run counts
            }
            while (starts) {
                size_t j = (size_t)std::countr_zero(starts);
                uint64_t ends = m.ends >> j;
                copy64(out + o, c + at);
                o += j - at;
                if (ends == 0) {
                    carrying = true;
                    run_from = i + j;
                    at = chunk;
                    break;
                }
                size_t length = (size_t)std::countr_zero(ends) + 1;
                o += put_run(c[j], (uint32_t)length, out + o);
                at = j + length;
                starts = bits_from(starts, at);
            }
            copy64(out + o, c + at);  // the chunk's last literals; wasted when none
            o += chunk - at;
            i += chunk;
        }
        if (carrying)
            i = run_from;  // everything before the run is written
        // One run the plain way: one longer than a chunk, or one near the end of the
        // block, which is left pending if it reaches the end.
        unsigned char c = in[i];
        size_t end = run_end(in, i + 1, n, c);
        if (end == n) {
            st.byte = c;
            st.length = 0;
            return o + grow_run(st, end - i, out + o);
        }
        o += put_ended_run(c, end - i, out + o);
        i = end;
    }
}

}  // namespace

size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    return pack_chunks(st, in, n, out);
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    st = PackState{};
    return o;
}
