// The packer's loops, shared by every instruction set. Each set's source (rle/isa/<set>.cpp)
// includes this header inside an anonymous namespace, after its instruction set's basics
// (basics_*.h: chunk, same64, zeros64, equal64, copy64, ctz_any) and its put_short_runs8
// (pack_short_runs.h, or the AVX2 one), so every instruction set gets its own copy of the
// loops.
//
// There are two paths. The sparse one suits input with few runs of three or more
// (text, random bytes): it copies literals 64 bytes at a time and finds the items of a
// whole chunk at once. The dense one suits input made of runs (images): it lists every
// run's end, then writes the items of eight runs at a time, with no branch on their
// lengths. Both write exactly what encapsular writes for each run.

#include "pack_runs.h"

// Hides from the compiler what it knows of v, in list_run_ends: where each record goes,
// and p's address. Without the two barriers, g++ packs each round's four records into a
// vector (vmovd, vpinsrd, vpunpcklqdq) before it stores them, in place of four scalar
// stores, which measured slower (bench/README.md).
template <class T>
KERNEL_INLINE void opaque(T &v)
{
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(v));
#else
    (void)v;
#endif
}

// Writes a run of c, n bytes long, that ended inside the block: what encapsular writes,
// without a branch for runs up to short_run_limit bytes. out needs room for the items and 4 bytes.
KERNEL_INLINE size_t put_ended_run(unsigned char c, uint64_t n, unsigned char *out)
{
    if (n > short_run_limit) {
        PackState run{c, 0};
        size_t o = grow_run(run, n, out);
        return o + encapsular(c, (uint32_t)run.length, out + o);
    }
    return put_short_run(c, (uint32_t)n, out);
}

// Writes the runs of rec[from, to) one at a time, of any length; start is where the run
// of rec[from] starts.
KERNEL_INLINE size_t put_runs_plainly(const int32_t *rec, size_t from, size_t to,
                                      const unsigned char *base, const unsigned char *start,
                                      unsigned char *out)
{
    size_t o = 0;
    for (size_t k = from; k < to; ++k) {
        const unsigned char *last = base + (rec[k] >> 8);
        o += put_ended_run((unsigned char)rec[k], (uint64_t)(last + 1 - start), out + o);
        start = last + 1;
    }
    return o;
}

// The common start of both paths: the pending run goes on while the block starts with
// its byte. Returns the bytes of the block it takes in *taken, and what it writes.
KERNEL_INLINE size_t continue_pending(PackState &st, const unsigned char *in, size_t n,
                                      unsigned char *out, size_t *taken)
{
    KERNEL_ASSERT(st.length <= longest_item_run);
    KERNEL_ASSERT(n == 0 || (in != nullptr && out != nullptr));
    size_t i = run_end(in, 0, n, st.byte);
    size_t o = grow_run(st, i, out);
    *taken = i;
    if (i < n)
        o += encapsular(st.byte, (uint32_t)st.length, out + o);
    return o;
}

// Where a run item may start among p[0, 64), given same = same64(p): a zero byte,
// or three equal bytes in a row. Reads p[0, 66).
KERNEL_INLINE uint64_t item_places(const unsigned char *p, uint64_t same)
{
    uint64_t same_at_64 = p[chunk] == p[chunk + 1];
    return zeros64(p) | (same & (same >> 1 | same_at_64 << 63));
}

// The sparse path's chunks, from in[i], where a run starts, while 2 * chunk + 2 input
// bytes are ahead. A run item starts at a zero byte or at three equal bytes in a row,
// where a run starts; every other byte is a literal. Those places come from the masks of
// the whole chunk, and each item's length from the run ends in the 64 bytes from its
// start, so nothing waits on where the previous item ended. Returns what it writes, with
// i where a run starts that the plain step takes: one longer than the chunks look ahead,
// or one near the end of the block.
KERNEL_INLINE size_t pack_chunks(const unsigned char *in, size_t &i, size_t n, unsigned char *out)
{
    unsigned char *const out_start = out;
    size_t at = 0;             // bytes of the chunk that an item of the last one took
    uint64_t same_before = 0;  // bit 0: in[i - 1] == in[i]
    uint64_t same = same64(in + i);
    uint64_t places = item_places(in + i, same);
    do {
        const unsigned char *c = in + i;
        uint64_t next_same = same64(c + chunk);
        uint64_t next_places = item_places(c + chunk, next_same);
        uint64_t run_starts = ~(same << 1 | same_before);
        uint64_t starts = places & run_starts;
        uint64_t ends = ~same, next_ends = ~next_same;
        while (starts) {
            unsigned j = ctz64(starts);
            starts &= starts - 1;
            copy64(out, c + at);
            out += j - at;
            // One word of run ends: bit k for one after c[j + k], k < 64, from the rest
            // of this chunk and the start of the next.
            uint64_t ahead = ends >> j | (next_ends << 1) << (63 - j);
            if (ahead == 0) {
                i += j;  // a run of more than 64 bytes
                return (size_t)(out - out_start);
            }
            uint32_t len = ctz64(ahead) + 1;  // at most 64: a short run
            store_le32(out, short_item_word(c[j], len));
            out += short_item_size;
            at = j + len;
        }
        // The chunk's last literals, none when an item goes on into the next chunk,
        // without a branch on which.
        size_t tail = at < chunk ? at : chunk;
        copy64(out, c + tail);
        out += chunk - tail;
        at -= tail;
        same_before = same >> 63;
        same = next_same;
        places = next_places;
        i += chunk;
    } while (i + 2 * chunk + 2 <= n);
    // Where the chunks stopped: inside an item's run, or after literals. A run that
    // began in the last chunk's literals and goes on here is two bytes of one value (a
    // third would have made it an item): its second is a literal. Either way at least
    // 2 * chunk bytes are still ahead.
    if (at > 0)
        i += at;
    else if (same_before)
        *out++ = in[i++];
    return (size_t)(out - out_start);
}

// The sparse path's plain step: the run from in[i], written when it ends inside the
// block, and otherwise left pending in st. Returns what it writes, with i where the next
// run starts, n when the run stays pending.
KERNEL_INLINE size_t pack_plain_run(PackState &st, const unsigned char *in, size_t &i, size_t n,
                                    unsigned char *out)
{
    unsigned char b = in[i];
    size_t end = run_end(in, i + 1, n, b);
    size_t len = end - i;
    i = end;
    if (end == n) {
        st.byte = b;
        st.length = 0;
        return grow_run(st, len, out);
    }
    return put_ended_run(b, len, out);
}

// The sparse path. Output room: the 64-byte copies run only with 2 * chunk + 2 input
// bytes ahead, while the output stays within three bytes per input byte plus 7.
size_t pack_sparse(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    size_t i;
    size_t o = continue_pending(st, in, n, out, &i);
    // From here on a run starts at in[i].
    while (i < n) {
        if (i + 2 * chunk + 2 <= n)
            o += pack_chunks(in, i, n, out + o);
        o += pack_plain_run(st, in, i, n, out + o);
    }
    return o;
}

// The dense path lists the runs as records, (end << 8) | byte, where end is the position
// of the run's last byte counted from a base, and byte the run's byte; rec[-1] holds the
// end of the run before the first (with any byte).

// Steps of trailing zeros a round in list_run_ends: with dense input averaging 3 or 4
// run ends a chunk, eight steps wasted more than the branch on a fifth end costs.
constexpr int run_steps = 4;

// Adds to rec[count, ...) the records of the bits of ends, a chunk's run ends, with a
// fixed number of steps of trailing zeros a round and no branch inside one: the steps
// past the last end write records beyond the count, which later ones overwrite. from
// is the chunk's position counted from the base. Reads p[0, 65).
KERNEL_INLINE size_t list_run_ends(int32_t *rec, size_t count, uint64_t ends, int32_t from,
                                   const unsigned char *p)
{
    size_t total = count + popcount64(ends);
    opaque(p);
    uint32_t from256 = (uint32_t)from << 8;
    do {
        for (int s = 0; s < run_steps; ++s) {
            uint64_t j = ctz_any(ends);
            // One scalar store a step (see opaque).
            int32_t *to = rec + count + s;
            opaque(to);
            *to = (int32_t)((from256 + ((uint32_t)j << 8)) | p[j]);
            ends &= ends - 1;
        }
        count += run_steps;
    } while (count < total);
    return total;
}

// The dense path takes the block in segments, whose run ends are listed, then written.
constexpr size_t segment = 4096;
// Records of a segment: one per byte at most, up to a chunk more from the block's last
// bytes, a round of steps that list_run_ends may write past the count, and rec[-1].
constexpr size_t segment_records = segment + chunk + run_steps + 1;

// The dense path. Output room: eight runs take at least eight input bytes and write at
// most 32 bytes, in two 16-byte stores, each at most 12 bytes ahead of what it keeps.
size_t pack_dense(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    size_t i;
    size_t o = continue_pending(st, in, n, out, &i);
    if (i == n)
        return o;

    // From here on a run starts at in[i]; every run that ends before in[n - 1] is
    // written, and start is where the first one not yet written starts.
    const unsigned char *start = in + i;
    int32_t records[segment_records];
    int32_t *rec = records + 1;
    while (i + 1 < n) {
        const unsigned char *base = in + i;
        size_t count = 0;
        for (; i + chunk + 1 <= n && i < (size_t)(base - in) + segment; i += chunk)
            count = list_run_ends(rec, count, ~same64(in + i), (int32_t)(in + i - base), in + i);
        if (i + chunk + 1 > n) {
            for (; i + 1 < n; ++i) {
                if (in[i] != in[i + 1])
                    rec[count++] = (int32_t)(in + i - base) * 256 + in[i];
            }
        }
        // The run before the segment's first ends before it; one that began more than
        // a segment back is marked as longer than a short item states.
        ptrdiff_t prev_end = start - 1 - base;
        rec[-1] =
            (int32_t)(prev_end < -(ptrdiff_t)segment ? -(ptrdiff_t)segment - 256 : prev_end) * 256;

        size_t k = 0;
        for (; k + 8 <= count; k += 8) {
            size_t w = put_short_runs8(rec + k, out + o);
            if (w == 0) {
                const unsigned char *from = k ? base + (rec[k - 1] >> 8) + 1 : start;
                w = put_runs_plainly(rec, k, k + 8, base, from, out + o);
            }
            o += w;
        }
        const unsigned char *from = k ? base + (rec[k - 1] >> 8) + 1 : start;
        o += put_runs_plainly(rec, k, count, base, from, out + o);
        if (count)
            start = base + (rec[count - 1] >> 8) + 1;
        // A whole segment that looks sparse: the sample misjudged the block, and the
        // sparse path takes the rest of it, from the pending run of in[start, i), which
        // may go on at in[i].
        if (in + i == base + segment && segment_looks_sparse(segment, count) && i + 1 < n) {
            PackState rest{in[i - 1], 0};
            o += grow_run(rest, (uint64_t)(in + i - start), out + o);
            o += pack_sparse(rest, in + i, n - i, out + o);
            st = rest;
            return o;
        }
    }
    // The last run reaches the block's end and stays pending.
    st.byte = in[n - 1];
    st.length = 0;
    return o + grow_run(st, (uint64_t)(in + n - start), out + o);
}

// Run ends among p[0, n): positions j < n - 1 where p[j] != p[j + 1]. The density
// sample that picks a block's path.
size_t count_run_ends(const unsigned char *p, size_t n)
{
    size_t count = 0, j = 0;
    for (; j + chunk + 1 <= n; j += chunk)
        count += popcount64(~same64(p + j));
    for (; j + 1 < n; ++j)
        count += p[j] != p[j + 1];
    return count;
}
